// The media source operations against real libobs, without the OBS front end:
// there is no current scene, so only the update path can succeed. Run under
// an X server (libobs opens the display at start-up); the widgets use Qt's
// offscreen platform.

#include "tavirel_constants.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <obs.h>
#include <obs.hpp>
#include <util/bmem.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

// Forwards to the dock's members for the tests. tests/online/dock_answers.h defines a struct of
// the same name with other members, so the two must not meet in one program.
struct TavirelDockTestAccess
{
    // One call covers the dock's own source and those of its cameras, as the camera test shows.
    static bool ensureSrtSource(TavirelDock &dock) { return dock.ensureSrtSources(); }
    static void createOrRepairSource(TavirelDock &dock) { dock.createOrRepairSource(); }
    static void reopenSrtSource(TavirelDock &dock)
    {
        dock.reopenSrtSource(QString::fromUtf8(tavirel::sourceName), 5002);
    }
    // Hands out the widget itself so that a test can type into it; the two below return copies of
    // the text.
    static QLineEdit *listenPort(TavirelDock &dock) { return dock.listenPortEdit; }
    static QString obsAddress(TavirelDock &dock) { return dock.obsAddressEdit->text(); }
    static QString log(TavirelDock &dock) { return dock.logBox->toPlainText(); }
};
using Access = TavirelDockTestAccess;

namespace {

// The tests create sources under these names and the dock has to find them: the first must equal
// tavirel::sourceName, the second the name the dock forms for stream id cam2.
const char *const name = "Tavirel SRTLA";
const char *const cameraName = "Tavirel SRTLA cam2";

// The settings come with a reference of their own, which the wrapper gives back. The string
// belongs to them, so it is copied into a QString before that.
QString settingString(obs_source_t *source, const char *key)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    return QString::fromUtf8(obs_data_get_string(settings, key));
}

} // namespace

// libobs runs once for the whole class, while each test gets a new dock. References a test takes
// must be gone when it returns, or the allocation count at the end is not zero.
class TestMediaSource : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(obs_startup("en-US", nullptr, nullptr));
        // Which OBS the test ran in: the same source runs against OBS 30 and 32.
        qInfo("libobs %s", obs_get_version_string());
    }

    void init()
    {
        // Nothing may happen on its own after construction: no source repair,
        // no receiver start.
        QSettings stored(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
        stored.setValue(QStringLiteral("autoStart"), false);
        stored.setValue(QStringLiteral("autoSource"), false);
        stored.setValue(QStringLiteral("mapPort"), false);
        // The camera test stores a camera and leaves it there. Removing the group deletes its
        // child keys too, so the next dock starts without cameras.
        stored.remove(QStringLiteral("cameras"));
        stored.sync();
        dock = std::make_unique<TavirelDock>();
    }

    void cleanup()
    {
        // The dock goes first, so that it no longer acts on the sources. The tests' own references
        // have ended by now; a source still found by name is held elsewhere and must not reach the
        // next test.
        dock.reset();
        for (const char *sourceName : {name, cameraName}) {
            OBSSourceAutoRelease left = obs_get_source_by_name(sourceName);
            if (left)
                obs_source_remove(left);
        }
    }

    void cleanupTestCase()
    {
        // Has to come before the count, since libobs' own allocations are freed here.
        obs_shutdown();
        // Every reference the operations took was given back.
        QCOMPARE(bnum_allocs(), 0L);
    }

    void existingSourceOfAnotherKindIsUpdatedNotPlaced()
    {
        OBSDataAutoRelease original = obs_data_create();
        obs_data_set_string(original, "file", "/tmp/picture.png");
        // Starts as true, so the false expected below can only come from the dock.
        obs_data_set_bool(original, "is_local_file", true);
        OBSSourceAutoRelease existing = obs_source_create("image_source", name, original, nullptr);
        QVERIFY(existing);

        // Succeeds without a scene because a source of that name exists and only needs new
        // settings.
        QVERIFY(Access::ensureSrtSource(*dock));

        const QString expected = Access::obsAddress(*dock);
        // Pins the address itself; comparing source and dock alone would also accept two empty
        // strings.
        QVERIFY(expected.startsWith(QStringLiteral("srt://127.0.0.1:5002?mode=listener")));
        QCOMPARE(settingString(existing, "input"), expected);
        OBSDataAutoRelease settings = obs_source_get_settings(existing);
        QCOMPARE(obs_data_get_bool(settings, "is_local_file"), false);
        QCOMPARE(obs_data_get_bool(settings, "restart_on_activate"), true);
        QCOMPARE(obs_data_get_bool(settings, "close_when_inactive"), false);
        // What the user had set stays.
        QCOMPARE(QString::fromUtf8(obs_data_get_string(settings, "file")), QStringLiteral("/tmp/picture.png"));
        // The source keeps its kind: it is updated in place and not replaced by a media source.
        QCOMPARE(QString::fromUtf8(obs_source_get_id(existing)), QStringLiteral("image_source"));
        QVERIFY(Access::log(*dock).contains(QStringLiteral("OBS | Vorhandene SRT-Quelle aktualisiert")));
        QVERIFY(!Access::log(*dock).contains(QStringLiteral("Neue SRT-Quelle")));
    }

    void changedPortReachesTheExistingSource()
    {
        OBSSourceAutoRelease existing = obs_source_create("ffmpeg_source", name, nullptr, nullptr);
        QVERIFY(Access::ensureSrtSource(*dock));
        QVERIFY(settingString(existing, "input").startsWith(QStringLiteral("srt://127.0.0.1:5002?")));

        // The linked target port follows to 6002.
        Access::listenPort(*dock)->setText(QStringLiteral("6000"));
        // Takes the update path and so opens no warning box, which would block here until closed.
        Access::createOrRepairSource(*dock);
        QVERIFY(settingString(existing, "input").startsWith(QStringLiteral("srt://127.0.0.1:6002?")));
        QCOMPARE(settingString(existing, "input"), Access::obsAddress(*dock));
    }

    // Reopening for a new caller stops and restarts the input, leaves every
    // setting as it is and says so once; without a source it does nothing.
    void reopensTheSourceForANewCaller()
    {
        // No source exists yet, so the first call must leave the log as it was.
        const QString logBefore = Access::log(*dock);
        Access::reopenSrtSource(*dock);
        QCOMPARE(Access::log(*dock), logBefore);

        OBSDataAutoRelease original = obs_data_create();
        // A file that is not there: no port is opened.
        obs_data_set_bool(original, "is_local_file", true);
        obs_data_set_string(original, "local_file", "/nonexistent/stream.ts");
        obs_data_set_int(original, "reconnect_delay_sec", 7);
        OBSSourceAutoRelease existing = obs_source_create("ffmpeg_source", name, original, nullptr);
        QVERIFY(existing);
        OBSDataAutoRelease before = obs_source_get_settings(existing);
        // Copied as text before reopening: `before` refers to the source's live settings, not to a
        // snapshot, and would show later changes.
        const QString settingsBefore = QString::fromUtf8(obs_data_get_json(before));

        Access::reopenSrtSource(*dock);
        const QString line = QStringLiteral("OBS | SRT-Quelle für neuen Sender neu geöffnet");
        QCOMPARE(Access::log(*dock).count(line), 1);
        // The restart follows on a timer; the dock must outlive it cleanly.
        QTest::qWait(300);
        OBSDataAutoRelease after = obs_source_get_settings(existing);
        QCOMPARE(QString::fromUtf8(obs_data_get_json(after)), settingsBefore);
    }

    // A camera's source, found by its own name, gets the four settings with
    // its own port, as the dock's own source beside it does; what else the
    // user set stays.
    void cameraSourceIsRepairedLikeTheDocksOwn()
    {
        const quint16 cameraPort = freeUdpPort();
        {
            // The block ends the QSettings object, which writes its values out before the next
            // dock reads them. Keys follow the layout of QSettings arrays, with a size and entries
            // counted from 1.
            QSettings stored(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
            stored.setValue(QStringLiteral("cameras/size"), 1);
            stored.setValue(QStringLiteral("cameras/1/streamId"), QStringLiteral("cam2"));
            stored.setValue(QStringLiteral("cameras/1/port"), cameraPort);
        }
        // init() has already built a dock without cameras; only a new one picks up the stored
        // camera.
        dock = std::make_unique<TavirelDock>();
        OBSSourceAutoRelease main = obs_source_create("ffmpeg_source", name, nullptr, nullptr);
        OBSDataAutoRelease byHand = obs_data_create();
        // Port and mode are both wrong on purpose, and close_when_inactive is the opposite of what
        // the dock sets, so each value checked below shows a real change.
        obs_data_set_string(byHand, "input", "srt://127.0.0.1:1?mode=caller");
        obs_data_set_bool(byHand, "close_when_inactive", true);
        obs_data_set_int(byHand, "reconnect_delay_sec", 7);
        OBSSourceAutoRelease camera = obs_source_create("ffmpeg_source", cameraName, byHand, nullptr);
        QVERIFY(main && camera);

        QVERIFY(Access::ensureSrtSource(*dock));

        QCOMPARE(settingString(main, "input"), Access::obsAddress(*dock));
        // Spelled out in full, so that a change to the latency or lossmaxttl parameter shows up as
        // well.
        const QString cameraInput =
            QStringLiteral("srt://127.0.0.1:%1?mode=listener&latency=2000000&lossmaxttl=40").arg(cameraPort);
        QCOMPARE(settingString(camera, "input"), cameraInput);
        OBSDataAutoRelease settings = obs_source_get_settings(camera);
        QCOMPARE(obs_data_get_bool(settings, "is_local_file"), false);
        QCOMPARE(obs_data_get_bool(settings, "restart_on_activate"), true);
        QCOMPARE(obs_data_get_bool(settings, "close_when_inactive"), false);
        QCOMPARE(obs_data_get_int(settings, "reconnect_delay_sec"), 7);
        const QString log = Access::log(*dock);
        // The line for the dock's own source carries no name and the camera's does, so neither
        // check can be met by the other's line.
        QVERIFY(log.contains(QStringLiteral("OBS | Vorhandene SRT-Quelle aktualisiert")));
        QVERIFY(log.contains(QStringLiteral("OBS | Vorhandene SRT-Quelle „Tavirel SRTLA cam2“ aktualisiert")));
    }

    // With neither a source nor a scene, the attempt must fail without leaving a half-made source
    // or a log line behind.
    void withoutCurrentSceneNothingRemains()
    {
        const QString logBefore = Access::log(*dock);
        QVERIFY(!Access::ensureSrtSource(*dock));
        OBSSourceAutoRelease found = obs_get_source_by_name(name);
        QVERIFY(!found);
        QCOMPARE(Access::log(*dock), logBefore);
    }

    void failedCreationShowsTheWarningBox()
    {
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QTimer closer;
        closer.setInterval(20);
        // Runs inside the message box's own event loop while createOrRepairSource is still
        // blocked, hence the timer is started before that call. The texts are read before the box
        // is closed.
        connect(&closer, &QTimer::timeout, this, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                buttons = box->standardButtons();
                box->done(QMessageBox::Ok);
            }
        });
        closer.start();
        // A way out if some other modal widget opens: it is closed after 10 s and the comparisons
        // below fail, instead of the test hanging.
        QTimer::singleShot(10000, this, [] {
            if (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });

        Access::createOrRepairSource(*dock);

        // Still empty if no message box appeared.
        QCOMPARE(title, QStringLiteral("Quelle konnte nicht erstellt werden"));
        QCOMPARE(text, QStringLiteral("OBS konnte die Medienquelle nicht anlegen. Prüfe, ob eine Szene aktiv ist."));
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        OBSSourceAutoRelease found = obs_get_source_by_name(name);
        QVERIFY(!found);
    }

private:
    std::unique_ptr<TavirelDock> dock;
};

int main(int argc, char **argv)
{
    // A settings store and temporary folder of the test's own.
    QTemporaryDir home;
    // Set before QApplication and the first QSettings exist, as Qt picks its platform and settings
    // folder from them. `home` is declared first and so is deleted last, after the test and the
    // application.
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("TMPDIR", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestMediaSource test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_media_source.moc"
