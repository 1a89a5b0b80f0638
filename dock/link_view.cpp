/*
 * Draws the figures of one stream and its links, and offers the same figures as text to screen
 * readers. Data comes in only through showFeed, which keeps a copy, rewrites the accessible
 * description and asks for a repaint; paintEvent later draws from that copy alone. Both go through
 * the same text helpers, so picture and description agree. The widget's height follows from the
 * number of links, so the size hints and paintEvent must share headerHeight and rowHeight.
 */
#include "link_view.h"

#include <QLocale>
#include <QPainter>
#include <QStringList>

#include <cmath>

namespace {

constexpr int barHeight = 6;
constexpr int rowGap = 6;
constexpr int textGap = 2;

// Fixed to German whatever the system's locale is, so decimals always get a comma; built once, on
// the first call.
const QLocale &german()
{
    static const QLocale locale(QLocale::German, QLocale::Germany);
    return locale;
}

} // namespace

LinkView::LinkView(QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(tr("Links des Streams"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Sets the "Kein Signal" description, so a screen reader finds a text before the first tick.
    showFeed(nullptr);
}

// Cuts to whole kbit/s before choosing the unit: 999999 bit/s gives "999 kbit/s", 1000000 gives
// "1,0 Mbit/s" and 4230000 gives "4,2 Mbit/s".
QString LinkView::bitrateText(qint64 bitsPerSecond)
{
    // The page's whole kbit/s, shown as the overlay shows them.
    const qint64 kbps = bitsPerSecond / 1000;
    if (kbps >= 1000)
        return german().toString(double(kbps) / 1000.0, 'f', 1) + tr(" Mbit/s");
    return german().toString(kbps) + tr(" kbit/s");
}

QString LinkView::roundTripText(double rttMs)
{
    // A negative value stands for a round trip not measured yet; 0 is a valid reading.
    if (rttMs < 0)
        return tr("– ms");
    return german().toString(std::llround(rttMs)) + tr(" ms");
}

QString LinkView::silentText(const LinkFigures &link)
{
    // Whole seconds, cut off: 2900 ms reads "2 s". Callers ask only above silentAfterMs, so it
    // never says 0.
    return tr("still seit %1 s").arg(link.idleMs / 1000);
}

QString LinkView::linkText(const LinkFigures &link)
{
    const QString head = tr("Link %1 · %2").arg(link.number).arg(link.address);
    if (link.idleMs > silentAfterMs)
        return tr("%1: %2").arg(head, silentText(link));
    // One arg() call fills all places in a single pass. Chained calls would take a "%2" inside the
    // address, as in the IPv6 form fe80::1%2, for a place to fill.
    return tr("%1: %2, %3, %4 %").arg(head, bitrateText(link.bitsPerSecond), roundTripText(link.rttMs),
                                      german().toString(std::llround(link.share * 100.0)));
}

void LinkView::showFeed(const GroupFigures *feed)
{
    // Taken before the members are overwritten. -1 stands for no stream, which differs from a
    // stream with 0 links.
    const int rowsBefore = live ? int(links.size()) : -1;
    live = feed != nullptr;
    totalBitsPerSecond = live ? feed->bitsPerSecond : 0;
    // Copied, because the caller's figures may be gone by the next paint: showLinks points into a
    // list of its own.
    links = live ? feed->links : QList<LinkFigures>();

    QStringList lines;
    if (!live) {
        lines << tr("Kein Signal");
    } else {
        lines << tr("Gesamt: %1").arg(bitrateText(totalBitsPerSecond));
        for (const LinkFigures &link : std::as_const(links))
            lines << linkText(link);
    }
    setAccessibleDescription(lines.join(QLatin1Char('\n')));

    // The size hint depends on the number of links, not on their figures, so an ordinary tick
    // spares the dock a new layout.
    if ((live ? int(links.size()) : -1) != rowsBefore)
        updateGeometry();
    update();
}

int LinkView::headerHeight() const
{
    return fontMetrics().height() + rowGap;
}

// With a font 16 pixels high a row takes 16 + 2 + 6 + 6 = 30 and the header 22, so three links
// need 112.
int LinkView::rowHeight() const
{
    return fontMetrics().height() + textGap + barHeight + rowGap;
}

QSize LinkView::sizeHint() const
{
    // Narrow: the dock's width decides, addresses are elided to it.
    return {200, headerHeight() + int(links.size()) * rowHeight()};
}

QSize LinkView::minimumSizeHint() const
{
    // The same height as the hint, so a layout cannot squeeze rows out of sight; only the width
    // may shrink.
    return {120, sizeHint().height()};
}

void LinkView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QPalette colours = palette();
    const int width = this->width();

    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(colours.color(live ? QPalette::WindowText : QPalette::PlaceholderText));
    const QRect header(0, 0, width, metrics.height());
    if (!live) {
        painter.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, tr("Kein Signal"));
        return;
    }
    painter.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, tr("Gesamt"));
    painter.drawText(header, Qt::AlignRight | Qt::AlignVCenter, bitrateText(totalBitsPerSecond));

    int top = headerHeight();
    for (const LinkFigures &link : std::as_const(links)) {
        const bool silent = link.idleMs > silentAfterMs;
        const QString figures = silent
            ? silentText(link)
            : tr("%1 · %2").arg(bitrateText(link.bitsPerSecond), roundTripText(link.rttMs));
        const QString name = tr("Link %1").arg(link.number);
        const QRect line(0, top, width, metrics.height());

        painter.setFont(bold);
        painter.setPen(colours.color(QPalette::WindowText));
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, name);
        // Measured in bold, as it was drawn; the regular metrics would come out too narrow and let
        // the address run into the name.
        const int nameWidth = QFontMetrics(bold).horizontalAdvance(name) + metrics.averageCharWidth();

        painter.setFont(font());
        painter.setPen(colours.color(silent ? QPalette::PlaceholderText : QPalette::WindowText));
        painter.drawText(line, Qt::AlignRight | Qt::AlignVCenter, figures);
        const int figuresWidth = metrics.horizontalAdvance(figures) + metrics.averageCharWidth();

        // The address gets what room is left between name and figures.
        const int addressWidth = width - nameWidth - figuresWidth;
        // With room for three average characters or fewer, the address is left out altogether.
        if (addressWidth > metrics.averageCharWidth() * 3) {
            painter.setPen(colours.color(QPalette::PlaceholderText));
            painter.drawText(QRect(nameWidth, top, addressWidth, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(link.address, Qt::ElideMiddle, addressWidth));
        }

        const QRect bar(0, top + metrics.height() + textGap, width, barHeight);
        painter.fillRect(bar, colours.color(QPalette::Mid));
        // Kept within 0 to 1 so the fill cannot leave the bar: a share of 0.33 fills 99 of 300
        // pixels. A silent link shows an empty bar whatever its last share was.
        const double share = silent ? 0.0 : qBound(0.0, link.share, 1.0);
        QRect fill = bar;
        fill.setWidth(int(std::lround(bar.width() * share)));
        painter.fillRect(fill, colours.color(QPalette::Highlight));
        top += rowHeight();
    }
}
