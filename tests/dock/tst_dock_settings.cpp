// The settings store: what a dock loads, what it writes, and when.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"

#include <QSettings>
#include <QFile>
#include <QTest>

#include <memory>

namespace {

// A file that can't be opened reads as empty, so two reads of a store that has no file compare
// equal.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test seeds a ScratchHome first, because a dock loads its settings while it is constructed.
// Edits then go through the widgets DockView exposes, and the result is read from home.stored() or
// from a second dock. The home is declared before the dock and so outlives it, which keeps the
// scratch store in place while the dock is torn down.
class TstDockSettings : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }

    void changesSurviveANewDock()
    {
        ScratchHome home;
        home.seed(quietSettings());
        {
            // This dock is gone before the next one is built, so the second can know the edits
            // only from the store.
            TavirelDock dock;
            DockView view(dock);
            retype(view.listenPort, QStringLiteral("6000"));
            // The spaces around the host are deliberate: the field must give them back as typed,
            // while the app address further down is built from the trimmed host.
            retype(view.publicHost, QStringLiteral(" stream.example.org "));
            retype(view.streamId, QStringLiteral("cam 1"));
            // Unlinking has to come before the target port is typed, since linked ports make that
            // field read-only. 6010 also differs from the 6002 that linking would derive from
            // 6000, so finding it later shows that the stored value was loaded.
            view.linkPorts->click();
            retype(view.targetPort, QStringLiteral("6010"));
            view.autoSource->click();
        }
        TavirelDock dock;
        DockView view(dock);
        QCOMPARE(view.listenPort->text(), QStringLiteral("6000"));
        QCOMPARE(view.targetPort->text(), QStringLiteral("6010"));
        QVERIFY(!view.targetPort->isReadOnly());
        QCOMPARE(view.publicHost->text(), QStringLiteral(" stream.example.org "));
        QCOMPARE(view.streamId->text(), QStringLiteral("cam 1"));
        QVERIFY(!view.linkPorts->isChecked());
        QVERIFY(view.autoSource->isChecked());
        // Nothing touched this box, so saving the other fields must not have switched it on.
        QVERIFY(!view.autoStart->isChecked());
        QCOMPARE(view.appAddress->text(), QStringLiteral("srtla://stream.example.org:6000/cam 1"));
    }

    // On unless switched off; the test home has it off, so it is taken out
    // here. Without a start no router is asked.
    void routerPortIsOnUntilSwitchedOff()
    {
        ScratchHome home;
        home.seed(quietSettings());
        // With the key absent the dock has to fall back on its default; a stored true would pass
        // the check below without testing that.
        QSettings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin")).remove(QStringLiteral("mapPort"));
        {
            TavirelDock dock;
            DockView view(dock);
            QVERIFY(view.mapPort->isChecked());
            view.mapPort->click();
        }
        // toBool() gives false for a missing key as well. The second dock settles it: without a
        // stored value it would show the box checked again.
        QCOMPARE(home.stored().value(QStringLiteral("mapPort")).toBool(), false);
        TavirelDock dock;
        DockView view(dock);
        QVERIFY(!view.mapPort->isChecked());
    }

    // All four combinations of the two switches, so that a mix-up between them shows in the rows
    // where they differ.
    void storedValuesLoadWithoutWriting_data()
    {
        QTest::addColumn<bool>("autoStart");
        QTest::addColumn<bool>("autoSource");
        for (bool autoStart : {false, true}) {
            for (bool autoSource : {false, true}) {
                QTest::addRow("autoStart=%d autoSource=%d", autoStart, autoSource) << autoStart << autoSource;
            }
        }
    }

    void storedValuesLoadWithoutWriting()
    {
        QFETCH(bool, autoStart);
        QFETCH(bool, autoSource);
        ScratchHome home;
        // Unlinked ports: loading has no reason to save, so the file must
        // come out of the construction untouched.
        home.seed({{QStringLiteral("listenPort"), QStringLiteral("6000")},
                   {QStringLiteral("targetPort"), QStringLiteral("6100")},
                   {QStringLiteral("publicHost"), QStringLiteral("203.0.113.7")},
                   {QStringLiteral("streamId"), QStringLiteral("studio")},
                   {QStringLiteral("autoStart"), autoStart},
                   {QStringLiteral("autoSource"), autoSource},
                   {QStringLiteral("linkPorts"), false}});
        const QVariantMap storedBefore = home.stored();
        // Guards the comparison at the end, where two empty maps would also be equal.
        QVERIFY(!storedBefore.isEmpty());
        // Empty where the store is no file (the registry on Windows).
        const QByteArray before = fileBytes(home.settingsFile());

        // Held by pointer so that the dock can be destroyed in the middle of the test. The view
        // points at the dock's widgets and must not be used after the reset.
        auto dock = std::make_unique<TavirelDock>();
        DockView view(*dock);
        QCOMPARE(view.listenPort->text(), QStringLiteral("6000"));
        QCOMPARE(view.targetPort->text(), QStringLiteral("6100"));
        QCOMPARE(view.publicHost->text(), QStringLiteral("203.0.113.7"));
        QCOMPARE(view.streamId->text(), QStringLiteral("studio"));
        QCOMPARE(view.autoStart->isChecked(), autoStart);
        QCOMPARE(view.autoSource->isChecked(), autoSource);
        QVERIFY(!view.linkPorts->isChecked());
        QVERIFY(!view.targetPort->isReadOnly());
        dock.reset(); // before any start-up timer
        QCOMPARE(home.stored(), storedBefore);
        // Stricter than comparing the values: a rewrite that keeps them but changes the order or
        // form of the text fails here too.
        QCOMPARE(fileBytes(home.settingsFile()), before);
    }

    // The page's options have no widget: a save writes back what was stored,
    // or the defaults, so that the store shows them.
    void statsOptionsAreKeptByASave_data()
    {
        // The first column holds only what a row adds to the quiet settings; the other two are
        // what the store must contain after a save.
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("absent: the defaults") << QVariantMap() << QStringLiteral("8181") << true;
        QTest::newRow("stored") << QVariantMap{{QStringLiteral("statsPort"), 9191}, {QStringLiteral("statsEnabled"), false}}
                                << QStringLiteral("9191") << false;
        QTest::newRow("no port: the default")
            << QVariantMap{{QStringLiteral("statsPort"), QStringLiteral("80x")}} << QStringLiteral("8181") << true;
        // 70000 is a number but lies above 65535, the highest port, so it is replaced just as the
        // unreadable "80x" is.
        QTest::newRow("port out of range: the default")
            << QVariantMap{{QStringLiteral("statsPort"), 70000}} << QStringLiteral("8181") << true;
    }

    void statsOptionsAreKeptByASave()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, port);
        QFETCH(bool, enabled);
        ScratchHome home;
        QVariantMap values = quietSettings(stored);
        // Drops a statsEnabled that comes from quietSettings() rather than from the row. Otherwise
        // the rows expecting true would meet the test home's value instead of the dock's default.
        if (!stored.contains(QStringLiteral("statsEnabled")))
            values.remove(QStringLiteral("statsEnabled"));
        home.seed(values);
        TavirelDock dock;
        DockView view(dock);
        // Any finished edit will do: it makes the dock save all its settings, the two without a
        // widget included.
        retype(view.publicHost, QStringLiteral("203.0.113.9"));
        const QVariantMap saved = home.stored();
        // Compared as text, so a port stored as a number and one stored as a string count as the
        // same.
        QCOMPARE(saved.value(QStringLiteral("statsPort")).toString(), port);
        QCOMPARE(saved.value(QStringLiteral("statsEnabled")).toBool(), enabled);
    }

    // The linked target is the listen port plus two: 7000 gives 7002. "abc" gives no number and
    // 65534 would give 65536, one past the highest port, so in both cases the stored 1234 stays.
    void linkedPortsOverrideTheStoredTarget_data()
    {
        QTest::addColumn<QString>("listenPort");
        QTest::addColumn<QString>("target");
        QTest::newRow("number") << "7000" << "7002";
        QTest::newRow("not a number") << "abc" << "1234";
        QTest::newRow("too high to link") << "65534" << "1234";
    }

    void linkedPortsOverrideTheStoredTarget()
    {
        QFETCH(QString, listenPort);
        QFETCH(QString, target);
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), listenPort},
                                 {QStringLiteral("targetPort"), QStringLiteral("1234")},
                                 {QStringLiteral("linkPorts"), true}}));
        TavirelDock dock;
        DockView view(dock);
        QCOMPARE(view.listenPort->text(), listenPort);
        QCOMPARE(view.targetPort->text(), target);
        // The field is locked even where no target could be derived: the link setting decides, not
        // the result.
        QVERIFY(view.targetPort->isReadOnly());
        // No edit is needed before this check, because loading with linked ports ends with a save.
        QCOMPARE(home.stored().value(QStringLiteral("targetPort")).toString(), target);
    }

    void savingWaitsForTheEndOfAnEdit()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), QStringLiteral("old.example.org")}}));
        TavirelDock dock;
        DockView view(dock);
        view.publicHost->setFocus();
        // With the old text selected, the first key replaces it; otherwise the new name would be
        // added to the old one.
        view.publicHost->selectAll();
        QTest::keyClicks(view.publicHost, QStringLiteral("new.example.org"));
        // The whole new name is in the field by now, yet the store still has the old one:
        // keystrokes alone don't save, only Return below does.
        QCOMPARE(home.stored().value(QStringLiteral("publicHost")).toString(), QStringLiteral("old.example.org"));
        QTest::keyClick(view.publicHost, Qt::Key_Return);
        QCOMPARE(home.stored().value(QStringLiteral("publicHost")).toString(), QStringLiteral("new.example.org"));
    }

    // Needs a run in which no credential store answers, since one that did would take the value
    // over and the plain entry would disappear.
    void plainPassphraseStaysWithoutCredentialStore()
    {
        // An older version's plain value is shown. With no credential store
        // to move it into, a save keeps it where it is rather than losing it,
        // and writes nothing new beside it.
#ifdef Q_OS_WIN
        QSKIP("Windows always has its Credential Manager");
#endif
        ScratchHome home;
        // Unlinked ports keep loading from saving, so the first save comes from the edits below.
        home.seed(quietSettings({{QStringLiteral("password"), QStringLiteral("legacy-passphrase")},
                                 {QStringLiteral("linkPorts"), false}}));
        TavirelDock dock;
        DockView view(dock);
        QCOMPARE(view.password->text(), QStringLiteral("legacy-passphrase"));
        QVERIFY(view.obsAddress->text().endsWith(QStringLiteral("&passphrase=legacy-passphrase")));

        retype(view.password, QStringLiteral("geheim-neu-12345"));
        // Changes an unrelated setting to force another save while the new passphrase is in the
        // field. That save must neither overwrite the old entry nor write the new text.
        view.autoStart->click();
        QCOMPARE(home.stored().value(QStringLiteral("password")).toString(), QStringLiteral("legacy-passphrase"));
        QVERIFY(!fileBytes(home.settingsFile()).contains("geheim"));
        // The refused passphrase still applies in the running dock, although the store keeps the
        // old one.
        QCOMPARE(view.password->text(), QStringLiteral("geheim-neu-12345"));
    }
};

QTEST_MAIN(TstDockSettings)
#include "tst_dock_settings.moc"
