// "IP ermitteln" against the loopback HTTPS service: what each reply does to
// the host field, the stored settings, the addresses, the hint and the log,
// and that the probe stays quiet once the dock is shutting down.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "online_requests.h"
#include "tavirel_dock.h"
#include "test_service.h"

#include <QJsonDocument>
#include <QTest>
#include <QThreadPool>

#include <memory>

namespace {

// Also the key by which ProbeView finds the label, so it must match the dock's text exactly.
const QString initialHint = QStringLiteral("Öffentliche IP kann automatisch ermittelt oder manuell eingetragen werden.");
const QString probingHint = QStringLiteral("Öffentliche IP wird ermittelt …");
const QString oldHost = QStringLiteral("old.example.org");

// The probe's two widgets, found as a user finds them.
struct ProbeView
{
    // Has to run before the first click, while the label still shows its initial text; later
    // `hint` would stay null. The tests check the pointers before using them.
    explicit ProbeView(TavirelDock &dock)
    {
        for (QPushButton *candidate : dock.findChildren<QPushButton *>()) {
            if (candidate->text() == QLatin1String("IP ermitteln"))
                button = candidate;
        }
        for (QLabel *candidate : dock.findChildren<QLabel *>()) {
            if (candidate->text() == initialHint)
                hint = candidate;
        }
    }

    // Both widgets belong to the dock, so the pointers are valid only as long as it lives.
    QPushButton *button = nullptr;
    QLabel *hint = nullptr;
};

} // namespace

// Each test points the dock at an address whose path already holds the wanted reply. The dock adds
// its own path behind it, and the service answers by the part in front.
class TstPublicIp : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestService> service;

private slots:
    void initTestCase()
    {
        service = std::make_unique<TestService>();
        QVERIFY2(service->isReady(), "the loopback HTTPS service did not start");
        prepareThreadPool();
    }

    void cleanupTestCase() { waitForPoolThreadsToEnd(); }

    void init() { mediaSourceStandIn::reset(); }

    void reply_data()
    {
        QTest::addColumn<QString>("base");    // empty: the service, answering status and body
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("address"); // taken into the host field; empty: nothing taken
        QTest::addColumn<QString>("hint");

        auto taken = [](const char *name, int status, const QByteArray &body, const QString &address) {
            QTest::newRow(name) << QString() << status << body << address
                                << QStringLiteral("Öffentliche IP erkannt: %1").arg(address);
        };
        // Rows in which nothing is taken over. The empty address sends reply() into the branch
        // that expects field, settings and log unchanged.
        auto refused = [](const char *name, int status, const QByteArray &body, const QString &hint) {
            QTest::newRow(name) << QString() << status << body << QString() << hint;
        };
        // The general text for a reply that arrived but was of no use; the number in it is the
        // HTTP status.
        const QString failed200 = QStringLiteral("IP-Abfrage fehlgeschlagen (HTTP 200)");

        // Blanks and tabs around the address are cut off before it is shown and stored.
        taken("address with blanks around it", 200, R"({"ok": true, "ip": " \t203.0.113.7  "})",
              QStringLiteral("203.0.113.7"));
        // Unknown keys such as "extra" do no harm. The colons also lead reply() to expect brackets
        // in the app's address.
        taken("IPv6 address, not validated", 200, R"({"ok": true, "ip": "2001:db8::7", "extra": 1})",
              QStringLiteral("2001:db8::7"));
        // The body decides: with "ok" true and an address, even status 500 counts as success.
        taken("status not looked at", 500, R"({"ok": true, "ip": "192.0.2.44"})", QStringLiteral("192.0.2.44"));
        refused("empty ip", 200, R"({"ok": true, "ip": ""})", failed200);
        refused("blank ip", 200, R"({"ok": true, "ip": "   "})", failed200);
        refused("ip not a string", 200, R"({"ok": true, "ip": 203})", failed200);
        // Only the JSON value true counts; the string "true" is refused although a usable address
        // stands beside it.
        refused("ok the string true", 200, R"({"ok": "true", "ip": "203.0.113.7"})", failed200);
        refused("ok missing", 200, R"({"ip": "203.0.113.7"})", failed200);
        // The service's own message replaces the general text, and the address is ignored because
        // "ok" is false.
        refused("refused with a message", 429,
                R"({"ok": false, "message": "Zu viele Anfragen – bitte später erneut.", "ip": "203.0.113.7"})",
                QStringLiteral("Zu viele Anfragen – bitte später erneut."));
        refused("refused without a message", 403, R"({"ok": false})",
                QStringLiteral("IP-Abfrage fehlgeschlagen (HTTP 403)"));
        refused("message not a string", 200, R"({"ok": false, "message": 5})", failed200);
        refused("not JSON", 502, "<html>Bad Gateway</html>",
                QStringLiteral("Der Server lieferte keine gültige JSON-Antwort. HTTP 502"));
        // A base of "refused" makes reply() use the refused port. Status and body are then never
        // sent, and the check of the request at the end is left out.
        QTest::newRow("service unreachable") << QStringLiteral("refused") << 0 << QByteArray() << QString()
                                             << QStringLiteral("Server nicht erreichbar. WinHTTP-Fehler 7");
    }

    void reply()
    {
        QFETCH(QString, base);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, address);
        QFETCH(QString, hint);

        ScratchHome home;
        // A known old host makes both outcomes visible: replaced by the new address, or left as it
        // was.
        home.seed(quietSettings({{QStringLiteral("publicHost"), oldHost}}));
        TavirelDock dock;
        DockView view(dock);
        ProbeView probe(dock);
        QVERIFY(view.complete() && probe.button && probe.hint);
        const QString oldAppAddress = view.appAddress->text();
        const QVariantMap storedBefore = home.stored();
        // Delayed a little, so that the probing state can be seen.
        const QString prefix = TestService::reply(status, body, 300);
        // The complete path becomes "/r/200/300/", the encoded body, then
        // "/api/network_probe.php".
        service->use(base == QLatin1String("refused") ? service->refusedBaseUrl() : service->baseUrl() + prefix);

        // click() runs the slot before it returns, and no event is handled before the next two
        // checks, so they see the probing state for certain.
        probe.button->click();
        QVERIFY(!probe.button->isEnabled());
        QCOMPARE(probe.hint->text(), probingHint);
        // The button is enabled again after success and failure alike, which makes it the sign
        // that the probe is over.
        QVERIFY(eventually([&] { return probe.button->isEnabled(); }, 15000));

        QCOMPARE(probe.hint->text(), hint);
        if (address.isEmpty()) {
            QCOMPARE(view.publicHost->text(), oldHost);
            QCOMPARE(view.appAddress->text(), oldAppAddress);
            QCOMPARE(home.stored(), storedBefore);
            QCOMPARE(view.logBox->toPlainText(), QString());
        } else {
            QCOMPARE(view.publicHost->text(), address);
            // An IPv6 address goes into the app's address in brackets.
            const QString host =
                address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
            QCOMPARE(view.appAddress->text(), QStringLiteral("srtla://%1:5000/live").arg(host));
            QCOMPARE(home.stored().value(QStringLiteral("publicHost")).toString(), address);
            QCOMPARE(view.logBox->toPlainText(), QStringLiteral("NETZWERK | Öffentliche IP: %1").arg(address));
        }
        if (base.isEmpty()) {
            // The prefix contains status, delay and body, which differ from row to row, so
            // requests of earlier rows are not counted.
            const QList<QJsonObject> seen = service->requests(prefix + QStringLiteral("/api/network_probe.php"));
            QCOMPARE(seen.size(), 1);
            QCOMPARE(seen.first().value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
            QCOMPARE(seen.first().value(QStringLiteral("body")).toString(), QStringLiteral(R"({"action":"ip"})"));
        }
    }

    // The second round shows that a finished probe leaves the dock ready for another, and that the
    // new address replaces the first.
    void oneProbeAfterAnother()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);
        ProbeView probe(dock);
        QVERIFY(view.complete() && probe.button && probe.hint);
        for (const char *ip : {"198.51.100.1", "198.51.100.2"}) {
            service->use(service->baseUrl()
                         + TestService::reply(200, QByteArray("{\"ok\": true, \"ip\": \"") + ip + "\"}"));
            probe.button->click();
            QVERIFY(eventually([&] { return probe.button->isEnabled(); }, 15000));
            QCOMPARE(view.publicHost->text(), QLatin1String(ip));
        }
        // One line for each probe, in order: no reply was handled twice and the log was not
        // cleared in between.
        QCOMPARE(view.logBox->toPlainText(),
                 QStringLiteral("NETZWERK | Öffentliche IP: 198.51.100.1\nNETZWERK | Öffentliche IP: 198.51.100.2"));
    }

    void nothingOnceShuttingDown()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), oldHost}}));
        // The ending sets this path apart from those of the other tests, so any request under it
        // would come from this dock.
        const QString prefix = TestService::reply(200, R"({"ok": true, "ip": "203.0.113.9"})") + QStringLiteral("/late");
        service->use(service->baseUrl() + prefix);
        QVariantMap storedBefore;
        {
            TavirelDock dock;
            ProbeView probe(dock);
            QVERIFY(probe.button && probe.hint);
            storedBefore = home.stored();
            dock.shutdown();
            probe.button->click();
            // After the shutdown a click must not even start the probing state, so the button
            // stays enabled and the hint unchanged.
            QVERIFY(probe.button->isEnabled());
            QCOMPARE(probe.hint->text(), initialHint);
            // Runs the event loop for a second, so that a request started by mistake would reach
            // the service and be counted below.
            QTest::qWait(1000);
            QCOMPARE(probe.hint->text(), initialHint);
        }
        QVERIFY(service->requests(prefix).isEmpty());
        // Compared after the dock is destroyed, so anything its destructor might write is covered
        // as well.
        QCOMPARE(home.stored(), storedBefore);
    }

    // The module's unload with a probe under way: shutdown, the running
    // request ended, the dock destroyed; its reply changes nothing.
    void unloadWhileProbing()
    {
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("publicHost"), oldHost}}));
        // The reply would be valid but is never sent, so the probe is certain to be under way at
        // shutdown.
        const QString prefix = TestService::reply(200, R"({"ok": true, "ip": "203.0.113.10"})", -1)
                               + QStringLiteral("/unload");
        service->use(service->baseUrl() + prefix);
        auto dock = std::make_unique<TavirelDock>();
        ProbeView probe(*dock);
        QVERIFY(probe.button);
        const QVariantMap storedBefore = home.stored();
        probe.button->click();
        // The shutdown has to wait for this, or it could come before the request had left.
        QVERIFY(eventually([&] { return service->requests(prefix).size() == 1; }, 10000));

        dock->shutdown();
        QVERIFY(tavirel::online::finishRequests());
        // The pointers in `probe` are invalid from here on, so only the stored settings are looked
        // at.
        dock.reset();
        // Gives anything still queued for this thread the chance to run before the settings are
        // compared.
        QTest::qWait(300);
        QCOMPARE(home.stored(), storedBefore);
    }
};

QTEST_MAIN(TstPublicIp)
#include "tst_public_ip.moc"
