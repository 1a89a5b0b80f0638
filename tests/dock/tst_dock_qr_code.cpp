// The app's address as a QR code: the window the button "QR-Code" opens is
// grabbed as a user would see it and read back with a real decoder
// (zbarimg), for the kinds of address the dock makes and while it changes.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

const QString windowTitle = QStringLiteral("QR-Code für die IRL-App");
const QString linkPrefix = QStringLiteral("moblin://?");

QWidget *qrCodeWindow()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible() && window->windowTitle() == windowTitle)
            return window;
    }
    return nullptr;
}

// Every code zbarimg finds in a picture of the window, one text each. The
// picture goes to a temporary folder, or stays in TAVIREL_PICTURE_DIR for a
// look.
QStringList decodedCodes(QWidget *window)
{
    QTemporaryDir dir;
    const QString folder = qEnvironmentVariable("TAVIREL_PICTURE_DIR", dir.path());
    const QString picture = folder + QStringLiteral("/qr-code-window.png");
    if (!window->grab().save(picture))
        return {QStringLiteral("(the window's picture could not be saved)")};
    QProcess zbarimg;
    zbarimg.start(qEnvironmentVariable("TAVIREL_ZBARIMG", QStringLiteral("zbarimg")),
                  {QStringLiteral("-q"), QStringLiteral("--raw"), picture});
    if (!zbarimg.waitForFinished(20000) || zbarimg.exitStatus() != QProcess::NormalExit)
        return {QStringLiteral("(zbarimg did not finish: %1)").arg(zbarimg.errorString())};
    QStringList codes = QString::fromUtf8(zbarimg.readAllStandardOutput()).split(QLatin1Char('\n'),
                                                                                 Qt::SkipEmptyParts);
    codes.sort();
    return codes;
}

// The stream URL that Moblin would import from the link, or why none.
QString importedUrl(const QString &link)
{
    if (!link.startsWith(linkPrefix))
        return QStringLiteral("(not a Moblin link: %1)").arg(link);
    const QByteArray blob = QByteArray::fromPercentEncoding(link.mid(linkPrefix.size()).toLatin1());
    const QJsonArray streams = QJsonDocument::fromJson(blob).object().value(QStringLiteral("streams")).toArray();
    if (streams.size() != 1)
        return QStringLiteral("(not one stream: %1)").arg(QString::fromUtf8(blob));
    return streams.at(0).toObject().value(QStringLiteral("url")).toString();
}

bool showsText(QWidget *window, const QString &text)
{
    const auto labels = window->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (label->isVisible() && label->text() == text)
            return true;
    }
    return false;
}

// Both codes of the window read back: one the address field's text, the
// other a Moblin link that imports it; the text below the code is the same.
// The caller checks QTest::currentTestFailed() after it.
void verifyWindowShows(QWidget *window, const QString &address)
{
    const QStringList codes = decodedCodes(window);
    QCOMPARE(codes.size(), 2);
    // Sorted: "moblin" before "srtla".
    QCOMPARE(codes.at(1), address);
    QCOMPARE(importedUrl(codes.at(0)), address);
    QVERIFY2(showsText(window, address), qPrintable(address));
}

} // namespace

class TstDockQrCode : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }
    void cleanup()
    {
        if (QWidget *window = qrCodeWindow())
            window->close();
    }

    void showsTheAddressFieldsText_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4") << QStringLiteral("203.0.113.7") << QStringLiteral("srtla://203.0.113.7:5000/live");
        QTest::newRow("IPv6, brackets added") << QStringLiteral("2001:db8::20")
                                              << QStringLiteral("srtla://[2001:db8::20]:5000/live");
        QTest::newRow("IPv6 typed in brackets") << QStringLiteral("[2001:db8:1::7]")
                                                << QStringLiteral("srtla://[2001:db8:1::7]:5000/live");
        QTest::newRow("host name") << QStringLiteral("irl.example.net")
                                   << QStringLiteral("srtla://irl.example.net:5000/live");
    }

    void showsTheAddressFieldsText()
    {
        QFETCH(QString, host);
        QFETCH(QString, address);
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), host}}));
        TavirelDock dock;
        DockView view(dock);
        QVERIFY(view.complete());
        QCOMPARE(view.appAddress->text(), address);

        dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dock));
        view.addresses->setChecked(true);
        QVERIFY(view.qrCode->isVisible());
        view.qrCode->click();
        QWidget *window = qrCodeWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        verifyWindowShows(window, address);
        if (QTest::currentTestFailed())
            return;
        // For a phone at arm's length from a laptop screen: each code at
        // least 390 pixels wide.
        QList<int> codeWidths;
        const auto labels = window->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            if (!label->pixmap().isNull())
                codeWidths.append(label->pixmap().width());
        }
        QCOMPARE(codeWidths.size(), 2);
        QVERIFY2(*std::min_element(codeWidths.cbegin(), codeWidths.cend()) >= 390,
                 qPrintable(QStringLiteral("%1, %2").arg(codeWidths.at(0)).arg(codeWidths.at(1))));
    }

    // Each change of the address, typed while the window is open, and one
    // made while it was closed, shows at the next look.
    void followsTheAddress()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), QStringLiteral("203.0.113.7")}}));
        TavirelDock dock;
        DockView view(dock);
        QVERIFY(view.complete());
        dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dock));
        view.addresses->setChecked(true);
        view.qrCode->click();
        QWidget *window = qrCodeWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        const struct
        {
            QLineEdit *field;
            QString text;
            QString address;
        } changes[] = {
            {view.publicHost, QStringLiteral("2001:db8::20"), QStringLiteral("srtla://[2001:db8::20]:5000/live")},
            {view.listenPort, QStringLiteral("6000"), QStringLiteral("srtla://[2001:db8::20]:6000/live")},
            {view.streamId, QStringLiteral("cam2"), QStringLiteral("srtla://[2001:db8::20]:6000/cam2")},
            {view.publicHost, QStringLiteral("irl.example.net"), QStringLiteral("srtla://irl.example.net:6000/cam2")},
        };
        for (const auto &change : changes) {
            retype(change.field, change.text);
            QCOMPARE(view.appAddress->text(), change.address);
            verifyWindowShows(window, change.address);
            if (QTest::currentTestFailed())
                return;
        }

        window->close();
        retype(view.publicHost, QStringLiteral("198.51.100.20"));
        view.qrCode->click();
        QCOMPARE(qrCodeWindow(), window);
        verifyWindowShows(window, QStringLiteral("srtla://198.51.100.20:6000/cam2"));
    }
};

QTEST_MAIN(TstDockQrCode)
#include "tst_dock_qr_code.moc"
