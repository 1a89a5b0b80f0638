// The Linux finder against the build root's real libsrt, which this program
// loads itself, as libobs's libavformat does in OBS: nothing found before,
// exactly the loaded version after, and no load by the finder itself. Each
// case in a process of its own (CMake): a library once loaded may stay.

#include "libsrt_in_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <dlfcn.h>

using namespace tavirel::plugin;

namespace {

// The version in the file name the package installs, libsrt-gnutls.so.1.5.4:
// known without asking the library.
int versionFromFileName(const QString &path)
{
    static const QRegularExpression numbers(QStringLiteral("\\.so\\.(\\d+)\\.(\\d+)\\.(\\d+)$"));
    const QRegularExpressionMatch match = numbers.match(QFileInfo(path).canonicalFilePath());
    if (!match.hasMatch())
        return 0;
    return match.captured(1).toInt() << 16 | match.captured(2).toInt() << 8 | match.captured(3).toInt();
}

bool mappedHere(const QString &path)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains(QFileInfo(path).canonicalFilePath().toUtf8());
}

// As a list, which QCOMPARE prints when it differs.
QList<int> timedFind()
{
    QElapsedTimer timer;
    timer.start();
    const std::vector<int> versions = loadedLibsrtVersions();
    qInfo("looked through the loaded libraries in %.2f ms", double(timer.nsecsElapsed()) / 1e6);
    return QList<int>(versions.begin(), versions.end());
}

} // namespace

class TstLibsrtInProcess : public QObject
{
    Q_OBJECT

private slots:
    void findsTheLoadedLibsrt_data()
    {
        QTest::addColumn<QString>("load");
        // libsrt itself, and libavformat, which brings it as a dependency:
        // its handle finds the same function, which counts once.
        QTest::newRow("libsrt") << QStringLiteral(TAVIREL_TEST_LIBSRT);
        QTest::newRow("libavformat") << QStringLiteral(TAVIREL_TEST_LIBAVFORMAT);
    }

    void findsTheLoadedLibsrt()
    {
        QFETCH(QString, load);
        const QString libsrt = QStringLiteral(TAVIREL_TEST_LIBSRT);
        const int expected = versionFromFileName(libsrt);
        QVERIFY2(expected != 0, qPrintable(libsrt));
        QVERIFY(!mappedHere(libsrt));

        QVERIFY(timedFind().isEmpty());
        QVERIFY2(!mappedHere(libsrt), "the finder loaded libsrt");

        void *handle = dlopen(load.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(handle, dlerror());
        QVERIFY(mappedHere(libsrt));
        QCOMPARE(timedFind(), QList<int>{expected});
        qInfo("found libsrt 0x%06x", expected);
        dlclose(handle);
    }
};

QTEST_GUILESS_MAIN(TstLibsrtInProcess)
#include "tst_libsrt_in_process.moc"
