// The two connection addresses, the linked ports, the clipboard, the QR code
// window and the passphrase's visibility.

#include "qr_code_window.h"
#include "tavirel_dock.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>

namespace {

// The largest listen port whose target port, two above, is still a port.
constexpr int largestLinkedListenPort = 65533;

// SRT takes 10 to 79 bytes: the UTF-8 bytes ffmpeg decodes from the address.
constexpr qsizetype shortestSrtPassphrase = 10;
constexpr qsizetype longestSrtPassphrase = 79;

} // namespace

void TavirelDock::updateUrls()
{
    moblinAddressEdit->setText(appAddress(streamIdEdit->text()));
    obsAddressEdit->setText(listenerAddress(targetPortEdit->text()));
    obsAddressEdit->setEchoMode(passwordEdit->text().isEmpty() ? QLineEdit::Normal : passwordEdit->echoMode());
    refreshCameras();
}

QString TavirelDock::appAddress(const QString &streamId) const
{
    QString host = publicHostEdit->text().trimmed();
    if (host.isEmpty())
        host = QStringLiteral("ÖFFENTLICHE-IP-EINTRAGEN");
    // An IPv6 literal needs brackets before the port; one typed with them,
    // and host names, stay as typed.
    if (!host.startsWith(QLatin1Char('[')) && host.contains(QLatin1Char(':'))
        && QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // One pass, so a "%1" typed into a field is inserted literally.
    return QStringLiteral("srtla://%1:%2/%3").arg(host, listenPortEdit->text(), streamId);
}

QString TavirelDock::listenerAddress(const QString &port) const
{
    // ffmpeg counts the SRT latency in microseconds: 2000000 is 2 s.
    QString address = QStringLiteral("srt://127.0.0.1:%1?mode=listener&latency=2000000&lossmaxttl=40").arg(port);
    const QString passphrase = passwordEdit->text();
    if (!passphrase.isEmpty()) {
        // ffmpeg percent-decodes the option; raw, it would break at & and #.
        address += QStringLiteral("&passphrase=%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(passphrase)));
    }
    return address;
}

void TavirelDock::checkPassphraseLength()
{
    // Empty means no passphrase, which SRT takes.
    const qsizetype bytes = passwordEdit->text().toUtf8().size();
    if (bytes == 0 || (bytes >= shortestSrtPassphrase && bytes <= longestSrtPassphrase))
        return;
    appendLog(tr("FEHLER | SRT braucht ein Passwort mit 10 bis 79 Zeichen (Umlaute zählen doppelt)"));
}

quint16 TavirelDock::parsePort(const QLineEdit *field, quint16 fallback)
{
    bool ok = false;
    const int value = field->text().toInt(&ok, 10);
    if (!ok || value < 1 || value > 65535)
        return fallback;
    return static_cast<quint16>(value);
}

void TavirelDock::syncTargetPortFromListenPort()
{
    if (!linkPortsCheck->isChecked())
        return;
    bool ok = false;
    const int listenPort = listenPortEdit->text().toInt(&ok, 10);
    if (!ok || listenPort < 1 || listenPort > largestLinkedListenPort)
        return;

    // Blocked, so writing the target port does not rebuild the addresses a
    // second time; that happens once below.
    const QSignalBlocker blocker(targetPortEdit);
    targetPortEdit->setText(QString::number(listenPort + 2));
    updateUrls();
    saveSettings();
}

void TavirelDock::onLinkPortsToggled(bool on)
{
    targetPortEdit->setReadOnly(on);
    if (on)
        syncTargetPortFromListenPort();
    saveSettings();
}

void TavirelDock::copyMoblinAddress()
{
    QGuiApplication::clipboard()->setText(moblinAddressEdit->text(), QClipboard::Clipboard);
}

void TavirelDock::copyPassword()
{
    QGuiApplication::clipboard()->setText(passwordEdit->text(), QClipboard::Clipboard);
}

void TavirelDock::togglePasswordVisibility()
{
    if (passwordEdit->echoMode() == QLineEdit::Password) {
        passwordEdit->setEchoMode(QLineEdit::Normal);
        passwordToggleButton->setText(tr("Ausblenden"));
    } else {
        passwordEdit->setEchoMode(QLineEdit::Password);
        passwordToggleButton->setText(tr("Anzeigen"));
    }
    if (!passwordEdit->text().isEmpty())
        obsAddressEdit->setEchoMode(passwordEdit->echoMode());
    // The cameras' addresses carry the passphrase too.
    refreshCameras();
}

void TavirelDock::showQrCodeWindow()
{
    if (!qrCodeWindow)
        qrCodeWindow = new QrCodeWindow(this);
    qrCodeWindow->setAddress(moblinAddressEdit->text());
    qrCodeWindow->show();
    qrCodeWindow->raise();
    qrCodeWindow->activateWindow();
}
