// The statistics signal file, written by a real dock from its own engine's
// reports into a scratch temporary and data folder.

#include "dock_test_support.h"
#include "signal_file.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject readDocument(const QString &folder)
{
    return QJsonDocument::fromJson(readFile(QDir(folder).filePath(signal_file::fileName))).object();
}

double timestampIn(const QString &folder)
{
    return readDocument(folder).value(QStringLiteral("timestamp_ms")).toDouble();
}

// Scratch temporary and data folders on top of a scratch home.
class ScratchFolders
{
public:
    ScratchFolders()
    {
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
        QDir().mkpath(root.filePath(QStringLiteral("tmp")));
    }
    QString temporary() const { return signal_file::folders().at(0); }
    QString appData() const { return signal_file::folders().at(1); }

private:
    ScratchHome home;
    QTemporaryDir root;
};

void startDock(TavirelDock &dock, quint16 port)
{
    DockView view(dock);
    retype(view.listenPort, QString::number(port));
    view.start->click();
    QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
}

} // namespace

class TstSignalFile : public QObject
{
    Q_OBJECT

private slots:
    void bothCopiesFollowTheRunningReceiver()
    {
        ScratchFolders folders;
        ScratchHome settings;
        settings.seed(quietSettings({{QStringLiteral("autoSource"), false}}));
        TavirelDock dock;
        const quint16 port = freeUdpPort();
        startDock(dock, port);

        QVERIFY(QTest::qWaitFor([&] { return timestampIn(folders.temporary()) > 0 && timestampIn(folders.appData()) > 0; }, 2500));
        const QByteArray text = readFile(QDir(folders.temporary()).filePath(signal_file::fileName));
        static const QRegularExpression shape(QStringLiteral(
            R"(^\{"bitrate_mbps":0,"bytes_total":0,"groups":0,"packets":0,"paths":0,"product":"tavirel-srtla",)"
            R"("source":"Tavirel SRTLA","timestamp_ms":\d{13}\}$)"));
        QVERIFY2(shape.match(QString::fromUtf8(text)).hasMatch(), text.constData());
        QCOMPARE(readFile(QDir(folders.appData()).filePath(signal_file::fileName)), text);

        // Rewritten every second, and a removed folder comes back.
        const double first = timestampIn(folders.temporary());
        QVERIFY(QDir(folders.temporary()).removeRecursively());
        QVERIFY(QTest::qWaitFor([&] { return timestampIn(folders.temporary()) > first; }, 2500));
        QVERIFY(timestampIn(folders.appData()) > first);

        // Traffic raises the totals; the stop writes them once more with nothing live.
        UdpPeer stranger;
        for (int i = 0; i < 3; ++i)
            stranger.sendTo(QByteArray(100, 'x'), port);
        QVERIFY(QTest::qWaitFor([&] { return readDocument(folders.appData()).value("packets").toDouble() == 3; }, 2500));
        DockView(dock).stop->click();
        const QJsonObject stopped = readDocument(folders.temporary());
        QCOMPARE(stopped.value("groups").toInt(-1), 0);
        QCOMPARE(stopped.value("paths").toInt(-1), 0);
        QCOMPARE(stopped.value("bitrate_mbps").toDouble(-1), 0.0);
        QCOMPARE(stopped.value("packets").toDouble(), 3.0);
        QCOMPARE(stopped.value("bytes_total").toDouble(), 300.0);
        QCOMPARE(readDocument(folders.appData()), stopped);
        const double stoppedAt = stopped.value("timestamp_ms").toDouble();
        QTest::qWait(1300);
        QCOMPARE(timestampIn(folders.temporary()), stoppedAt);
    }

    // A place that cannot take the file (here: a plain file where the folder
    // should be) does not keep the other from getting it.
    void oneFolderFailingLeavesTheOther_data()
    {
        QTest::addColumn<int>("blocked");
        QTest::newRow("temporary folder blocked") << 0;
        QTest::newRow("data folder blocked") << 1;
    }
    void oneFolderFailingLeavesTheOther()
    {
        QFETCH(int, blocked);
        ScratchFolders folders;
        ScratchHome settings;
        settings.seed(quietSettings());
        const QStringList both = signal_file::folders();
        QDir().mkpath(QFileInfo(both.at(blocked)).path());
        QFile blocker(both.at(blocked));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        TavirelDock dock;
        QVERIFY(QMetaObject::invokeMethod(&dock, "updateStatistics", Q_ARG(int, 2), Q_ARG(int, 5),
                                          Q_ARG(double, 2.5), Q_ARG(qulonglong, 12),
                                          Q_ARG(qulonglong, 1ull << 53)));
        const QJsonObject written = readDocument(both.at(1 - blocked));
        QCOMPARE(written.value("groups").toInt(), 2);
        QCOMPARE(written.value("paths").toInt(), 5);
        QCOMPARE(written.value("bitrate_mbps").toDouble(), 2.5);
        QCOMPARE(written.value("bytes_total").toDouble(), double(1ull << 53));
        QVERIFY(QFileInfo(both.at(blocked)).isFile());
    }

    void largeTotalsBecomeTheNearestDouble()
    {
        const QByteArray text = signal_file::document(1, 2, 0.125, (1ull << 53) + 1, 18446744073709551615ull, 1);
        QVERIFY2(text.contains("\"packets\":9007199254740992,"), text.constData());
        QVERIFY2(text.contains("\"bytes_total\":18446744073709552000,"), text.constData());
        QVERIFY(text.contains("\"groups\":1,") && text.contains("\"paths\":2,"));
        QVERIFY(!text.endsWith('\n'));
    }
};

QTEST_MAIN(TstSignalFile)
#include "tst_signal_file.moc"
