// The two connection addresses, the linked ports, the clipboard and the
// passphrase's visibility.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

struct TavirelDockTestAccess
{
    static quint16 parsePort(const QLineEdit *field, quint16 fallback)
    {
        return TavirelDock::parsePort(field, fallback);
    }
};

class TstDockAddresses : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }

    void linkedPortFollowsTyping_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("targets");
        QTest::newRow("6000") << QStringLiteral("6000") << QStringList{"8", "62", "602", "6002"};
        QTest::newRow("65533") << QStringLiteral("65533") << QStringList{"8", "67", "657", "6555", "65535"};
        QTest::newRow("65534 is too high") << QStringLiteral("65534")
                                           << QStringList{"8", "67", "657", "6555", "6555"};
        QTest::newRow("not a number") << QStringLiteral("7x") << QStringList{"9", "9"};
    }

    void linkedPortFollowsTyping()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, targets);
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);

        view.listenPort->clear();
        QCOMPARE(view.targetPort->text(), QStringLiteral("5002"));
        for (int i = 0; i < typed.size(); ++i) {
            QTest::keyClick(view.listenPort, typed.at(i).toLatin1());
            QCOMPARE(view.targetPort->text(), targets.at(i));
            QVERIFY(view.obsAddress->text().startsWith(QStringLiteral("srt://127.0.0.1:%1?").arg(targets.at(i))));
            QCOMPARE(view.appAddress->text(),
                     QStringLiteral("srtla://ÖFFENTLICHE-IP-EINTRAGEN:%1/live").arg(typed.left(i + 1)));
            // Saved with every keystroke that moved the target port.
            QCOMPARE(home.stored().value(QStringLiteral("targetPort")).toString(), targets.at(i));
        }
    }

    void clearingTheListenPortKeepsTheTarget()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), QStringLiteral("6000")}}));
        TavirelDock dock;
        DockView view(dock);
        QCOMPARE(view.targetPort->text(), QStringLiteral("6002"));
        view.listenPort->setFocus();
        view.listenPort->selectAll();
        QTest::keyClick(view.listenPort, Qt::Key_Backspace);
        QCOMPARE(view.listenPort->text(), QString());
        QCOMPARE(view.targetPort->text(), QStringLiteral("6002"));
        QCOMPARE(view.appAddress->text(), QStringLiteral("srtla://ÖFFENTLICHE-IP-EINTRAGEN:/live"));
    }

    void linkingCanBeSwitched()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("listenPort"), QStringLiteral("6000")}}));
        TavirelDock dock;
        DockView view(dock);

        view.linkPorts->click();
        QVERIFY(!view.targetPort->isReadOnly());
        QCOMPARE(home.stored().value(QStringLiteral("linkPorts")).toBool(), false);
        retype(view.listenPort, QStringLiteral("7000"));
        QCOMPARE(view.targetPort->text(), QStringLiteral("6002"));
        retype(view.targetPort, QStringLiteral("9000"));
        QCOMPARE(view.obsAddress->text(),
                 QStringLiteral("srt://127.0.0.1:9000?mode=listener&latency=2000000&lossmaxttl=40"));

        view.linkPorts->click();
        QVERIFY(view.targetPort->isReadOnly());
        QCOMPARE(view.targetPort->text(), QStringLiteral("7002"));
        QCOMPARE(home.stored().value(QStringLiteral("targetPort")).toString(), QStringLiteral("7002"));
        QCOMPARE(home.stored().value(QStringLiteral("linkPorts")).toBool(), true);
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listenPort");
        QTest::addColumn<QString>("streamId");
        QTest::addColumn<QString>("targetPort");
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("appAddress");
        QTest::addColumn<QString>("obsAddress");

        const QString obs5002 = QStringLiteral("srt://127.0.0.1:5002?mode=listener&latency=2000000&lossmaxttl=40");
        QTest::newRow("no host") << "" << "5000" << "live" << "5002" << ""
                                 << "srtla://ÖFFENTLICHE-IP-EINTRAGEN:5000/live" << obs5002;
        QTest::newRow("host only blanks") << "   " << "5000" << "live" << "5002" << ""
                                          << "srtla://ÖFFENTLICHE-IP-EINTRAGEN:5000/live" << obs5002;
        QTest::newRow("host with blanks") << "  203.0.113.7 " << "5000" << "live" << "5002" << ""
                                          << "srtla://203.0.113.7:5000/live" << obs5002;
        QTest::newRow("IPv6 in brackets") << "[2001:db8::20]" << "5000" << "live" << "5002" << ""
                                          << "srtla://[2001:db8::20]:5000/live" << obs5002;
        QTest::newRow("IPv6 without brackets") << " 2001:DB8::20 " << "5000" << "live" << "5002" << ""
                                               << "srtla://[2001:DB8::20]:5000/live" << obs5002;
        QTest::newRow("a colon, not IPv6") << "cam.example.org:6000" << "5000" << "live" << "5002" << ""
                                           << "srtla://cam.example.org:6000:5000/live" << obs5002;
        QTest::newRow("values as typed") << "cam.example.org" << "abc" << " my %1 id" << "70000" << ""
                                         << "srtla://cam.example.org:abc/ my %1 id"
                                         << "srt://127.0.0.1:70000?mode=listener&latency=2000000&lossmaxttl=40";
        QTest::newRow("plain passphrase") << "h" << "5000" << "live" << "5002" << "secret1234"
                                          << "srtla://h:5000/live" << obs5002 + "&passphrase=secret1234";
        QTest::newRow("passphrase needing encoding")
            << "h" << "5000" << "live" << "5002" << "a b&c#d+e%f=g?"
            << "srtla://h:5000/live" << obs5002 + "&passphrase=a%20b%26c%23d%2Be%25f%3Dg%3F";
        QTest::newRow("passphrase with blanks around") << "h" << "5000" << "live" << "5002" << " pass "
                                                       << "srtla://h:5000/live" << obs5002 + "&passphrase=%20pass%20";
    }

    void addresses()
    {
        QFETCH(QString, host);
        QFETCH(QString, listenPort);
        QFETCH(QString, streamId);
        QFETCH(QString, targetPort);
        QFETCH(QString, passphrase);
        QFETCH(QString, appAddress);
        QFETCH(QString, obsAddress);
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("linkPorts"), false}}));
        TavirelDock dock;
        DockView view(dock);

        view.publicHost->setText(host);
        view.listenPort->setText(listenPort);
        view.streamId->setText(streamId);
        view.targetPort->setText(targetPort);
        view.password->setText(passphrase);
        QCOMPARE(view.appAddress->text(), appAddress);
        QCOMPARE(view.obsAddress->text(), obsAddress);
        // Masked like the passphrase field, plain when there is none.
        QCOMPARE(view.obsAddress->echoMode(), passphrase.isEmpty() ? QLineEdit::Normal : QLineEdit::Password);
    }

    void passphraseLength_data()
    {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<bool>("warned");
        QTest::newRow("none") << "" << false;
        QTest::newRow("9") << "123456789" << true;
        QTest::newRow("10") << "1234567890" << false;
        QTest::newRow("79") << QString(79, QLatin1Char('a')) << false;
        QTest::newRow("80") << QString(80, QLatin1Char('a')) << true;
        // SRT counts the bytes it is given: UTF-8, after ffmpeg has decoded
        // the address, so an encoded & counts once and an umlaut twice.
        QTest::newRow("9 that encode to 27") << "&#&#&#&#&" << true;
        QTest::newRow("9 with an umlaut, 10 bytes") << "ä12345678" << false;
        QTest::newRow("40 umlauts, 80 bytes") << QString(40, QChar(0xe4)) << true;
        QTest::newRow("39 umlauts and one more, 79 bytes") << QString(39, QChar(0xe4)) + "a" << false;
    }

    void passphraseLength()
    {
        // SRT refuses such a passphrase and the OBS listener never opens: the
        // user is told when the passphrase is entered and at every start.
        QFETCH(QString, passphrase);
        QFETCH(bool, warned);
        const QString warning = QStringLiteral("FEHLER | SRT braucht ein Passwort mit 10 bis 79 Zeichen (Umlaute zählen doppelt)");
        ScratchHome home;
        const quint16 listenPort = freeUdpPort();
        home.seed(quietSettings({{QStringLiteral("linkPorts"), false},
                                 {QStringLiteral("listenPort"), QString::number(listenPort)},
                                 {QStringLiteral("targetPort"), QString::number(freeUdpPort())}}));
        TavirelDock dock;
        DockView view(dock);
        view.password->setText(QStringLiteral("start-value"));

        // Pasted and confirmed: QTest types ASCII only.
        view.password->setFocus();
        view.password->setText(passphrase);
        QTest::keyClick(view.password, Qt::Key_Return);
        QCOMPARE(view.logBox->toPlainText(), warned ? warning : QString());
        // The address is built as ever.
        QCOMPARE(view.obsAddress->text().contains(QStringLiteral("&passphrase=")), !passphrase.isEmpty());

        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QStringList lines = view.logBox->toPlainText().split(QLatin1Char('\n'));
        QVERIFY(lines.takeLast().startsWith(QStringLiteral("START | ")));
        // Once more at the start.
        QCOMPARE(lines, warned ? QStringList({warning, warning}) : QStringList());
    }

    void parsePort_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        QTest::newRow("empty") << "" << 4321;
        QTest::newRow("letters") << "abc" << 4321;
        QTest::newRow("zero") << "0" << 4321;
        QTest::newRow("negative") << "-1" << 4321;
        QTest::newRow("too high") << "65536" << 4321;
        QTest::newRow("far too high") << "99999999999" << 4321;
        QTest::newRow("trailing letters") << "50x" << 4321;
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("highest") << "65535" << 65535;
        QTest::newRow("blanks around") << " 6000 " << 6000;
    }

    void parsePort()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        QLineEdit field(text);
        QCOMPARE(int(TavirelDockTestAccess::parsePort(&field, 4321)), port);
    }

    void passphraseVisibility()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);
        view.password->setText(QStringLiteral("secret1234"));
        const QString fullAddress = view.obsAddress->text();
        QCOMPARE(view.obsAddress->echoMode(), QLineEdit::Password);

        view.togglePassword->click();
        QCOMPARE(view.password->echoMode(), QLineEdit::Normal);
        QCOMPARE(view.obsAddress->echoMode(), QLineEdit::Normal);
        QCOMPARE(view.togglePassword->text(), QStringLiteral("Ausblenden"));
        view.togglePassword->click();
        QCOMPARE(view.password->echoMode(), QLineEdit::Password);
        QCOMPARE(view.obsAddress->echoMode(), QLineEdit::Password);
        QCOMPARE(view.togglePassword->text(), QStringLiteral("Anzeigen"));
        // Masking changes the display only.
        QCOMPARE(view.obsAddress->text(), fullAddress);

        view.password->clear();
        QCOMPARE(view.obsAddress->echoMode(), QLineEdit::Normal);
        view.togglePassword->click();
        QCOMPARE(view.obsAddress->echoMode(), QLineEdit::Normal);
    }

    void copyButtons()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);
        QClipboard *clipboard = QGuiApplication::clipboard();
        // The offscreen platform keeps no clipboard; CTest runs this case
        // once more on an X server.
        clipboard->setText(QStringLiteral("probe"));
        if (clipboard->text() != QStringLiteral("probe"))
            QSKIP("this platform has no clipboard");

        // The address copy button is usable once its group is expanded.
        view.addresses->setChecked(true);

        view.copyAddress->click();
        QCOMPARE(clipboard->text(), QStringLiteral("srtla://ÖFFENTLICHE-IP-EINTRAGEN:5000/live"));
        view.password->setText(QStringLiteral("hidden-pass"));
        view.copyPassword->click();
        QCOMPARE(clipboard->text(), QStringLiteral("hidden-pass"));
        view.password->clear();
        view.copyPassword->click();
        QCOMPARE(clipboard->text(), QString());
    }
};

QTEST_MAIN(TstDockAddresses)
#include "tst_dock_addresses.moc"
