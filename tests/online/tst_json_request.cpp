// postJson against a real HTTPS service on loopback: what goes over the wire,
// the system proxy, and that nothing comes back once the dock is gone or
// unloading. Every outcome a request can have: tst_transport_outcomes.cpp.

#include "dock_answers.h"
#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "online_requests.h"
#include "tavirel_dock.h"
#include "test_service.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <memory>

namespace {

// Text that is not a JSON object gives an empty object, so a comparison with a real reply would
// then fail.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

const QJsonObject probeBody{{QStringLiteral("action"), QStringLiteral("ip")}};

} // namespace

// All tests share one service, whose list of requests keeps growing. Tests that count requests
// therefore use paths of their own, such as those ending in "/gone" and "/unload".
class TstJsonRequest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestService> service;

private slots:
    void initTestCase()
    {
        service = std::make_unique<TestService>();
        // A failure in initTestCase() makes Qt Test skip the test functions, so they can rely on a
        // running service.
        QVERIFY2(service->isReady(), "the loopback HTTPS service did not start");
        prepareThreadPool();
    }

    void cleanupTestCase() { waitForPoolThreadsToEnd(); }

    void init() { mediaSourceStandIn::reset(); }

    // `path` is what the caller passes and `target` what the service must see. The needless escape
    // %65 arrives as "e", while the blank in the query and the UTF-8 bytes of "é" stay encoded.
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
        // Declared before the dock and so destroyed after it: the dock never outlives its scratch
        // home.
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
        // QJsonObject keeps its keys sorted, so "n" comes before "name" although the body above
        // lists them the other way round.
        QCOMPARE(echo.value(QStringLiteral("body")).toString(), QStringLiteral(R"({"action":"ip","n":1,"name":"Grüße"})"));
        QCOMPARE(header(echo, QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        QCOMPARE(header(echo, QStringLiteral("Accept")), QStringLiteral("application/json"));
        QCOMPARE(header(echo, QStringLiteral("User-Agent")), QStringLiteral(TAVIREL_EXPECTED_USER_AGENT));
        QCOMPARE(header(echo, QStringLiteral("Host")), QStringLiteral("127.0.0.1:%1").arg(service->port()));
        // The length counts UTF-8 bytes, not characters: "ü" and "ß" take two each, which makes 38
        // bytes for 36 characters.
        QCOMPARE(header(echo, QStringLiteral("Content-Length")),
                 QString::number(QStringLiteral(R"({"action":"ip","n":1,"name":"Grüße"})").toUtf8().size()));
        // Null means that the header was not sent at all; one sent without a value would give an
        // empty string that is not null.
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
        // Taken back before the comparisons: a failing one leaves the function at once, and later
        // tests would then go through the proxy.
        qunsetenv("https_proxy");
        QCOMPARE(answers.list->first().httpStatus, 200);
        QCOMPARE(answers.list->first().reply.value(QStringLiteral("target")).toString(), QStringLiteral("/echo/proxied"));
        // A correct reply alone would also come over a direct connection. Only the tunnel report,
        // which names the service's own host and port, shows that the proxy was used.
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
        // The two rows meet the dock's end at different moments: without a delay the reply is
        // finished before the dock goes, with 1500 ms the transfer is still under way.
        const QString path = replyAlreadyPosted ? TestService::reply(200, R"({"ok": true})")
                                                : TestService::reply(200, R"({"ok": true})", 1500);
        TavirelDockTestAccess::postJson(*dock, path + QStringLiteral("/gone"), probeBody, answers.callback());
        if (replyAlreadyPosted) {
            // The task ends after posting; with no event loop running in
            // between, its reply still waits for this thread.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        } else {
            // Once the service has reported the request, the transfer is certain to have begun.
            QVERIFY(eventually([&] { return service->requests(path + QStringLiteral("/gone")).size() == 1; }, 10000));
        }
        dock.reset();
        // First the task has to end, then the event loop runs for a while. A reply still queued
        // would be delivered in that time, so the empty list below does mean that it was dropped.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QTest::qWait(500);
        // Still exactly one: the request was not repeated after the dock had gone.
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
        // A delay of -1 is never answered, so these requests can end only by being cancelled or by
        // their own time-out.
        const QString hanging = TestService::reply(200, {}, -1) + QStringLiteral("/unload");
        for (int i = 0; i < 3; ++i)
            TavirelDockTestAccess::postJson(*dock, hanging, probeBody, answers.callback());
        // Waits until all three have reached the service, so that the shutdown meets transfers and
        // not tasks yet to start.
        QVERIFY(eventually([&] { return service->requests(hanging).size() == 3; }, 10000));
        // On a loaded machine the first may already have reached its own
        // time-out; at least one is still running.
        QVERIFY(QThreadPool::globalInstance()->activeThreadCount() >= 1);

        // The order is that of an unload: the dock shuts down, the requests are ended, and only
        // then is the dock destroyed.
        dock->shutdown();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tavirel::online::finishRequests());
        // Well before the 8 s the requests would otherwise still wait.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // No pool thread may still be running a task, as it could be executing code that an unload
        // is about to remove.
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        dock.reset();
        QTest::qWait(300);
        QVERIFY(answers.list->isEmpty());

        // Requests made afterwards are not affected.
        TavirelDock next;
        // The delay keeps this request open for 1.2 s, long enough for a cancellation left over
        // from the unload to hit it. The list was empty until now, so the single answer is this
        // one.
        TavirelDockTestAccess::postJson(next, TestService::reply(200, R"({"ok": true})", 1200), probeBody,
                                        answers.callback());
        QVERIFY(eventually([&] { return answers.list->size() == 1; }, 5000));
        QCOMPARE(answers.list->first().reply, object(R"({"ok": true})"));
    }
};

// The dock is made of widgets, so the test needs the full application object that QTEST_MAIN sets
// up.
QTEST_MAIN(TstJsonRequest)
#include "tst_json_request.moc"
