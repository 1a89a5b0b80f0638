// The further cameras in the dock: adding and removing them, their
// addresses, what is stored, the routes the dock hands out, and the sources
// a start asks for.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QString mainSource = QStringLiteral("Tavirel SRTLA");

QString listener(int port)
{
    return QStringLiteral("srt://127.0.0.1:%1?mode=listener&latency=2000000&lossmaxttl=40").arg(port);
}

// The store's array "cameras", as the dock writes it.
QVariantMap cameraKeys(const QList<QPair<QString, int>> &cameras)
{
    QVariantMap keys{{QStringLiteral("cameras/size"), cameras.size()}};
    for (qsizetype i = 0; i < cameras.size(); ++i) {
        keys.insert(QStringLiteral("cameras/%1/streamId").arg(i + 1), cameras.at(i).first);
        keys.insert(QStringLiteral("cameras/%1/port").arg(i + 1), cameras.at(i).second);
    }
    return keys;
}

QVariantMap storedCameraKeys(const ScratchHome &home)
{
    QVariantMap keys;
    const QVariantMap stored = home.stored();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (it.key().startsWith(QStringLiteral("cameras/")))
            keys.insert(it.key(), it.value());
    }
    return keys;
}

// As read back from the file: every value a text.
QVariantMap asStored(QVariantMap keys)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
        it.value() = it.value().toString();
    return keys;
}

} // namespace

class TstDockCameras : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }

    // A user with one phone: a collapsed group, nothing stored, no route,
    // and a start that asks for the dock's own source alone.
    void withoutCamerasNothingChanges()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(freeUdpPort())},
                                 {QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("targetPort"), QString::number(freeUdpPort())},
                                 {QStringLiteral("autoSource"), true}}));
        TavirelDock dock;
        DockView view(dock);
        CameraView cameras(dock);
        QVERIFY(cameras.complete());
        QVERIFY(!cameras.group->isChecked());
        QVERIFY(cameras.streamId->parentWidget()->parentWidget()->isHidden());
        QVERIFY(cameras.rowTitles().isEmpty());
        QVERIFY(dock.cameraRoutes().isEmpty());
        QVERIFY(cameras.libsrtFault->isHidden());

        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QCOMPARE(mediaSourceStandIn::ensured, (QList<QPair<QString, QString>>{{mainSource, view.obsAddress->text()}}));
        view.stop->click();
        QVERIFY(storedCameraKeys(home).isEmpty());
    }

    void addedCameraShowsItsAddressesAndIsStored()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), QStringLiteral("203.0.113.7")}}));
        {
            TavirelDock dock;
            CameraView cameras(dock);
            QSignalSpy changed(&dock, &TavirelDock::camerasChanged);
            cameras.group->setChecked(true);
            QCOMPARE(cameras.port->placeholderText(), QStringLiteral("5004"));

            retype(cameras.streamId, QStringLiteral("cam2"));
            QCOMPARE(cameras.rowTitles(), QStringList{QStringLiteral("Tavirel SRTLA cam2")});
            const CameraView::Row row = cameras.row(QStringLiteral("cam2"));
            QVERIFY(row.appAddress && row.obsAddress && row.copy && row.remove && row.conflict);
            QCOMPARE(row.appAddress->text(), QStringLiteral("srtla://203.0.113.7:5000/cam2"));
            QVERIFY(row.appAddress->isReadOnly());
            QCOMPARE(row.obsAddress->text(), listener(5004));
            QVERIFY(row.obsAddress->isReadOnly());
            QVERIFY(row.conflict->isHidden());
            QVERIFY(cameras.hint->text().contains(QStringLiteral("Tavirel SRTLA cam2")));
            QCOMPARE(cameras.streamId->text(), QString());
            QCOMPARE(cameras.port->placeholderText(), QStringLiteral("5006"));
            QCOMPARE(changed.count(), 1);
            QCOMPARE(dock.cameraRoutes(), (QHash<QString, quint16>{{QStringLiteral("cam2"), 5004}}));

            // A port of its own, typed; Return in the port field adds too.
            cameras.streamId->setText(QStringLiteral("cam3"));
            retype(cameras.port, QStringLiteral("7010"));
            QCOMPARE(cameras.row(QStringLiteral("cam3")).obsAddress->text(), listener(7010));
            QCOMPARE(changed.count(), 2);
            QCOMPARE(storedCameraKeys(home),
                     asStored(cameraKeys({{QStringLiteral("cam2"), 5004}, {QStringLiteral("cam3"), 7010}})));

            // The app addresses follow the host and the SRTLA port.
            DockView view(dock);
            retype(view.publicHost, QStringLiteral("stream.example.org"));
            QCOMPARE(cameras.row(QStringLiteral("cam3")).appAddress->text(),
                     QStringLiteral("srtla://stream.example.org:5000/cam3"));
        }
        // In the store: a new dock shows both again.
        TavirelDock dock;
        CameraView cameras(dock);
        QCOMPARE(cameras.rowTitles(),
                 (QStringList{QStringLiteral("Tavirel SRTLA cam2"), QStringLiteral("Tavirel SRTLA cam3")}));
        QCOMPARE(cameras.row(QStringLiteral("cam2")).appAddress->text(),
                 QStringLiteral("srtla://stream.example.org:5000/cam2"));
        QCOMPARE(dock.cameraRoutes(),
                 (QHash<QString, quint16>{{QStringLiteral("cam2"), 5004}, {QStringLiteral("cam3"), 7010}}));
    }

    // The rules' texts are CameraList's (tst_camera_list); here: the dock
    // shows them and keeps nothing.
    void refusedCameraShowsWhyAndKeepsNothing_data()
    {
        QTest::addColumn<QString>("streamId");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("hint");
        QTest::newRow("empty") << QString() << QString() << QStringLiteral("Die Kamera braucht eine Stream-ID.");
        QTest::newRow("the dock's Stream-ID") << QStringLiteral("studio") << QString()
                                             << QStringLiteral("„studio“ ist die Stream-ID der Quelle „Tavirel SRTLA“.");
        QTest::newRow("the SRTLA port") << QStringLiteral("cam2") << QStringLiteral("5000")
                                        << QStringLiteral("Port 5000 ist der SRTLA-Port des Receivers.");
    }

    void refusedCameraShowsWhyAndKeepsNothing()
    {
        QFETCH(QString, streamId);
        QFETCH(QString, port);
        QFETCH(QString, hint);
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("streamId"), QStringLiteral("studio")}}));
        TavirelDock dock;
        CameraView cameras(dock);
        QSignalSpy changed(&dock, &TavirelDock::camerasChanged);
        cameras.group->setChecked(true);
        cameras.streamId->setText(streamId);
        cameras.port->setText(port);
        cameras.add->click();
        QCOMPARE(cameras.hint->text(), hint);
        QVERIFY(cameras.rowTitles().isEmpty());
        QCOMPARE(changed.count(), 0);
        QVERIFY(storedCameraKeys(home).isEmpty());
        // What was typed stays, to be corrected.
        QCOMPARE(cameras.streamId->text(), streamId);
    }

    // Removed: its row, its route and its stored entry go, its source is
    // neither asked for nor touched again.
    void removedCameraLeavesItsSource()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(freeUdpPort())},
                                 {QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("targetPort"), QStringLiteral("5002")},
                                 {QStringLiteral("autoSource"), true}}));
        home.seed(cameraKeys({{QStringLiteral("cam2"), 5004}, {QStringLiteral("cam3"), 5006}}));
        TavirelDock dock;
        DockView view(dock);
        CameraView cameras(dock);
        QSignalSpy changed(&dock, &TavirelDock::camerasChanged);

        view.start->click();
        QCOMPARE(mediaSourceStandIn::ensured, (QList<QPair<QString, QString>>{{mainSource, listener(5002)},
                                                                             {mainSource + QStringLiteral(" cam2"), listener(5004)},
                                                                             {mainSource + QStringLiteral(" cam3"), listener(5006)}}));
        view.stop->click();

        // Collapsed, the group's buttons are disabled, as a user finds them.
        QVERIFY(!cameras.row(QStringLiteral("cam2")).remove->isEnabled());
        cameras.group->setChecked(true);
        cameras.row(QStringLiteral("cam2")).remove->click();
        QCOMPARE(cameras.rowTitles(), QStringList{QStringLiteral("Tavirel SRTLA cam3")});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(dock.cameraRoutes(), (QHash<QString, quint16>{{QStringLiteral("cam3"), 5006}}));
        QCOMPARE(cameras.hint->text(),
                 QStringLiteral("Kamera „cam2“ entfernt. Ihre Quelle „Tavirel SRTLA cam2“ bleibt in OBS, bis du sie löschst."));
        QCOMPARE(storedCameraKeys(home), asStored(cameraKeys({{QStringLiteral("cam3"), 5006}})));
        // Its port is free for the next camera.
        QCOMPARE(cameras.port->placeholderText(), QStringLiteral("5004"));

        mediaSourceStandIn::ensured.clear();
        view.start->click();
        QCOMPARE(mediaSourceStandIn::ensured, (QList<QPair<QString, QString>>{{mainSource, listener(5002)},
                                                                             {mainSource + QStringLiteral(" cam3"), listener(5006)}}));
        view.stop->click();

        cameras.row(QStringLiteral("cam3")).remove->click();
        QVERIFY(cameras.rowTitles().isEmpty());
        QVERIFY(storedCameraKeys(home).isEmpty());
    }

    // The dock's own Stream-ID or port changed onto a camera's: the camera
    // rests, says why, and is back once the clash is gone.
    void cameraClashingWithTheDockRests()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), QString::number(freeUdpPort())},
                                 {QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("autoSource"), true}}));
        home.seed(cameraKeys({{QStringLiteral("cam2"), 5004}}));
        TavirelDock dock;
        DockView view(dock);
        CameraView cameras(dock);
        QSignalSpy changed(&dock, &TavirelDock::camerasChanged);
        const CameraView::Row row = cameras.row(QStringLiteral("cam2"));

        retype(view.targetPort, QStringLiteral("5004"));
        QVERIFY(dock.cameraRoutes().isEmpty());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!row.conflict->isHidden());
        QCOMPARE(row.conflict->text(),
                 QStringLiteral("Außer Betrieb: Port 5004 ist der OBS-Port der Quelle „Tavirel SRTLA“."));
        view.start->click();
        QCOMPARE(mediaSourceStandIn::ensured, (QList<QPair<QString, QString>>{{mainSource, listener(5004)}}));
        view.stop->click();

        retype(view.targetPort, QStringLiteral("5002"));
        QCOMPARE(dock.cameraRoutes(), (QHash<QString, quint16>{{QStringLiteral("cam2"), 5004}}));
        QCOMPARE(changed.count(), 2);
        QVERIFY(row.conflict->isHidden());

        retype(view.streamId, QStringLiteral("cam2"));
        QVERIFY(dock.cameraRoutes().isEmpty());
        QCOMPARE(row.conflict->text(),
                 QStringLiteral("Außer Betrieb: „cam2“ ist die Stream-ID der Quelle „Tavirel SRTLA“."));
        // Kept in the store all along.
        QCOMPARE(storedCameraKeys(home), asStored(cameraKeys({{QStringLiteral("cam2"), 5004}})));
    }

    // The hint on a faulty libsrt: legible in the folded box, as in the
    // open one, and gone again with an empty version.
    void libsrtFaultShowsWhileFolded()
    {
        ScratchHome home;
        home.seed(quietSettings());
        home.seed(cameraKeys({{QStringLiteral("cam2"), 5004}}));
        TavirelDock dock;
        CameraView cameras(dock);
        QVERIFY(cameras.complete());
        QVERIFY(cameras.libsrtFault->isHidden());

        // Shown, as in OBS: each widget is polished then.
        dock.show();
        dock.showLibsrtFault(QStringLiteral("1.5.4"));
        const QString text = QStringLiteral("Diese OBS-Version enthält libsrt 1.5.4: startet ein Handy neu, "
                                            "setzen alle Kameras kurz aus. Ein OBS-Update behebt das.");
        for (const bool open : {false, true, false}) {
            cameras.group->setChecked(open);
            QVERIFY(cameras.libsrtFault->isVisible());
            QVERIFY(cameras.libsrtFault->isEnabled());
            QCOMPARE(cameras.libsrtFault->text(), text);
        }
        dock.showLibsrtFault(QString());
        QVERIFY(cameras.libsrtFault->isHidden());
    }

    // The camera's OBS address carries the passphrase, as the dock's own
    // does, and is masked with it.
    void passphraseReachesTheCamerasAddress()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("password"), QStringLiteral("aaaaaaaaaa&b#c")}}));
        home.seed(cameraKeys({{QStringLiteral("cam2"), 5004}}));
        TavirelDock dock;
        DockView view(dock);
        CameraView cameras(dock);
        const CameraView::Row row = cameras.row(QStringLiteral("cam2"));
        QCOMPARE(row.obsAddress->text(), listener(5004) + QStringLiteral("&passphrase=aaaaaaaaaa%26b%23c"));
        QCOMPARE(row.obsAddress->echoMode(), QLineEdit::Password);
        view.togglePassword->click();
        QCOMPARE(row.obsAddress->echoMode(), QLineEdit::Normal);
        retype(view.password, QString());
        QCOMPARE(row.obsAddress->text(), listener(5004));
    }
};

QTEST_MAIN(TstDockCameras)
#include "tst_dock_cameras.moc"
