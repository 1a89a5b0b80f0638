// Every outcome a request of the dock can have, against a real HTTPS service
// on loopback: one table, run through both transports. This program is built
// twice: with the libcurl transport (a CTest test), and with the WinHTTP
// transport running under wine (TAVIREL_WINHTTP_UNDER_WINE, run by
// scripts/check-windows-build). Each row names the error code of each
// transport; the texts are the same.

#include "dock_answers.h"
#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"
#include "test_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

#ifdef TAVIREL_WINHTTP_UNDER_WINE
// WinHTTP runs only under wine here: where a row differs on Windows, the
// row says so.
constexpr bool winHttp = true;
// Wine's WinHTTP checks a certificate's DNS names only, never its IP
// addresses (Windows checks both): under wine the service goes by name.
const QString serviceHost = QStringLiteral("localhost");
#else
constexpr bool winHttp = false;
const QString serviceHost = QStringLiteral("127.0.0.1");
#endif

// A row's value for the transport under test: libcurl's, or WinHTTP's as
// Windows gives it, and as wine gives it where that differs. Error codes are
// libcurl's CURLcode or WinHTTP's ERROR_WINHTTP_*.
int perTransport(int curl, int windows, int wine = 0)
{
#ifdef TAVIREL_WINHTTP_UNDER_WINE
    Q_UNUSED(curl)
    return wine ? wine : windows;
#else
    Q_UNUSED(windows)
    Q_UNUSED(wine)
    return curl;
#endif
}

QJsonObject errorReply(const QString &message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("message"), message}};
}

QJsonObject notJson(int status)
{
    return errorReply(QStringLiteral("Der Server lieferte keine gültige JSON-Antwort. HTTP %1").arg(status));
}

QJsonObject unreachable(int transportCode)
{
    return errorReply(QStringLiteral("Server nicht erreichbar. WinHTTP-Fehler %1").arg(transportCode));
}

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

const QJsonObject probeBody{{QStringLiteral("action"), QStringLiteral("ip")}};

// The most a reply body may hold; the service's own replies are tiny.
constexpr int bodyCap = 1024 * 1024;

} // namespace

class TstTransportOutcomes : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestService> service;

private slots:
    void initTestCase()
    {
        service = std::make_unique<TestService>(serviceHost);
        QVERIFY2(service->isReady(), "the loopback HTTPS service did not start");
        prepareThreadPool();
        if (winHttp) {
            // The first request starts the transport under wine; the timed
            // rows below must not count that.
            ScratchHome home;
            home.seed(quietSettings());
            TavirelDock dock;
            Answers answers;
            service->use(service->baseUrl());
            TavirelDockTestAccess::postJson(dock, QStringLiteral("/echo/start"), probeBody, answers.callback());
            QVERIFY(eventually([&] { return answers.list->size() == 1; }, 120000));
            QCOMPARE(answers.list->first().httpStatus, 200);
        }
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
            {"http address", QStringLiteral("http://%1:%2").arg(serviceHost).arg(service->port()), QStringLiteral("/echo/http"),
             invalid, 0},
            {"no address", QString(), QStringLiteral("/echo/none"), invalid, 0},
            {"not an address", QStringLiteral("https://exa mple.invalid"), QStringLiteral("/echo/space"), invalid, 0},
            {"refused port", service->refusedBaseUrl(), QStringLiteral("/echo/refused"), unreachable(perTransport(7, 12029)), 0},
            {"untrusted certificate", service->untrustedBaseUrl(), QStringLiteral("/echo/untrusted"),
             // Windows: ERROR_WINHTTP_SECURE_FAILURE for an authority it does
             // not trust; wine fails the handshake itself instead
             // (ERROR_WINHTTP_SECURE_CHANNEL_ERROR).
             unreachable(perTransport(60, 12175, 12157)), 0},
            // libcurl's one bound for resolving, connecting and the TLS
            // handshake: both of WinHTTP's 5 s. Windows waits for the
            // handshake and the response with the 8 s receive time-out and
            // reports ERROR_WINHTTP_TIMEOUT. Wine keeps to none of the
            // time-outs set on the session: it gives up after 21 s, with
            // ERROR_WINHTTP_SECURE_CHANNEL_ERROR for the handshake and the
            // socket's own WSAETIMEDOUT for the response.
            {"no TLS handshake", service->silentBaseUrl(), QStringLiteral("/echo/silent"),
             unreachable(perTransport(28, 12002, 12157)), 0, perTransport(10000, 8000, 21000)},
            {"no response", trusted, TestService::reply(200, {}, -1), unreachable(perTransport(28, 12002, 10060)), 0,
             perTransport(8000, 8000, 21000)},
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
            // Wine's WinHTTP follows 301, 302, 303 and 307 but not 308, and
            // hands the 308 over; Windows follows it.
            {"redirected to a refused port", trusted,
             TestService::redirect(308, service->refusedBaseUrl() + QStringLiteral("/echo/x")),
             winHttp ? notJson(308) : unreachable(perTransport(7, 12029)), perTransport(0, 0, 308)},
            // Not followed. Wine fails the request with
            // ERROR_WINHTTP_REDIRECT_FAILED, which Windows documents for a
            // redirection that changes the scheme; libcurl hands the 302 over.
            {"redirected to http", trusted,
             TestService::redirect(302, QStringLiteral("http://%1:%2/echo/x").arg(serviceHost).arg(service->port())),
             winHttp ? unreachable(12156) : notJson(302), perTransport(302, 0)},
            {"body cut short after a whole object", trusted, TestService::shortReply(200, R"({"ok": true})"),
             object(R"({"ok": true})"), 200},
            {"body cut short inside the object", trusted, TestService::shortReply(200, R"({"ok": tr)"),
             notJson(200), 200},
            // Whole JSON both, with blanks behind the object: past the cap
            // the body is refused, not cut, or its start would still parse.
            {"body exactly at the cap", trusted, TestService::sizedReply(200, R"({"ok": true})", bodyCap),
             object(R"({"ok": true})"), 200},
            {"body one byte over the cap", trusted, TestService::sizedReply(200, R"({"ok": true})", bodyCap + 1),
             notJson(200), 200},
            {"body far over the cap", trusted, TestService::sizedReply(500, R"({"ok": true})", 64 * bodyCap),
             notJson(500), 500},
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
            qInfo("%-40s answered after %5lld ms: HTTP %d %s", c.name, tookMs, got.first().httpStatus,
                  QJsonDocument(got.first().reply).toJson(QJsonDocument::Compact).constData());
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
};

QTEST_MAIN(TstTransportOutcomes)
#include "tst_transport_outcomes.moc"
