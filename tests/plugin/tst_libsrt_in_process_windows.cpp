// The Windows finder under wine, against a DLL of the test's own that
// exports srt_getversion(): nothing before it is loaded, its version while
// it is, nothing again once it is gone.

#include "libsrt_in_process.h"

#include <QTest>

#include <windows.h>

using namespace tavirel::plugin;

namespace {

QList<int> found()
{
    const std::vector<int> versions = loadedLibsrtVersions();
    return QList<int>(versions.begin(), versions.end());
}

} // namespace

class TstLibsrtInProcessWindows : public QObject
{
    Q_OBJECT

private slots:
    void findsTheLoadedLibsrt()
    {
        QVERIFY(found().isEmpty());
        // Beside this program, in bin/.
        HMODULE library = LoadLibraryW(TEXT(TAVIREL_TEST_LIBSRT));
        QVERIFY2(library, qPrintable(QStringLiteral("LoadLibrary: error %1").arg(GetLastError())));
        QCOMPARE(found(), QList<int>{0x010504});
        QVERIFY(FreeLibrary(library));
        QVERIFY(found().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstLibsrtInProcessWindows)
#include "tst_libsrt_in_process_windows.moc"
