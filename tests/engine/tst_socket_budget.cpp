#include "platform/socket_tuning.h"
#include "platform_differences.h"

#include <QTest>

#include <sys/resource.h>

// The first budget read in a process raises the soft descriptor limit as
// far as the hard one allows, to 8192 at most; later reads leave it alone.
// One test function: the first read is the process's.
class TestSocketBudget : public QObject
{
    Q_OBJECT

private slots:
    void raisesTheDescriptorLimitOnce()
    {
        rlimit limit{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024)
            QSKIP("a hard descriptor limit below a desktop session's soft one");
        const rlim_t expected = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(8192, limit.rlim_max);

        {
            const DescriptorLimit desktop(1024);
            QVERIFY(desktop.applied());
            QCOMPARE(socket_tuning::socketBudget(), int(expected / 4));
            QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
            QCOMPARE(limit.rlim_cur, expected);
        }
        const DescriptorLimit lowered(1024);
        QCOMPARE(socket_tuning::socketBudget(), 256);
    }
};

QTEST_GUILESS_MAIN(TestSocketBudget)
#include "tst_socket_budget.moc"
