// How long one statistics report's signal file writes hold the calling thread
// (OBS's user-interface thread, in the plug-in): on a quiet disk, and while
// other writers keep the same disk busy with large writes and syncs, as a
// recording does. Rows: the dock's hand-over to the writer's thread; what
// that thread then spends on the two files; and the two files replaced with
// QSaveFile on the calling thread, whose commit syncs each file to disk.
// A program to run by hand (scripts/bench signal): its figures depend on the
// disk and on whatever else uses it.
#include "bench_clock.h"
#include "signal_file.h"
#include "signal_file_writer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QStorageInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace bench;

namespace {

struct Options
{
    QString dir;
    int ticks = 40;
    int intervalMs = 250;
    int writers = 4;
    int blockMiB = 32;
};

// Large buffered writes into a file of its own, each followed by fdatasync,
// round and round within a bounded size so that the disk never fills.
class DiskWriter
{
public:
    DiskWriter(const QString &path, int blockMiB) : path(QFile::encodeName(path)), block(size_t(blockMiB) << 20, 'w')
    {
        thread = std::thread([this] { run(); });
    }
    ~DiskWriter()
    {
        stopping = true;
        thread.join();
        ::unlink(path.constData());
    }
    int64_t bytesWritten() const { return written; }
    int64_t longestSyncNs() const { return longestSync; }

private:
    void run()
    {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const off_t wrapAt = off_t(256) << 20;
        off_t offset = 0;
        while (!stopping) {
            if (::pwrite(fd, block.data(), block.size(), offset) != ssize_t(block.size()))
                break;
            const int64_t before = monotonicNs();
            ::fdatasync(fd);
            longestSync = std::max<int64_t>(longestSync, monotonicNs() - before);
            written += int64_t(block.size());
            offset = (offset + off_t(block.size())) % wrapAt;
        }
        ::close(fd);
    }

    const QByteArray path;
    const std::vector<char> block;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> longestSync{0};
    std::thread thread;
};

QByteArray report(int tick)
{
    return signal_file::document(1, 3, 4.5, quint64(tick) * 430, quint64(tick) * 566000,
                                 QDateTime::currentMSecsSinceEpoch());
}

// The form that syncs: QSaveFile into both folders, as a reference.
void publishWithSync(const QByteArray &document)
{
    const QStringList both = signal_file::folders();
    QDir().mkpath(both.at(1));
    QDir().mkpath(both.at(0));
    for (const QString &folder : both) {
        QSaveFile file(QDir(folder).filePath(QString::fromLatin1(signal_file::fileName)));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(document);
            file.commit();
        }
    }
}

struct Form
{
    const char *name;
    std::function<void(const QByteArray &)> publish;
    std::vector<int64_t> blocksNs;
};

double percentileMs(std::vector<int64_t> values, double share)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(share * double(values.size() - 1) + 0.5));
    return double(values[at]) / 1e6;
}

// Each tick runs every form once, spread over the interval, so that all of
// them meet the same disk.
void measure(const char *phase, std::vector<Form> &forms, const Options &options)
{
    const auto gap = std::chrono::milliseconds(options.intervalMs / int(forms.size()));
    for (int tick = 0; tick < options.ticks; ++tick) {
        for (Form &form : forms) {
            const QByteArray document = report(tick);
            const int64_t before = monotonicNs();
            form.publish(document);
            form.blocksNs.push_back(monotonicNs() - before);
            std::this_thread::sleep_for(gap);
        }
    }
    for (Form &form : forms) {
        std::printf("%-11s %-40s %8.3f %8.3f %8.3f %9.3f\n", phase, form.name, percentileMs(form.blocksNs, 0.5),
                    percentileMs(form.blocksNs, 0.9), percentileMs(form.blocksNs, 0.99),
                    percentileMs(form.blocksNs, 1.0));
        form.blocksNs.clear();
    }
}

Options parse(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signal file writes per statistics report, quiet and busy disk"));
    parser.addHelpOption();
    const QCommandLineOption dir(QStringLiteral("dir"), QStringLiteral("scratch folder on the disk to test"),
                                 QStringLiteral("path"), QStringLiteral("signal-bench"));
    const QCommandLineOption ticks(QStringLiteral("ticks"), QStringLiteral("reports per phase"), QStringLiteral("n"),
                                   QStringLiteral("40"));
    const QCommandLineOption interval(QStringLiteral("interval-ms"), QStringLiteral("time between reports"),
                                      QStringLiteral("ms"), QStringLiteral("250"));
    const QCommandLineOption writers(QStringLiteral("writers"), QStringLiteral("busy disk: writer threads"),
                                     QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption block(QStringLiteral("block-mib"), QStringLiteral("busy disk: MiB per write and sync"),
                                   QStringLiteral("n"), QStringLiteral("32"));
    parser.addOptions({dir, ticks, interval, writers, block});
    parser.process(app);
    Options options;
    options.dir = QDir(parser.value(dir)).absolutePath();
    options.ticks = std::max(1, parser.value(ticks).toInt());
    options.intervalMs = std::max(10, parser.value(interval).toInt());
    options.writers = std::max(1, parser.value(writers).toInt());
    options.blockMiB = std::max(1, parser.value(block).toInt());
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("tavirel-signal-bench"));
    const Options options = parse(app);
    if (QDir(options.dir).exists()) {
        std::fprintf(stderr, "%s exists already; name a folder that does not\n", qPrintable(options.dir));
        return 2;
    }
    QDir root(options.dir);
    QDir().mkpath(root.filePath(QStringLiteral("tmp")));
    // Both places of the file inside the scratch folder, on the disk under test.
    qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));

    const QStorageInfo disk(options.dir);
    std::printf("signal file writes per statistics report (both places), on %s (%s, %s)\n",
                qPrintable(options.dir), disk.device().constData(), disk.fileSystemType().constData());
    std::printf("%d reports per phase, %d ms apart; time on the calling thread in ms\n", options.ticks,
                options.intervalMs);
    std::printf("%-11s %-40s %8s %8s %8s %9s\n", "phase", "what", "median", "p90", "p99", "longest");

    SignalFileWriter writer;
    std::vector<Form> forms;
    forms.push_back({"dock's slot: SignalFileWriter::publish",
                     [&](const QByteArray &document) { writer.publish(signal_file::folders(), document); }, {}});
    forms.push_back({"writer's thread: signal_file::publish",
                     [](const QByteArray &document) { signal_file::publish(signal_file::folders(), document); }, {}});
    forms.push_back({"reference: QSaveFile::commit (syncs)", publishWithSync, {}});
    measure("quiet disk", forms, options);
    {
        std::vector<std::unique_ptr<DiskWriter>> writers;
        for (int i = 0; i < options.writers; ++i)
            writers.push_back(std::make_unique<DiskWriter>(root.filePath(QStringLiteral("busy-%1").arg(i)),
                                                           options.blockMiB));
        const auto written = [&] {
            int64_t bytes = 0;
            for (const auto &writer : writers)
                bytes += writer->bytesWritten();
            return bytes;
        };
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the writers fill the disk's queue first
        const int64_t started = monotonicNs();
        const int64_t writtenBefore = written();
        measure("busy disk", forms, options);
        const double seconds = double(monotonicNs() - started) / 1e9;
        const int64_t bytes = written() - writtenBefore;
        int64_t longestSync = 0;
        for (const auto &writer : writers)
            longestSync = std::max(longestSync, writer->longestSyncNs());
        std::printf("busy disk: %d writers of %d MiB blocks with fdatasync, %.0f MB/s in all, longest fdatasync %.0f ms\n",
                    options.writers, options.blockMiB, double(bytes) / 1e6 / seconds, double(longestSync) / 1e6);
    }
    root.removeRecursively();
    return 0;
}
