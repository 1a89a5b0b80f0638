// postJson against a real HTTPS service on loopback: every outcome a request
// can have here, what goes over the wire, on which thread the answer comes
// back, and that nothing comes back once the dock is gone or unloading.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "online_requests.h"
#include "tavirel_dock.h"
#include "test_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <memory>

struct TavirelDockTestAccess
{
    static void postJson(TavirelDock &dock, const QString &path, const QJsonObject &body, JsonReplyCallback callback)
    {
        dock.postJson(path, body, std::move(callback));
    }
};

namespace {

struct Answer
{
    QJsonObject reply;
    int httpStatus = -1;
    bool onUserInterfaceThread = false;
    qint64 atMs = 0;
};

// Collects what the callbacks of one or more requests receive.
struct Answers
{
    std::shared_ptr<QList<Answer>> list = std::make_shared<QList<Answer>>();

    JsonReplyCallback callback() const
    {
        return [list = list](const QJsonObject &reply, int httpStatus) {
            list->append({reply, httpStatus, QThread::currentThread() == QCoreApplication::instance()->thread(),
                          QDateTime::currentMSecsSinceEpoch()});
        };
    }
};

QJsonObject errorReply(const QString &message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("message"), message}};
}

QJsonObject notJson(int status)
{
    return errorReply(QStringLiteral("Der Server lieferte keine gültige JSON-Antwort. HTTP %1").arg(status));
}

QJsonObject unreachable(int curlCode)
{
    return errorReply(QStringLiteral("Server nicht erreichbar. WinHTTP-Fehler %1").arg(curlCode));
}

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

const QJsonObject probeBody{{QStringLiteral("action"), QStringLiteral("ip")}};

} // namespace

class TstJsonRequest : public QObject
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

    // All at once: the slow ones (time-outs) run side by side, and each
    // answer must still belong to its own request.
    void everyOutcome()
    {
        struct Case
        {
            const char *name;
            QString base;
            QString path;
            QJsonObject reply;
            int httpStatus;
            int timeOutMs = 0; // when the answer is a time-out: after how long
        };
        const QString trusted = service->baseUrl();
        const QJsonObject invalid = errorReply(QStringLiteral("Ungültige Server-Adresse."));
        const QJsonObject serverObject = object(R"({"ok": false, "error": "kaputt", "n": [1, 2]})");
        const QList<Case> cases{
            {"http address", QStringLiteral("http://127.0.0.1:%1").arg(service->port()), QStringLiteral("/echo/http"),
             invalid, 0},
            {"no address", QString(), QStringLiteral("/echo/none"), invalid, 0},
            {"not an address", QStringLiteral("https://exa mple.invalid"), QStringLiteral("/echo/space"), invalid, 0},
            {"refused port", service->refusedBaseUrl(), QStringLiteral("/echo/refused"), unreachable(7), 0},
            {"untrusted certificate", service->untrustedBaseUrl(), QStringLiteral("/echo/untrusted"), unreachable(60), 0},
            // libcurl's one bound for resolving, connecting and the TLS
            // handshake: both of WinHTTP's 5 s.
            {"no TLS handshake", service->silentBaseUrl(), QStringLiteral("/echo/silent"), unreachable(28), 0, 10000},
            {"no response", trusted, TestService::reply(200, {}, -1), unreachable(28), 0, 8000},
            {"not JSON", trusted, TestService::reply(200, "ok"), notJson(200), 200},
            {"empty object", trusted, TestService::reply(200, "{}"), notJson(200), 200},
            {"array", trusted, TestService::reply(200, "[1, 2]"), notJson(200), 200},
            {"empty body", trusted, TestService::reply(200, {}), notJson(200), 200},
            {"HTML page with 502", trusted, TestService::reply(502, "<html><body>Bad Gateway</body></html>"),
             notJson(502), 502},
            {"JSON object with 500", trusted, TestService::reply(500, QJsonDocument(serverObject).toJson()),
             serverObject, 500},
            {"JSON object with 404, no ok", trusted, TestService::reply(404, R"({"detail": "nicht da"})"),
             object(R"({"detail": "nicht da"})"), 404},
            {"JSON object with 200", trusted, TestService::reply(200, R"({"ok": true, "ip": "203.0.113.7"})"),
             object(R"({"ok": true, "ip": "203.0.113.7"})"), 200},
            // Followed, as WinHTTP does by default, but never away from https.
            {"redirected, the method kept", trusted,
             TestService::redirect(307, trusted + TestService::reply(200, R"({"after": "307"})")),
             object(R"({"after": "307"})"), 200},
            {"redirected to a refused port", trusted,
             TestService::redirect(308, service->refusedBaseUrl() + QStringLiteral("/echo/x")), unreachable(7), 0},
            {"redirected to http", trusted,
             TestService::redirect(302, QStringLiteral("http://127.0.0.1:%1/echo/x").arg(service->port())),
             notJson(302), 302},
            {"body cut short after a whole object", trusted, TestService::shortReply(200, R"({"ok": true})"),
             object(R"({"ok": true})"), 200},
            {"body cut short inside the object", trusted, TestService::shortReply(200, R"({"ok": tr)"),
             notJson(200), 200},
        };

        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        QList<Answers> answers;
        QElapsedTimer clock;
        clock.start();
        const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
        for (const Case &c : cases) {
            service->use(c.base);
            answers.append(Answers());
            TavirelDockTestAccess::postJson(dock, c.path, probeBody, answers.last().callback());
        }
        // postJson only hands the request to the pool.
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));

        auto allAnswered = [&] {
            for (const Answers &a : answers) {
                if (a.list->isEmpty())
                    return false;
            }
            return true;
        };
        QVERIFY(eventually([&] { return allAnswered(); }, 30000));
        QTest::qWait(300);

        for (qsizetype i = 0; i < cases.size(); ++i) {
            const Case &c = cases.at(i);
            const QList<Answer> &got = *answers.at(i).list;
            QVERIFY2(got.size() == 1, c.name);
            const qint64 tookMs = got.first().atMs - startedMs;
            qInfo("%-40s answered after %5lld ms", c.name, tookMs);
            if (c.timeOutMs)
                QVERIFY2(tookMs >= c.timeOutMs - 100 && tookMs < c.timeOutMs + 2500, c.name);
            QVERIFY2(got.first().onUserInterfaceThread, c.name);
            QVERIFY2(got.first().reply == c.reply,
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name),
                                                             QString::fromUtf8(QJsonDocument(got.first().reply).toJson(
                                                                 QJsonDocument::Compact)))));
            QVERIFY2(got.first().httpStatus == c.httpStatus,
                     qPrintable(QStringLiteral("%1: status %2").arg(QLatin1String(c.name)).arg(got.first().httpStatus)));
        }
        // The refused addresses never reached the service.
        QVERIFY(service->requests(QStringLiteral("/echo/http")).isEmpty());
        QVERIFY(service->requests(QStringLiteral("/echo/untrusted")).isEmpty());
    }

    void whatGoesOverTheWire_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("target");
        QTest::newRow("path alone") << "/echo/plain" << "/echo/plain";
        QTest::newRow("path and query") << "/echo/query?x=1&y=two" << "/echo/query?x=1&y=two";
        QTest::newRow("encoded blank in the query") << "/echo/blank?q=a%20b" << "/echo/blank?q=a%20b";
        QTest::newRow("path decoded") << "/echo/%65ncoded" << "/echo/encoded";
        QTest::newRow("non-ASCII path") << "/echo/caf%C3%A9" << "/echo/caf%C3%A9";
    }

    void whatGoesOverTheWire()
    {
        QFETCH(QString, path);
        QFETCH(QString, target);
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        Answers answers;
        service->use(service->baseUrl());
        const QJsonObject body{{QStringLiteral("action"), QStringLiteral("ip")},
                               {QStringLiteral("name"), QStringLiteral("Grüße")},
                               {QStringLiteral("n"), 1}};
        TavirelDockTestAccess::postJson(dock, path, body, answers.callback());
        QVERIFY(eventually([&] { return answers.list->size() == 1; }, 15000));

        // The service echoes the request it saw.
        const QJsonObject echo = answers.list->first().reply;
        QCOMPARE(answers.list->first().httpStatus, 200);
        QCOMPARE(echo.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(echo.value(QStringLiteral("target")).toString(), target);
        QCOMPARE(echo.value(QStringLiteral("body")).toString(), QStringLiteral(R"({"action":"ip","n":1,"name":"Grüße"})"));
        QCOMPARE(header(echo, QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        QCOMPARE(header(echo, QStringLiteral("Accept")), QStringLiteral("application/json"));
        QCOMPARE(header(echo, QStringLiteral("User-Agent")), QStringLiteral(TAVIREL_EXPECTED_USER_AGENT));
        QCOMPARE(header(echo, QStringLiteral("Host")), QStringLiteral("127.0.0.1:%1").arg(service->port()));
        QCOMPARE(header(echo, QStringLiteral("Content-Length")),
                 QString::number(QStringLiteral(R"({"action":"ip","n":1,"name":"Grüße"})").toUtf8().size()));
        QVERIFY(header(echo, QStringLiteral("Expect")).isNull());
    }

    // The system's proxy settings, which on Linux are the environment's.
    void throughTheSystemProxy()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        Answers answers;
        service->use(service->baseUrl());
        const QByteArray proxy = QStringLiteral("http://127.0.0.1:%1").arg(service->proxyPort()).toUtf8();
        qputenv("https_proxy", proxy);
        TavirelDockTestAccess::postJson(dock, QStringLiteral("/echo/proxied"), probeBody, answers.callback());
        QVERIFY(eventually([&] { return answers.list->size() == 1; }, 15000));
        qunsetenv("https_proxy");
        QCOMPARE(answers.list->first().httpStatus, 200);
        QCOMPARE(answers.list->first().reply.value(QStringLiteral("target")).toString(), QStringLiteral("/echo/proxied"));
        bool tunnelled = false;
        for (const QJsonObject &event : service->events()) {
            tunnelled |= event.value(QStringLiteral("event")).toString() == QLatin1String("tunnel")
                         && event.value(QStringLiteral("target")).toString()
                                == QStringLiteral("127.0.0.1:%1").arg(service->port());
        }
        QVERIFY(tunnelled);
    }

    void nothingAfterTheDockIsGone_data()
    {
        QTest::addColumn<bool>("replyAlreadyPosted");
        QTest::newRow("destroyed while the transfer runs") << false;
        QTest::newRow("destroyed with the reply waiting in the queue") << true;
    }

    void nothingAfterTheDockIsGone()
    {
        QFETCH(bool, replyAlreadyPosted);
        ScratchHome home;
        home.seed(quietSettings());
        auto dock = std::make_unique<TavirelDock>();
        Answers answers;
        service->use(service->baseUrl());
        const QString path = replyAlreadyPosted ? TestService::reply(200, R"({"ok": true})")
                                                : TestService::reply(200, R"({"ok": true})", 1500);
        TavirelDockTestAccess::postJson(*dock, path + QStringLiteral("/gone"), probeBody, answers.callback());
        if (replyAlreadyPosted) {
            // The task ends after posting; with no event loop running in
            // between, its reply still waits for this thread.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        } else {
            QVERIFY(eventually([&] { return service->requests(path + QStringLiteral("/gone")).size() == 1; }, 10000));
        }
        dock.reset();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QTest::qWait(500);
        QCOMPARE(service->requests(path + QStringLiteral("/gone")).size(), 1);
        QVERIFY(answers.list->isEmpty());
    }

    // What the module's unload does before its code goes away.
    void unloadEndsRunningRequests()
    {
        ScratchHome home;
        home.seed(quietSettings());
        auto dock = std::make_unique<TavirelDock>();
        Answers answers;
        service->use(service->baseUrl());
        const QString hanging = TestService::reply(200, {}, -1) + QStringLiteral("/unload");
        for (int i = 0; i < 3; ++i)
            TavirelDockTestAccess::postJson(*dock, hanging, probeBody, answers.callback());
        QVERIFY(eventually([&] { return service->requests(hanging).size() == 3; }, 10000));
        // On a loaded machine the first may already have reached its own
        // time-out; at least one is still running.
        QVERIFY(QThreadPool::globalInstance()->activeThreadCount() >= 1);

        dock->shutdown();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tavirel::online::finishRequests());
        // Well before the 8 s the requests would otherwise still wait.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        dock.reset();
        QTest::qWait(300);
        QVERIFY(answers.list->isEmpty());

        // Requests made afterwards are not affected.
        TavirelDock next;
        TavirelDockTestAccess::postJson(next, TestService::reply(200, R"({"ok": true})", 1200), probeBody,
                                        answers.callback());
        QVERIFY(eventually([&] { return answers.list->size() == 1; }, 5000));
        QCOMPARE(answers.list->first().reply, object(R"({"ok": true})"));
    }
};

QTEST_MAIN(TstJsonRequest)
#include "tst_json_request.moc"
