// Our reference on the root's real libsrt, loaded here as libavformat loads
// it in OBS. ffmpeg's SRT input starts libsrt on open and cleans it up on
// close; when that cleanup is the last, libsrt stops its collector thread
// (and 1.5.7 waits a second for it first). With our reference held, the
// collector outlives the input's cleanup; without, or for a libsrt that
// stops counting once it runs, the cleanup stops it.

#include "libsrt_hold.h"
#include "libsrt_in_process.h"
#include "libsrt_version.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <dlfcn.h>

using namespace tavirel::plugin;

namespace {

// libsrt names its collector thread.
bool collectorRuns()
{
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("SRT:GC"))
            return true;
    }
    return false;
}

} // namespace

class TstLibsrtHold : public QObject
{
    Q_OBJECT

private slots:
    void theInputsCleanupIsNotTheLast()
    {
        void *handle = dlopen(TAVIREL_TEST_LIBSRT, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(handle, dlerror());
        std::vector<LoadedLibsrt> libraries = loadedLibsrts();
        QCOMPARE(libraries.size(), size_t(1));
        const LoadedLibsrt input = libraries.front();
        QVERIFY(input.startup && input.cleanup);
        const bool counts = !libsrtClosesEverySource(input.version);
        qInfo("libsrt %s, %s", qPrintable(libsrtVersionText(input.version)),
              counts ? "which counts its users" : "which stops counting once it runs");

        QVERIFY(!collectorRuns());
        QCOMPARE(libsrt_hold::take(std::move(libraries)), counts ? 1 : 0);
        QCOMPARE(collectorRuns(), counts);

        // An SRT input opens and closes.
        QVERIFY(input.startup() >= 0);
        QVERIFY(collectorRuns());
        input.cleanup();
        if (counts)
            QVERIFY(collectorRuns());
        else
            QVERIFY(QTest::qWaitFor([] { return !collectorRuns(); }, 5000));

        // libsrt 1.5.7 ends its collector a moment after the last cleanup.
        libsrt_hold::release();
        QVERIFY(QTest::qWaitFor([] { return !collectorRuns(); }, 5000));
        dlclose(handle);
    }
};

QTEST_GUILESS_MAIN(TstLibsrtHold)
#include "tst_libsrt_hold.moc"
