// The dock's view of the feeding stream's links: what it says (the same
// German notation as the overlay), the bars it draws for the shares, and
// that a statistics tick costs one repaint at most.

#include "link_view.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QTest>

// Lets lists of LinkFigures be used as a test data column. The macro has to stand outside any
// namespace, hence its place above the anonymous one.
Q_DECLARE_METATYPE(LinkFigures)

namespace {

LinkFigures link(int number, qint64 bitsPerSecond, double share, double rttMs, qint64 idleMs = 200)
{
    LinkFigures figures;
    figures.number = number;
    figures.address = QStringLiteral("127.0.0.%1:4000%2").arg(number + 1).arg(number);
    figures.bitsPerSecond = bitsPerSecond;
    figures.share = share;
    figures.rttMs = rttMs;
    figures.idleMs = idleMs;
    return figures;
}

// The total is summed from the links, so the expected "Gesamt" line follows from the rows:
// 3,000,000 + 1,800,000 + 1,200,000 gives 6,0 Mbit/s. The shares are taken as given and need not
// match the bit rates.
GroupFigures feed(const QList<LinkFigures> &links)
{
    GroupFigures figures;
    figures.feedsListener = true;
    for (const LinkFigures &one : links)
        figures.bitsPerSecond += one.bitsPerSecond;
    figures.links = links;
    return figures;
}

// Counts the paint events of the widget it is installed on. Returning false passes each event on,
// so the widget still paints as usual.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Pixels are matched exactly against these two. Both must differ from the view's background, or
// its blank rows would be taken for bars.
const QColor track(255, 255, 255);
const QColor highlight(0, 0, 200);

// Each bar's filled part of its width, top to bottom: a bar is a row drawn
// wholly in the bar's two colours.
QList<double> drawnShares(LinkView &view)
{
    // grab() renders the view even while it is hidden, so the feeds test never has to show it.
    const QImage image = view.grab().toImage();
    QList<double> shares;
    bool inBar = false;
    for (int y = 0; y < image.height(); ++y) {
        int filled = 0, empty = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            filled += pixel == highlight;
            empty += pixel == track;
        }
        // One pixel in another colour rules the row out, so a bar must span the full width of the
        // view.
        const bool bar = filled + empty == image.width();
        // Only the first row of each bar is measured: 90 highlighted pixels out of 300 give 0.3.
        // Bars need at least one other row between them, or they would count as one.
        if (bar && !inBar)
            shares << double(filled) / image.width();
        inBar = bar;
    }
    return shares;
}

} // namespace

// The tests go from the static text functions, through the lines and bars of a view that is never
// shown, to the paint events of a visible one.
class TestLinkView : public QObject
{
    Q_OBJECT

private slots:
    // The formatting functions run while the rows are built, so texts() itself only compares two
    // strings.
    void texts_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("expected");
        // As the overlay: whole kbit/s below 1000, then Mbit/s with one
        // decimal comma.
        QTest::newRow("nothing") << LinkView::bitrateText(0) << QStringLiteral("0 kbit/s");
        // Bit rates are cut off, not rounded: 850999 stays 850, and 999999 stays 999 rather than
        // turning into 1000 kbit/s.
        QTest::newRow("kbit") << LinkView::bitrateText(850999) << QStringLiteral("850 kbit/s");
        QTest::newRow("just below a megabit") << LinkView::bitrateText(999999) << QStringLiteral("999 kbit/s");
        QTest::newRow("megabit") << LinkView::bitrateText(1000000) << QStringLiteral("1,0 Mbit/s");
        QTest::newRow("mbit") << LinkView::bitrateText(4230000) << QStringLiteral("4,2 Mbit/s");
        // Round-trip times are rounded instead, 44.6 up to 45; a negative one is shown as a dash.
        QTest::newRow("rtt") << LinkView::roundTripText(44.6) << QStringLiteral("45 ms");
        QTest::newRow("rtt unmeasured") << LinkView::roundTripText(-1) << QStringLiteral("– ms");
        QTest::newRow("link") << LinkView::linkText(link(2, 1400000, 0.334, 45.2))
                              << QStringLiteral("Link 2 · 127.0.0.3:40002: 1,4 Mbit/s, 45 ms, 33 %");
        // A silent link loses its bit rate, round-trip time and share, and shows only for how long
        // it has been idle, in whole seconds.
        QTest::newRow("silent link") << LinkView::linkText(link(3, 0, 0, 30, 3400))
                                     << QStringLiteral("Link 3 · 127.0.0.4:40003: still seit 3 s");
    }
    void texts()
    {
        QFETCH(QString, shown);
        QFETCH(QString, expected);
        QCOMPARE(shown, expected);
    }

    void feeds_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<QList<LinkFigures>>("links");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QList<double>>("bars");
        QTest::newRow("no stream") << false << QList<LinkFigures>{} << QStringList{QStringLiteral("Kein Signal")}
                                   << QList<double>{};
        QTest::newRow("one link") << true << QList<LinkFigures>{link(1, 6000000, 1.0, 20)}
                                  << QStringList{QStringLiteral("Gesamt: 6,0 Mbit/s"),
                                                 QStringLiteral("Link 1 · 127.0.0.2:40001: 6,0 Mbit/s, 20 ms, 100 %")}
                                  << QList<double>{1.0};
        // The last link has no measured round-trip time, which changes its text but not its bar.
        QTest::newRow("three links")
            << true
            << QList<LinkFigures>{link(1, 3000000, 0.5, 20), link(2, 1800000, 0.3, 45), link(3, 1200000, 0.2, -1)}
            << QStringList{QStringLiteral("Gesamt: 6,0 Mbit/s"),
                           QStringLiteral("Link 1 · 127.0.0.2:40001: 3,0 Mbit/s, 20 ms, 50 %"),
                           QStringLiteral("Link 2 · 127.0.0.3:40002: 1,8 Mbit/s, 45 ms, 30 %"),
                           QStringLiteral("Link 3 · 127.0.0.4:40003: 1,2 Mbit/s, – ms, 20 %")}
            << QList<double>{0.5, 0.3, 0.2};
        // A cut link stays with the receiver a few seconds, drawn empty.
        QTest::newRow("a link gone silent")
            << true << QList<LinkFigures>{link(1, 4000000, 0.75, 20), link(3, 0, 0.25, 30, 2600)}
            << QStringList{QStringLiteral("Gesamt: 4,0 Mbit/s"),
                           QStringLiteral("Link 1 · 127.0.0.2:40001: 4,0 Mbit/s, 20 ms, 75 %"),
                           QStringLiteral("Link 3 · 127.0.0.4:40003: still seit 2 s")}
            << QList<double>{0.75, 0.0};
    }
    void feeds()
    {
        QFETCH(bool, live);
        QFETCH(QList<LinkFigures>, links);
        QFETCH(QStringList, lines);
        QFETCH(QList<double>, bars);

        LinkView view;
        QPalette colours = view.palette();
        colours.setColor(QPalette::Mid, track);
        colours.setColor(QPalette::Highlight, highlight);
        view.setPalette(colours);
        // Fed something else first: every feed replaces the last.
        const GroupFigures before = feed({link(7, 1, 0.5, 1), link(8, 1, 0.5, 1)});
        // Two links that no row expects: if any of their lines or bars were left over, the counts
        // below would not match.
        view.showFeed(&before);
        const GroupFigures figures = feed(links);
        // A null pointer is how the view is told that no stream is feeding.
        view.showFeed(live ? &figures : nullptr);
        // The height is taken after the feed, because it depends on how many links are shown, and
        // a view that is too short would cut off bars. At 300 pixels wide, the tolerance of 0.01
        // below is three pixels.
        view.resize(300, view.sizeHint().height());

        QCOMPARE(view.accessibleDescription().split(QLatin1Char('\n')), lines);
        const QList<double> drawn = drawnShares(view);
        // Has to come before the loop: a mismatch ends the test here, so drawn[i] can't run past
        // its end.
        QCOMPARE(drawn.size(), bars.size());
        for (qsizetype i = 0; i < bars.size(); ++i)
            QVERIFY2(qAbs(drawn[i] - bars[i]) <= 0.01,
                     qPrintable(QStringLiteral("bar %1 drawn %2 full").arg(i + 1).arg(drawn[i])));
    }

    // The statistics tick feeds the view once a second; feeds that come
    // closer together, or while the dock is hidden, cost no more repaints.
    void onePaintPerTick()
    {
        LinkView view;
        PaintCounter counter;
        // Installed before the view is first shown, so that the first paint is counted and can be
        // waited for.
        view.installEventFilter(&counter);
        const GroupFigures figures = feed({link(1, 3000000, 0.5, 20), link(2, 3000000, 0.5, 30)});

        view.showFeed(&figures);
        QCOMPARE(counter.paints, 0); // hidden

        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The paint caused by showing the view must be over before the count is reset, or it would
        // be charged to the first tick.
        QVERIFY(QTest::qWaitFor([&] { return counter.paints >= 1; }));
        counter.paints = 0;
        for (int tick = 1; tick <= 3; ++tick) {
            // Two feeds in a row without returning to the event loop must be merged into a single
            // paint.
            view.showFeed(&figures);
            view.showFeed(&figures);
            QApplication::processEvents();
            // Leaves time for a surplus repaint to arrive and be counted.
            QTest::qWait(50);
            // The count runs on across the ticks, so a missing paint fails here as well as an
            // extra one, even though the figures never change.
            QCOMPARE(counter.paints, tick);
        }
    }
};

QTEST_MAIN(TestLinkView)
#include "tst_link_view.moc"
