// The further cameras' model: which entries it takes, which it refuses and
// why, the default ports, the routes beside the dock's own settings, and
// the stored array, also when it is broken.

#include "camera_list.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The dock's defaults: Stream-ID "live", SRTLA 5000, OBS 5002.
const DockIdentity defaultDock{QStringLiteral("live"), 5000, 5002};

} // namespace

Q_DECLARE_METATYPE(Camera)
Q_DECLARE_METATYPE(DockIdentity)

class TstCameraList : public QObject
{
    Q_OBJECT

private slots:
    // Beside a camera cam2 on 5004 that is already there.
    void addTakesOrRefuses_data()
    {
        QTest::addColumn<QString>("streamId");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<Camera>("added");

        const QString chars = QStringLiteral("darf nur Buchstaben (A–Z, ohne Umlaute), Ziffern und - _ . enthalten.");
        const auto refused = [](const char *name, const QString &id, const QString &port, const QString &why) {
            QTest::newRow(name) << id << port << why << Camera{};
        };
        const auto taken = [](const char *name, const QString &id, const QString &port, const Camera &camera) {
            QTest::newRow(name) << id << port << QString() << camera;
        };

        taken("default port: the next free even one", QStringLiteral("cam3"), QString(), {QStringLiteral("cam3"), 5006});
        taken("a port of its own", QStringLiteral("cam3"), QStringLiteral("6001"), {QStringLiteral("cam3"), 6001});
        taken("blanks around both", QStringLiteral(" cam3 "), QStringLiteral(" 6000 "), {QStringLiteral("cam3"), 6000});
        taken("letters, digits, - _ .", QStringLiteral("Cam_3-b.x9"), QString(), {QStringLiteral("Cam_3-b.x9"), 5006});
        taken("the highest port", QStringLiteral("cam3"), QStringLiteral("65535"), {QStringLiteral("cam3"), 65535});
        taken("512 characters", QString(512, QLatin1Char('a')), QString(), {QString(512, QLatin1Char('a')), 5006});

        refused("empty id", QString(), QString(), QStringLiteral("Die Kamera braucht eine Stream-ID."));
        refused("blank id", QStringLiteral("   "), QString(), QStringLiteral("Die Kamera braucht eine Stream-ID."));
        refused("513 characters", QString(513, QLatin1Char('a')), QString(),
                QStringLiteral("Die Stream-ID darf höchstens 512 Zeichen lang sein."));
        refused("the dock's own id", QStringLiteral("live"), QString(),
                QStringLiteral("„live“ ist die Stream-ID der Quelle „Tavirel SRTLA“."));
        refused("the dock's own id in capitals", QStringLiteral("LIVE"), QString(),
                QStringLiteral("„LIVE“ ist die Stream-ID der Quelle „Tavirel SRTLA“."));
        refused("a camera's id", QStringLiteral("cam2"), QString(), QStringLiteral("Die Kamera „cam2“ gibt es schon."));
        refused("a camera's id in capitals", QStringLiteral("CAM2"), QString(),
                QStringLiteral("Die Kamera „cam2“ gibt es schon."));
        for (const char *id : {"cam 2", "cam/2", "cam?x=1", "cam&2", "cam#2", "cam%2", "käm", "cam:2"}) {
            const QString text = QString::fromUtf8(id);
            QTest::addRow("id %s", id) << text << QString() << QStringLiteral("Die Stream-ID „%1“ ").arg(text) + chars
                                       << Camera{};
        }
        refused("the SRTLA port", QStringLiteral("cam3"), QStringLiteral("5000"),
                QStringLiteral("Port 5000 ist der SRTLA-Port des Receivers."));
        refused("the dock's OBS port", QStringLiteral("cam3"), QStringLiteral("5002"),
                QStringLiteral("Port 5002 ist der OBS-Port der Quelle „Tavirel SRTLA“."));
        refused("a camera's port", QStringLiteral("cam3"), QStringLiteral("5004"),
                QStringLiteral("Port 5004 gehört schon zur Kamera „cam2“."));
        for (const char *port : {"abc", "0", "-1", "65536", "5004x"}) {
            QTest::addRow("port %s", port) << QStringLiteral("cam3") << QString::fromLatin1(port)
                                           << QStringLiteral("„%1“ ist kein Port von 1 bis 65535.").arg(QLatin1String(port))
                                           << Camera{};
        }
    }

    void addTakesOrRefuses()
    {
        QFETCH(QString, streamId);
        QFETCH(QString, port);
        QFETCH(QString, refusal);
        QFETCH(Camera, added);

        CameraList list;
        QCOMPARE(list.add(QStringLiteral("cam2"), QString(), defaultDock), QString());
        const Camera first{QStringLiteral("cam2"), 5004};
        QCOMPARE(list.cameras(), QList<Camera>{first});

        QCOMPARE(list.add(streamId, port, defaultDock), refusal);
        const QList<Camera> expected = refusal.isEmpty() ? QList<Camera>{first, added} : QList<Camera>{first};
        QCOMPARE(list.cameras(), expected);
    }

    void defaultPortIsTheNextFreeEvenOne_data()
    {
        QTest::addColumn<DockIdentity>("dock");
        QTest::addColumn<QList<quint16>>("cameraPorts");
        QTest::addColumn<quint16>("expected");

        const auto dock = [](quint16 listen, quint16 target) { return DockIdentity{QStringLiteral("live"), listen, target}; };
        QTest::newRow("first camera") << dock(5000, 5002) << QList<quint16>{} << quint16(5004);
        QTest::newRow("after two") << dock(5000, 5002) << QList<quint16>{5004, 5006} << quint16(5008);
        QTest::newRow("a gap is filled") << dock(5000, 5002) << QList<quint16>{5006} << quint16(5004);
        QTest::newRow("odd ports around") << dock(5000, 5002) << QList<quint16>{5003, 5005} << quint16(5004);
        QTest::newRow("odd OBS port") << dock(5001, 5003) << QList<quint16>{} << quint16(5004);
        QTest::newRow("SRTLA port above") << dock(5004, 5002) << QList<quint16>{} << quint16(5006);
        QTest::newRow("OBS port below SRTLA") << dock(6000, 4000) << QList<quint16>{} << quint16(4002);
        QTest::newRow("the last even port") << dock(5000, 65533) << QList<quint16>{} << quint16(65534);
        QTest::newRow("none left") << dock(5000, 65534) << QList<quint16>{} << quint16(0);
        QTest::newRow("none left beside a camera") << dock(5000, 65532) << QList<quint16>{65534} << quint16(0);
    }

    void defaultPortIsTheNextFreeEvenOne()
    {
        QFETCH(DockIdentity, dock);
        QFETCH(QList<quint16>, cameraPorts);
        QFETCH(quint16, expected);

        CameraList list;
        for (quint16 port : cameraPorts)
            QCOMPARE(list.add(QStringLiteral("cam%1").arg(port), QString::number(port), dock), QString());
        QCOMPARE(list.defaultPort(dock), expected);
        if (expected == 0) {
            QCOMPARE(list.add(QStringLiteral("late"), QString(), dock),
                     QStringLiteral("Über dem OBS-Port ist kein Port mehr frei: bitte einen Port eintragen."));
        }
    }

    void theListHasABound()
    {
        CameraList list;
        for (int i = 0; i < CameraList::maxCameras; ++i)
            QCOMPARE(list.add(QStringLiteral("cam%1").arg(i), QString(), defaultDock), QString());
        QCOMPARE(list.add(QStringLiteral("one-more"), QString(), defaultDock),
                 QStringLiteral("Mehr als 32 weitere Kameras sind nicht möglich."));
        QCOMPARE(list.cameras().size(), CameraList::maxCameras);
    }

    // The dock's own Stream-ID and ports may change after a camera was
    // added: a camera that clashes now is left out of the routes, and back
    // in once the clash is gone.
    void routesLeaveOutWhatClashesWithTheDock_data()
    {
        QTest::addColumn<DockIdentity>("dock");
        QTest::addColumn<QStringList>("routed");
        QTest::addColumn<QString>("conflictOfCam3");

        QTest::newRow("no clash") << defaultDock << QStringList{QStringLiteral("cam2"), QStringLiteral("cam3")}
                                  << QString();
        QTest::newRow("Stream-ID now cam3")
            << DockIdentity{QStringLiteral("Cam3"), 5000, 5002} << QStringList{QStringLiteral("cam2")}
            << QStringLiteral("„cam3“ ist die Stream-ID der Quelle „Tavirel SRTLA“.");
        QTest::newRow("OBS port now cam2's")
            << DockIdentity{QStringLiteral("live"), 5000, 5004} << QStringList{QStringLiteral("cam3")} << QString();
        QTest::newRow("SRTLA port now cam3's")
            << DockIdentity{QStringLiteral("live"), 5006, 5002} << QStringList{QStringLiteral("cam2")}
            << QStringLiteral("Port 5006 ist der SRTLA-Port des Receivers.");
    }

    void routesLeaveOutWhatClashesWithTheDock()
    {
        QFETCH(DockIdentity, dock);
        QFETCH(QStringList, routed);
        QFETCH(QString, conflictOfCam3);

        CameraList list;
        QCOMPARE(list.add(QStringLiteral("cam2"), QString(), defaultDock), QString());
        QCOMPARE(list.add(QStringLiteral("cam3"), QString(), defaultDock), QString());
        const QHash<QString, quint16> all{{QStringLiteral("cam2"), 5004}, {QStringLiteral("cam3"), 5006}};

        QHash<QString, quint16> expected;
        for (const QString &id : routed)
            expected.insert(id, all.value(id));
        QCOMPARE(list.routes(dock), expected);
        QCOMPARE(list.dockConflict(list.cameras().at(1), dock), conflictOfCam3);
        QCOMPARE(list.routes(defaultDock), all);
    }

    void storedListComesBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("store.ini"));
        CameraList list;
        for (const char *id : {"cam2", "cam3", "back-up.1"})
            QCOMPARE(list.add(QString::fromLatin1(id), QString(), defaultDock), QString());
        {
            QSettings settings(path, QSettings::IniFormat);
            list.save(settings);
        }
        CameraList loaded;
        {
            QSettings settings(path, QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("cameras/size")).toInt(), 3);
            QCOMPARE(settings.value(QStringLiteral("cameras/2/streamId")).toString(), QStringLiteral("cam3"));
            QCOMPARE(settings.value(QStringLiteral("cameras/2/port")).toInt(), 5006);
            loaded.load(settings);
        }
        QCOMPARE(loaded.cameras(), list.cameras());

        // A shorter list leaves no entry of the longer one behind; an empty
        // one leaves no key at all.
        QVERIFY(list.remove(QStringLiteral("cam2")));
        QVERIFY(!list.remove(QStringLiteral("cam2")));
        {
            QSettings settings(path, QSettings::IniFormat);
            list.save(settings);
            QCOMPARE(settings.allKeys(), (QStringList{QStringLiteral("cameras/1/port"),
                                                      QStringLiteral("cameras/1/streamId"),
                                                      QStringLiteral("cameras/2/port"),
                                                      QStringLiteral("cameras/2/streamId"),
                                                      QStringLiteral("cameras/size")}));
            list.remove(QStringLiteral("cam3"));
            list.remove(QStringLiteral("back-up.1"));
            settings.setValue(QStringLiteral("other"), 1);
            list.save(settings);
            QCOMPARE(settings.allKeys(), QStringList{QStringLiteral("other")});
        }
    }

    // Whatever the file holds, loading gives a list the rules allow, and
    // soon.
    void brokenStoredValuesGiveNoCameras_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("loaded");

        const QByteArray cam2 = "1\\streamId=cam2\n1\\port=5004\n";
        QTest::newRow("no key") << QByteArray("[General]\nlistenPort=5000\n") << QStringList{};
        QTest::newRow("a plain value") << QByteArray("[General]\ncameras=cam2\n") << QStringList{};
        QTest::newRow("size no number") << "[cameras]\nsize=abc\n" + cam2 << QStringList{};
        QTest::newRow("negative size") << "[cameras]\nsize=-3\n" + cam2 << QStringList{};
        QTest::newRow("huge size") << "[cameras]\nsize=2000000000\n" + cam2 << QStringList{QStringLiteral("cam2")};
        QTest::newRow("size without entries") << QByteArray("[cameras]\nsize=5\n") << QStringList{};
        QTest::newRow("no port") << QByteArray("[cameras]\nsize=1\n1\\streamId=cam2\n") << QStringList{};
        QTest::newRow("port out of range")
            << QByteArray("[cameras]\nsize=1\n1\\streamId=cam2\n1\\port=70000\n") << QStringList{};
        QTest::newRow("port no number")
            << QByteArray("[cameras]\nsize=1\n1\\streamId=cam2\n1\\port=x\n") << QStringList{};
        QTest::newRow("a bad id beside a good one")
            << "[cameras]\nsize=2\n" + cam2 + "2\\streamId=cam/3\n2\\port=5006\n" << QStringList{QStringLiteral("cam2")};
        QTest::newRow("an id twice")
            << "[cameras]\nsize=2\n" + cam2 + "2\\streamId=CAM2\n2\\port=5006\n" << QStringList{QStringLiteral("cam2")};
        QTest::newRow("a port twice")
            << "[cameras]\nsize=2\n" + cam2 + "2\\streamId=cam3\n2\\port=5004\n" << QStringList{QStringLiteral("cam2")};
        QTest::newRow("not an ini file") << QByteArray("\x00\xff[cameras\n\\\\\\=size", 19) << QStringList{};
    }

    void brokenStoredValuesGiveNoCameras()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, loaded);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("store.ini"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();

        QSettings settings(path, QSettings::IniFormat);
        CameraList list;
        list.load(settings);
        QStringList ids;
        for (const Camera &camera : list.cameras())
            ids.append(camera.streamId);
        QCOMPARE(ids, loaded);
    }
};

QTEST_GUILESS_MAIN(TstCameraList)
#include "tst_camera_list.moc"
