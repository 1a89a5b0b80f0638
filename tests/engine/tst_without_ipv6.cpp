// A system with IPv6 switched off: the engine runs on IPv4 as it did before
// it knew IPv6, and says so once per start. The program moves itself into a
// network namespace of its own first, loopback up and IPv6 off, so nothing
// of the machine's own network changes.

#include "engine_harness.h"

#include <QCoreApplication>
#include <QTest>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

const QString noIpv6Line = QStringLiteral("START | Kein IPv6 auf diesem System: SRTLA nur über IPv4");
// Why the namespace could not be made; empty once the program is inside it.
QString noNamespace;

bool writeSetting(const char *path, const char *value)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto size = ssize_t(std::strlen(value));
    const bool written = ::write(fd, value, size_t(size)) == size;
    ::close(fd);
    return written;
}

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Before any thread starts: a namespace is the calling thread's alone.
void enterNamespaceWithoutIpv6()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        noNamespace = QStringLiteral("no network namespace of our own: %1").arg(qt_error_string(errno));
        return;
    }
    for (const char *setting : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                "/proc/sys/net/ipv6/conf/default/disable_ipv6",
                                "/proc/sys/net/ipv6/conf/lo/disable_ipv6"}) {
        if (!writeSetting(setting, "1")) {
            noNamespace = QStringLiteral("IPv6 not switched off: %1").arg(QString::fromLatin1(setting));
            return;
        }
    }
    if (!bringLoopbackUp())
        noNamespace = QStringLiteral("loopback not up: %1").arg(qt_error_string(errno));
}

} // namespace

class TestWithoutIpv6 : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!noNamespace.isEmpty())
            QSKIP(qPrintable(noNamespace));
    }

    void runsOnIpv4AndSaysSoOncePerStart()
    {
        EngineHarness h;
        QVERIFY(h.start());
        QCOMPARE(h.logs(), QStringList({QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2")
                                            .arg(h.port)
                                            .arg(h.listener.port()),
                                        noIpv6Line}));

        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        QCOMPARE(h.logsStartingWith("REG3 | Weg 127.0.0.").size(), 2);
        QVERIFY(h.openGroupSocket(*sender, 1, srtData(1)) != 0);

        // Started again, it says so again, once.
        QVERIFY(h.start());
        QCOMPARE(h.logs().count(noIpv6Line), 2);
        QCOMPARE(h.logs().last(), noIpv6Line);
    }
};

int main(int argc, char *argv[])
{
    enterNamespaceWithoutIpv6();
    QCoreApplication app(argc, argv);
    TestWithoutIpv6 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_without_ipv6.moc"
