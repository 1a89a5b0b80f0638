// The QR code window's layout and its two codes.

#include "qr_code_window.h"

#include "moblin_settings_link.h"
#include "qr_code_image.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace {

// About 7 cm on a laptop screen without scaling, bigger with scaling: by the
// rule of thumb of a tenth of the scanning distance, enough for a phone at
// arm's length (70 cm).
constexpr int codePixels = 440;

// One column: a heading, the code, a line of text below it.
QLabel *addColumn(QHBoxLayout *columns, QWidget *parent, const QString &heading, QLabel **text)
{
    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    auto *title = new QLabel(heading, parent);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto *code = new QLabel(parent);
    code->setAlignment(Qt::AlignCenter);
    column->addWidget(code);
    *text = new QLabel(parent);
    (*text)->setAlignment(Qt::AlignHCenter);
    (*text)->setWordWrap(true);
    (*text)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(*text);
    column->addStretch(1);
    columns->addLayout(column);
    return code;
}

// Drawn in the screen's own pixels, so that a scaled desktop shows whole,
// sharp modules.
void showCode(QLabel *label, const QString &text)
{
    const qreal ratio = label->devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(qr_code::image(text.toUtf8(), qRound(codePixels * ratio)));
    pixmap.setDevicePixelRatio(ratio);
    label->setPixmap(pixmap);
}

} // namespace

QrCodeWindow::QrCodeWindow(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("QR-Code für die IRL-App"));
    auto *columns = new QHBoxLayout(this);
    columns->setContentsMargins(16, 16, 16, 16);
    columns->setSpacing(24);
    addressCode = addColumn(columns, this, tr("Adresse für die IRL-App"), &addressText);
    // Big enough to read off and compare with the phone's screen.
    QFont addressFont = addressText->font();
    addressFont.setPointSizeF(addressFont.pointSizeF() * 1.4);
    addressFont.setBold(true);
    addressText->setFont(addressFont);
    QLabel *linkText = nullptr;
    linkCode = addColumn(columns, this, tr("Moblin: Stream anlegen"), &linkText);
    linkText->setText(tr("Mit der Kamera des iPhones scannen: Moblin übernimmt die Adresse als neuen Stream."));
}

void QrCodeWindow::setAddress(const QString &address)
{
    if (address == shownAddress && !addressCode->pixmap().isNull())
        return;
    shownAddress = address;
    showCode(addressCode, address);
    addressText->setText(address);
    showCode(linkCode, moblinSettingsLink(address));
}
