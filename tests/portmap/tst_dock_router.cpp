// The dock against a real router daemon: run by portmap_lab_test.py inside
// the lab's PC namespace only (TAVIREL_LAB=pc), never on the machine's own
// network. TAVIREL_LAB_EXPECT says what the router is: "forwarded" (a public
// address, UPnP) or "carrier" (behind carrier-grade NAT).
#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

const QString forwarded = QStringLiteral(
    "NETZWERK | Router: UDP 5000 weitergeleitet (UPnP), von außen erreichbar unter 203.0.113.1:5000");
const QString removed = QStringLiteral("NETZWERK | Router-Freigabe für UDP 5000 entfernt");
const QString noPublicAddress =
    QStringLiteral("NETZWERK | Keine öffentliche IPv4-Adresse (Carrier-NAT oder "
                   "DS-Lite): in der App die IPv6-Adresse oder einen DynDNS-Namen "
                   "verwenden");
// Discovery, a request and its answer, on a loaded machine.
constexpr int routerWaitMs = 15000;

bool behindCarrierNat()
{
    return qEnvironmentVariable("TAVIREL_LAB_EXPECT") == QStringLiteral("carrier");
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList lines;
    for (const auto &arguments : spy)
        lines.append(arguments.at(0).toString());
    return lines;
}

QLabel *hintLine(TavirelDock &dock)
{
    const auto labels = dock.findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->text().startsWith(QStringLiteral("NETZWERK | ")))
            return label;
    }
    return nullptr;
}

} // namespace

class TestDockRouter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("TAVIREL_LAB") != QStringLiteral("pc"))
            QFAIL("runs only inside the lab's PC namespace (portmap_lab_test.py)");
    }

    void init() { mediaSourceStandIn::reset(); }

    void opensThePortWhileRunning_data()
    {
        QTest::addColumn<QString>("publicHost");
        QTest::addColumn<QString>("shownHost");
        QTest::addRow("empty field takes the router's address")
            << QString() << (behindCarrierNat() ? QString() : QStringLiteral("203.0.113.1"));
        QTest::addRow("the user's name stays")
            << QStringLiteral("home.example.org") << QStringLiteral("home.example.org");
    }

    void opensThePortWhileRunning()
    {
        QFETCH(QString, publicHost);
        QFETCH(QString, shownHost);
        ScratchHome home;
        home.seed(
            quietSettings({{QStringLiteral("mapPort"), true}, {QStringLiteral("publicHost"), publicHost}}));
        TavirelDock dock;
        DockView view(dock);
        QVERIFY(view.complete());
        QVERIFY(view.mapPort->isChecked());
        QSignalSpy lines(&dock, &TavirelDock::logLineAdded);

        // Discovery takes a second on the mapper's thread, not on this one.
        QElapsedTimer clock;
        clock.start();
        view.start->click();
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        const QString expected = behindCarrierNat() ? noPublicAddress : forwarded;
        QVERIFY2(QTest::qWaitFor([&] { return texts(lines).contains(expected); }, routerWaitMs),
                 qPrintable(texts(lines).join(QLatin1Char('\n'))));
        QCOMPARE(view.publicHost->text(), shownHost);
        QCOMPARE(home.stored().value(QStringLiteral("publicHost")).toString(), shownHost);
        // The hint shows the router's latest word (the IPv6 line may follow).
        QVERIFY(QTest::qWaitFor(
            [&] { return hintLine(dock) && texts(lines).contains(hintLine(dock)->text()); }, routerWaitMs));

        view.stop->click();
        if (!behindCarrierNat()) {
            QVERIFY2(QTest::qWaitFor([&] { return texts(lines).contains(removed); }, routerWaitMs),
                     qPrintable(texts(lines).join(QLatin1Char('\n'))));
            QCOMPARE(hintLine(dock)->text(), removed);
        }
    }

    void theBoxTakesThePortBackWhileRunning()
    {
        if (behindCarrierNat())
            QSKIP("nothing is forwarded behind carrier NAT");
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("mapPort"), true}}));
        TavirelDock dock;
        DockView view(dock);
        QSignalSpy lines(&dock, &TavirelDock::logLineAdded);
        view.start->click();
        QVERIFY(QTest::qWaitFor([&] { return texts(lines).contains(forwarded); }, routerWaitMs));

        view.mapPort->click();
        QVERIFY(QTest::qWaitFor([&] { return texts(lines).contains(removed); }, routerWaitMs));
        QCOMPARE(home.stored().value(QStringLiteral("mapPort")).toBool(), false);
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        view.stop->click();
        QTest::qWait(500);
        QCOMPARE(texts(lines).count(removed), 1);
    }

    // OBS unloading while the router is still being asked: a bounded wait,
    // and whatever got mapped meanwhile is taken back (the driver checks the
    // router afterwards).
    void unloadWhileAskingIsBounded()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("mapPort"), true}}));
        auto dock = std::make_unique<TavirelDock>();
        DockView view(*dock);
        view.start->click();
        QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        dock->shutdown();
        dock.reset();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        qInfo("unload during discovery took %lld ms", clock.elapsed());
    }

    // The provider's forced reconnect: the router comes back under another
    // public address, which the driver gives it when the test asks.
    void aFieldTheRouterFilledFollowsIt_data()
    {
        QTest::addColumn<bool>("userTypes");
        QTest::addRow("filled by the router") << false;
        QTest::addRow("typed over by the user") << true;
    }

    void aFieldTheRouterFilledFollowsIt()
    {
        if (qEnvironmentVariable("TAVIREL_LAB_EXPECT") != QStringLiteral("new_public_address"))
            QSKIP("needs the driver that moves the router's public address");
        QFETCH(bool, userTypes);
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("mapPort"), true}}));
        TavirelDock dock;
        DockView view(dock);
        QSignalSpy lines(&dock, &TavirelDock::logLineAdded);
        view.start->click();
        const QRegularExpression forwardedTo(QStringLiteral(
            "^NETZWERK \\| Router: UDP 5000 weitergeleitet \\(UPnP\\), von außen erreichbar unter (\\S+):5000$"));
        auto lastForwardedTo = [&] {
            QString address;
            for (const QString &line : texts(lines)) {
                const auto match = forwardedTo.match(line);
                if (match.hasMatch())
                    address = match.captured(1);
            }
            return address;
        };
        QVERIFY2(QTest::qWaitFor([&] { return !lastForwardedTo().isEmpty(); }, routerWaitMs),
                 qPrintable(texts(lines).join(QLatin1Char('\n'))));
        const QString before = lastForwardedTo();
        QCOMPARE(view.publicHost->text(), before);
        if (userTypes) {
            view.publicHost->setFocus();
            view.publicHost->selectAll();
            QTest::keyClicks(view.publicHost, QStringLiteral("home.example.org"));
            QTest::keyClick(view.publicHost, Qt::Key_Return);
        }

        std::printf("lab-dock: move the public address\n");
        std::fflush(stdout);
        QVERIFY2(QTest::qWaitFor([&] { return lastForwardedTo() != before; }, 60000),
                 qPrintable(texts(lines).join(QLatin1Char('\n'))));
        const QString expected = userTypes ? QStringLiteral("home.example.org") : lastForwardedTo();
        QCOMPARE(view.publicHost->text(), expected);
        QCOMPARE(home.stored().value(QStringLiteral("publicHost")).toString(), expected);
        QVERIFY(view.appAddress->text().contains(expected));
        view.stop->click();
        QVERIFY(QTest::qWaitFor([&] { return texts(lines).contains(removed); }, routerWaitMs));
    }

    void switchedOffAsksNoRouter()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("mapPort"), false}}));
        TavirelDock dock;
        DockView view(dock);
        QSignalSpy lines(&dock, &TavirelDock::logLineAdded);
        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        // Longer than a discovery and its answer take here.
        QTest::qWait(3000);
        QVERIFY2(texts(lines).filter(QStringLiteral("NETZWERK |")).isEmpty(),
                 qPrintable(texts(lines).join(QLatin1Char('\n'))));
        view.stop->click();
    }
};

QTEST_MAIN(TestDockRouter)
#include "tst_dock_router.moc"
