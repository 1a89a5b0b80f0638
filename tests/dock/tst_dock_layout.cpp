// The dock as built: widget texts on a first start, the collapsible groups,
// the start-up timers, and the tear-down.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"
#include "tavirel_version.h"
#include "test_network.h"

#include <QElapsedTimer>
#include <QTest>
#include <QUdpSocket>

#include <memory>

class TstDockLayout : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function. The counters outlive a single dock, so without
    // the reset a repair counted in one test would break the exact 0 and 1 comparisons in the
    // next.
    void init() { mediaSourceStandIn::reset(); }

    // Nothing is seeded, so the values come from the dock's own defaults. The test never waits on
    // the event loop, which is why the status is still "Inaktiv" although autoStart is ticked.
    void firstStartShowsDefaults()
    {
        ScratchHome home;
        TavirelDock dock;
        DockView view(dock);
        QVERIFY(view.complete());

        QCOMPARE(view.listenPort->text(), QStringLiteral("5000"));
        QCOMPARE(view.targetPort->text(), QStringLiteral("5002"));
        QVERIFY(view.targetPort->isReadOnly());
        QCOMPARE(view.publicHost->text(), QString());
        QCOMPARE(view.streamId->text(), QStringLiteral("live"));
        QCOMPARE(view.password->text(), QString());
        QCOMPARE(view.password->placeholderText(), QStringLiteral("Kein Passwort"));
        QCOMPARE(view.password->echoMode(), QLineEdit::Password);
        QVERIFY(view.linkPorts->isChecked());
        QVERIFY(view.autoStart->isChecked());
        QVERIFY(view.autoSource->isChecked());
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
        QVERIFY(view.start->isEnabled());
        QVERIFY(!view.stop->isEnabled());
        // The two literals are joined at compile time, so TAVIREL_VERSION has to be a string
        // literal macro.
        QCOMPARE(view.version->text(), QStringLiteral("Installierte Version: " TAVIREL_VERSION));

        QVERIFY(!view.addresses->isChecked());
        // The dock is never shown here, so isVisible() would be false for every widget. isHidden()
        // tells whether a widget was itself hidden; for appAddress that is its parent, not the
        // field.
        QVERIFY(view.appAddress->parentWidget()->isHidden());
        QVERIFY(view.obsAddress->isHidden());
        QVERIFY(!view.log->isChecked());
        QVERIFY(view.logBox->isHidden());

        // The linked ports were synchronised and saved once while loading.
        const QVariantMap stored = home.stored();
        QCOMPARE(stored.value(QStringLiteral("listenPort")).toString(), QStringLiteral("5000"));
        QCOMPARE(stored.value(QStringLiteral("targetPort")).toString(), QStringLiteral("5002"));
        QCOMPARE(stored.value(QStringLiteral("autoStart")).toBool(), true);
        // The key must be absent, not merely empty.
        QVERIFY(!stored.contains(QStringLiteral("password")));
    }

    void groupsExpandAndCollapse()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);
        // isVisible() is true only if all ancestors are shown too, so the dock must be on screen
        // before the groups are toggled.
        dock.show();

        view.addresses->setChecked(true);
        QVERIFY(view.appAddress->isVisible());
        QVERIFY(view.obsAddress->isVisible());
        view.addresses->setChecked(false);
        QVERIFY(!view.appAddress->isVisible());
        QVERIFY(!view.obsAddress->isVisible());

        // Lines that arrive while the log is collapsed are kept.
        auto *engine = dock.findChild<SrtlaEngine *>();
        QVERIFY(engine);
        emit engine->logMessage(QStringLiteral("SRT | while hidden"));
        view.log->setChecked(true);
        QVERIFY(view.logBox->isVisible());
        QCOMPARE(view.logBox->toPlainText(), QStringLiteral("SRT | while hidden"));
        view.log->setChecked(false);
        QVERIFY(!view.logBox->isVisible());
    }

    // Auto-start and auto-source are left out of the seed and so keep their ticked defaults; ports
    // of its own keep the test clear of 5000 and 5002.
    void startupTimersRepairThenStart()
    {
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed({{QStringLiteral("listenPort"), QString::number(port)},
                   {QStringLiteral("linkPorts"), false},
                   {QStringLiteral("targetPort"), QString::number(freeUdpPort())}});
        // Started before the dock is built, so the lower bounds of 400 and 800 ms hold on a slow
        // machine too: delays only make the elapsed time longer.
        QElapsedTimer clock;
        clock.start();
        TavirelDock dock;
        DockView view(dock);

        QVERIFY(QTest::qWaitFor([] { return mediaSourceStandIn::repairCalls == 1; }, 3000));
        QVERIFY(clock.elapsed() >= 400);
        // The repair comes first, on its own; the receiver is not yet running when it is counted.
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));

        QVERIFY(QTest::qWaitFor([&] { return view.status->text() == QStringLiteral("Aktiv"); }, 3000));
        QVERIFY(clock.elapsed() >= 800);
        // startReceiver repairs the source once more before it starts.
        QCOMPARE(mediaSourceStandIn::ensureCalls, 1);
        QCOMPARE(mediaSourceStandIn::repairCalls, 1);
    }

    void optionsOffLeaveTheDockIdle()
    {
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(port)}}));
        TavirelDock dock;
        DockView view(dock);
        // Longer than the 400 and 800 ms the start-up steps are checked against, so either would
        // have shown up by now.
        QTest::qWait(1200);
        QCOMPARE(mediaSourceStandIn::repairCalls, 0);
        QCOMPARE(mediaSourceStandIn::ensureCalls, 0);
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
    }

    // The dock is gone after about 100 ms, before either step is due. The further 1000 ms carry
    // the test past both, so a timer outliving the dock would be noticed.
    void destroyingBeforeTheStartDropsIt()
    {
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed({{QStringLiteral("listenPort"), QString::number(port)}, {QStringLiteral("linkPorts"), false}});
        auto dock = std::make_unique<TavirelDock>();
        QTest::qWait(100);
        dock.reset();
        QTest::qWait(1000);
        QCOMPARE(mediaSourceStandIn::repairCalls, 0);
        QCOMPARE(mediaSourceStandIn::ensureCalls, 0);
        QUdpSocket probe;
        // An exclusive bind fails while another socket holds the port, so success means no
        // receiver was left listening.
        QVERIFY(probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
    }

    void shutdownSilencesTheEngine()
    {
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(port)},
                                 {QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("targetPort"), QString::number(freeUdpPort())}}));
        TavirelDock dock;
        DockView view(dock);
        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        const QString logBefore = view.logBox->toPlainText();

        dock.shutdown();
        // The label keeps its last word although the receiver has stopped: the engine's signals no
        // longer reach the widgets. The bind below shows that the port was really released.
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QCOMPARE(view.logBox->toPlainText(), logBefore);
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
    }

    void noStartAfterShutdown()
    {
        // The engine refuses for good; the dock neither tries nor reports a
        // bind failure while OBS unloads it.
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(port)},
                                 {QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("targetPort"), QString::number(freeUdpPort())}}));
        TavirelDock dock;
        DockView view(dock);
        dock.shutdown();
        QString title;
        QString text;
        closeNextMessageBox(&title, &text);
        view.start->click();
        // The closer writes to title and text, so it has to run while these locals still exist.
        QCoreApplication::processEvents(); // the box closer, if nothing else ran it
        QCOMPARE(title, QString());
        // A failed bind would read "Fehler" here, so "Inaktiv" tells a start not attempted from
        // one that failed.
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
        QCOMPARE(view.logBox->toPlainText(), QString());
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
    }
};

// Supplies main() with an application object and runs the slots. The moc file is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TstDockLayout)
#include "tst_dock_layout.moc"
