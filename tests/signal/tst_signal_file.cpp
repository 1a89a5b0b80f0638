// The statistics signal file, written by a real dock from its own engine's
// reports into a scratch temporary and data folder, and its writer on its own.

#include "dock_test_support.h"
#include "signal_file.h"
#include "signal_file_writer.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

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

// What a folder holds besides the signal file: a write must leave nothing of
// its own there.
QStringList othersIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeOne(QString::fromLatin1(signal_file::fileName));
    return names;
}

// Scratch temporary and data folders on top of a scratch home.
// Both folders inside a scratch folder, for as long as this lives. The
// variables are put back at the end: the next scratch folder is made in the
// temporary folder, which must not be the one just removed.
class ScratchFolders
{
public:
    ScratchFolders()
    {
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
        QDir().mkpath(root.filePath(QStringLiteral("tmp")));
    }
    ~ScratchFolders()
    {
        restore("TMPDIR", temporaryBefore);
        restore("XDG_DATA_HOME", dataBefore);
    }
    QString temporary() const { return signal_file::folders().at(0); }
    QString appData() const { return signal_file::folders().at(1); }

private:
    static void restore(const char *name, const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    static std::optional<QByteArray> variable(const char *name)
    {
        return qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    }

    const std::optional<QByteArray> temporaryBefore = variable("TMPDIR");
    const std::optional<QByteArray> dataBefore = variable("XDG_DATA_HOME");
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
        // The report that counted the packets can carry the very millisecond
        // of the click: the stop's document is the one with nothing live.
        const double stopClicked = double(QDateTime::currentMSecsSinceEpoch());
        DockView(dock).stop->click();
        QVERIFY(QTest::qWaitFor([&] {
            const QJsonObject written = readDocument(folders.temporary());
            return written.value("timestamp_ms").toDouble() >= stopClicked
                   && written.value("bitrate_mbps").toDouble(-1) == 0.0
                   && readDocument(folders.appData()) == written;
        }, 5000));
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
        QCOMPARE(othersIn(folders.temporary()), QStringList());
        QCOMPARE(othersIn(folders.appData()), QStringList());
    }

    // A place that cannot take the file does not keep the other from getting
    // it, and says nothing: no log line, no status. A plain file where the
    // folder should be refuses the new file; a folder under the file's name
    // refuses the replace, and the new file must not be left beside it.
    void oneFolderFailingLeavesTheOther_data()
    {
        QTest::addColumn<int>("blocked");
        QTest::addColumn<bool>("folderAsFileName");
        QTest::newRow("temporary folder is a file") << 0 << false;
        QTest::newRow("data folder is a file") << 1 << false;
        QTest::newRow("folder under the file's name, temporary folder") << 0 << true;
        QTest::newRow("folder under the file's name, data folder") << 1 << true;
    }
    void oneFolderFailingLeavesTheOther()
    {
        QFETCH(int, blocked);
        QFETCH(bool, folderAsFileName);
        ScratchFolders folders;
        ScratchHome settings;
        settings.seed(quietSettings());
        const QStringList both = signal_file::folders();
        const QString blocker = folderAsFileName ? QDir(both.at(blocked)).filePath(signal_file::fileName)
                                                 : both.at(blocked);
        if (folderAsFileName) {
            QVERIFY(QDir().mkpath(blocker));
        } else {
            QDir().mkpath(QFileInfo(blocker).path());
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        TavirelDock dock;
        const QString statusBefore = DockView(dock).status->text();
        QSignalSpy logLines(&dock, &TavirelDock::logLineAdded);
        QVERIFY(QMetaObject::invokeMethod(&dock, "updateStatistics", Q_ARG(int, 2), Q_ARG(int, 5),
                                          Q_ARG(double, 2.5), Q_ARG(qulonglong, 12),
                                          Q_ARG(qulonglong, 1ull << 53)));
        const QString written = both.at(1 - blocked);
        QVERIFY(QTest::qWaitFor([&] { return readDocument(written).value("groups").toInt() == 2; }, 5000));
        const QJsonObject document = readDocument(written);
        QCOMPARE(document.value("paths").toInt(), 5);
        QCOMPARE(document.value("bitrate_mbps").toDouble(), 2.5);
        QCOMPARE(document.value("bytes_total").toDouble(), double(1ull << 53));
        // Both copies are written by one task, in order: once one is there the
        // blocked one has had its try.
        QTest::qWait(100);
        QCOMPARE(QFileInfo(blocker).isDir(), folderAsFileName);
        QCOMPARE(QFileInfo(blocker).isFile(), !folderAsFileName);
        if (folderAsFileName)
            QCOMPARE(othersIn(both.at(blocked)), QStringList());
        QCOMPARE(othersIn(written), QStringList());
        QCOMPARE(logLines.count(), 0);
        QCOMPARE(DockView(dock).logBox->toPlainText(), QString());
        QCOMPARE(DockView(dock).status->text(), statusBefore);
    }

    // A reader that opens and reads the file over and over while it is
    // written hundreds of times sees one whole document or another, never
    // an empty or cut one; nothing is left beside the file.
    void readersSeeWholeDocumentsOnly()
    {
        ScratchFolders folders;
        const QString folder = folders.temporary();
        QVERIFY(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath(signal_file::fileName);
        // Lengths that differ by far, so that a cut shows.
        const QByteArray shortDocument = signal_file::document(0, 0, 0, 0, 0, 1);
        const QByteArray longDocument =
            signal_file::document(123456, 654321, 98765.4321, 18446744073709551615ull, 18446744073709551615ull,
                                  1700000000123);
        signal_file::write(folder, shortDocument);

        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> strange{0};
        QByteArray firstStrange;
        std::thread reader([&] {
            while (!done) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray text = file.readAll();
                ++reads;
                if (text != shortDocument && text != longDocument && strange++ == 0)
                    firstStrange = text;
            }
        });
        for (int i = 0; i < 600; ++i)
            signal_file::write(folder, i % 2 ? shortDocument : longDocument);
        done = true;
        reader.join();
        QVERIFY(reads > 0);
        QVERIFY2(strange == 0, firstStrange.constData());
        QCOMPARE(readFile(path), shortDocument);
        QCOMPARE(othersIn(folder), QStringList());
    }

    // Reports handed over faster than the disk takes them, in bursts that
    // meet the writer at every stage of a write: after each burst the file
    // comes to hold its last report, byte for byte, in both places; and the
    // writer's end (as at the plug-in's unload) writes what is still waiting.
    void theLastReportIsTheOneThatStays()
    {
        ScratchFolders folders;
        const QStringList both = signal_file::folders();
        const auto holdsInBoth = [&](const QByteArray &document) {
            for (const QString &folder : both)
                if (readFile(QDir(folder).filePath(signal_file::fileName)) != document)
                    return false;
            return true;
        };
        const auto report = [](int i) {
            return signal_file::document(i % 3, i % 7, i / 8.0, quint64(i) * 1000, quint64(i) * 1316000,
                                         1700000000000 + i);
        };
        int handedOver = 0;
        {
            SignalFileWriter writer;
            for (int burst = 0; burst < 20; ++burst) {
                for (int i = 0; i < 30; ++i) {
                    writer.publish(both, report(++handedOver));
                    std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 50));
                }
                QVERIFY2(QTest::qWaitFor([&] { return holdsInBoth(report(handedOver)); }, 5000),
                         qPrintable(QStringLiteral("burst %1").arg(burst)));
            }
            writer.publish(both, report(++handedOver));
        }
        QVERIFY(holdsInBoth(report(handedOver)));
        for (const QString &folder : both)
            QCOMPARE(othersIn(folder), QStringList());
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
