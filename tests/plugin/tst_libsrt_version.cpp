// Which libsrt versions break several SRT sources in one OBS, and which of
// the loaded ones the user is told of.

#include "libsrt_version.h"

#include <QTest>

using namespace tavirel::plugin;

Q_DECLARE_METATYPE(std::vector<int>)

class TstLibsrtVersion : public QObject
{
    Q_OBJECT

private slots:
    void versionTable_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("closesEverySource");
        // Debian 13, OBS 31.1.0: srt_startup() not counted once the
        // garbage collector runs.
        QTest::newRow("1.5.4") << 0x010504 << QStringLiteral("1.5.4") << true;
        // Counted its users still, whatever else it lacked.
        QTest::newRow("1.5.3") << 0x010503 << QStringLiteral("1.5.3") << false;
        // The count mended.
        QTest::newRow("1.5.5") << 0x010505 << QStringLiteral("1.5.5") << false;
        // Debian testing.
        QTest::newRow("1.5.7") << 0x010507 << QStringLiteral("1.5.7") << false;
        QTest::newRow("1.4.4") << 0x010404 << QStringLiteral("1.4.4") << false;
        QTest::newRow("two-digit parts") << 0x020a11 << QStringLiteral("2.10.17") << false;
    }

    void versionTable()
    {
        QFETCH(int, version);
        QFETCH(QString, text);
        QFETCH(bool, closesEverySource);
        QCOMPARE(libsrtVersionText(version), text);
        QCOMPARE(libsrtClosesEverySource(version), closesEverySource);
    }

    void versionToReport_data()
    {
        QTest::addColumn<std::vector<int>>("loaded");
        QTest::addColumn<int>("reported");
        QTest::newRow("none") << std::vector<int>{} << 0;
        QTest::newRow("a sound one") << std::vector<int>{0x010507} << 0x010507;
        QTest::newRow("a faulty one") << std::vector<int>{0x010504} << 0x010504;
        QTest::newRow("the faulty one of two") << std::vector<int>{0x010507, 0x010504} << 0x010504;
        QTest::newRow("the first of two sound ones") << std::vector<int>{0x010505, 0x010507} << 0x010505;
    }

    void versionToReport()
    {
        QFETCH(std::vector<int>, loaded);
        QFETCH(int, reported);
        QCOMPARE(libsrtVersionToReport(loaded), reported);
    }
};

QTEST_GUILESS_MAIN(TstLibsrtVersion)
#include "tst_libsrt_version.moc"
