// The statistics page's judgement of a request head, without sockets: one
// table of heads, good and bad, with the status each gets (0: wait for more).
#include "http_request_head.h"

#include <QTest>

using stats::PageRequest;

namespace {

constexpr quint16 pagePort = 8181;

QByteArray get(const QByteArray &target, const QByteArray &fields = "Host: 127.0.0.1:8181\r\n")
{
    return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
}

QByteArray manyFields(int count, int valueSize = 10)
{
    QByteArray fields = "Host: localhost\r\n";
    for (int i = 1; i < count; ++i)
        fields += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(valueSize, 'v') + "\r\n";
    return fields;
}

} // namespace

class TstHttpRequestHead : public QObject
{
    Q_OBJECT

private slots:
    void judgement_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("headOnly");

        // Served.
        QTest::newRow("GET, as NOALBS sends it") << get("/stats", "Host: 127.0.0.1:8181\r\nAccept: */*\r\n") << 200 << false;
        QTest::newRow("HEAD") << QByteArray("HEAD /stats HTTP/1.1\r\nHost: localhost:8181\r\n\r\n") << 200 << true;
        QTest::newRow("query string ignored") << get("/stats?publisher=live&x=%20") << 200 << false;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /stats HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") << 200 << false;
        QTest::newRow("Host without port, any case") << get("/stats", "HOST: LocalHost\r\n") << 200 << false;
        QTest::newRow("Host with blanks around") << get("/stats", "Host: \t127.0.0.1:8181 \r\n") << 200 << false;
        QTest::newRow("a body and pipelined junk after the head")
            << get("/stats") + "GET /other HTTP/1.1\r\n\x01\x02junk" << 200 << false;
        QTest::newRow("64 fields") << get("/stats", manyFields(64)) << 200 << false;
        QTest::newRow("the overlay") << get("/overlay") << 200 << false;
        QTest::newRow("the overlay with its query") << get("/overlay?id=cam1&low=2500") << 200 << false;
        QTest::newRow("HEAD of the overlay") << QByteArray("HEAD /overlay HTTP/1.1\r\nHost: localhost\r\n\r\n") << 200
                                             << true;

        // Not yet whole.
        QTest::newRow("nothing") << QByteArray() << 0 << false;
        QTest::newRow("truncated request line") << QByteArray("GET /sta") << 0 << false;
        QTest::newRow("truncated at the CR") << QByteArray("GET /stats HTTP/1.1\r") << 0 << false;
        QTest::newRow("truncated in the fields") << QByteArray("GET /stats HTTP/1.1\r\nHost: local") << 0 << false;
        QTest::newRow("no empty line yet") << QByteArray("GET /stats HTTP/1.1\r\nHost: localhost\r\n") << 0 << false;
        QTest::newRow("long line still within its limit") << QByteArray(stats::maxRequestLineBytes, 'G') << 0 << false;

        // Where it goes, who asks.
        QTest::newRow("other path") << get("/") << 404 << false;
        QTest::newRow("path with a tail") << get("/stats/x") << 404 << false;
        QTest::newRow("overlay with a tail") << get("/overlay/x") << 404 << false;
        QTest::newRow("overlay with a file name") << get("/overlay.html") << 404 << false;
        QTest::newRow("overlay in another case") << get("/Overlay") << 404 << false;
        QTest::newRow("POST to the overlay") << QByteArray("POST /overlay HTTP/1.1\r\nHost: localhost\r\n\r\n") << 405
                                             << false;
        QTest::newRow("the overlay after rebinding") << get("/overlay", "Host: attacker.example\r\n") << 421 << false;
        QTest::newRow("the overlay on another port") << get("/overlay", "Host: localhost:8182\r\n") << 421 << false;
        QTest::newRow("HEAD of another path") << QByteArray("HEAD /x HTTP/1.1\r\nHost: localhost\r\n\r\n") << 404 << true;
        QTest::newRow("POST") << QByteArray("POST /stats HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n") << 405 << false;
        QTest::newRow("OPTIONS, a CORS preflight") << QByteArray("OPTIONS /stats HTTP/1.1\r\nHost: localhost\r\n\r\n") << 405 << false;
        QTest::newRow("method in lower case") << QByteArray("get /stats HTTP/1.1\r\nHost: localhost\r\n\r\n") << 405 << false;
        QTest::newRow("rebinding: another name") << get("/stats", "Host: attacker.example:8181\r\n") << 421 << false;
        QTest::newRow("rebinding: a name ending in localhost") << get("/stats", "Host: evil.localhost\r\n") << 421 << false;
        QTest::newRow("another port") << get("/stats", "Host: 127.0.0.1:8182\r\n") << 421 << false;
        QTest::newRow("empty port") << get("/stats", "Host: 127.0.0.1:\r\n") << 421 << false;
        QTest::newRow("another loopback address") << get("/stats", "Host: 127.0.0.2\r\n") << 421 << false;
        QTest::newRow("missing Host") << get("/stats", "Accept: */*\r\n") << 400 << false;
        QTest::newRow("empty Host") << get("/stats", "Host:\r\n") << 400 << false;
        QTest::newRow("two Hosts") << get("/stats", "Host: localhost\r\nHost: attacker.example\r\n") << 400 << false;

        // Malformed.
        QTest::newRow("bare LF after the request line") << QByteArray("GET /stats HTTP/1.1\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("bare LF ends the head") << QByteArray("GET /stats HTTP/1.1\r\nHost: localhost\n\n") << 400 << false;
        QTest::newRow("CR alone inside a field") << get("/stats", "Host: localhost\rX: y\r\n") << 400 << false;
        QTest::newRow("CR alone, head not finished") << QByteArray("GET /stats\rHTTP/1.1") << 400 << false;
        QTest::newRow("empty request line") << QByteArray("\r\nGET /stats HTTP/1.1\r\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("two blanks") << QByteArray("GET  /stats HTTP/1.1\r\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("no version") << QByteArray("GET /stats\r\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("not HTTP") << QByteArray("GET /stats FTP/1.1\r\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /stats HTTP/2.0\r\nHost: localhost\r\n\r\n") << 505 << false;
        QTest::newRow("absolute form") << get("http://127.0.0.1:8181/stats") << 400 << false;
        QTest::newRow("control byte in the target") << get(QByteArray("/st\x01" "ats", 7)) << 400 << false;
        QTest::newRow("method not a token") << QByteArray("G(T /stats HTTP/1.1\r\nHost: localhost\r\n\r\n") << 400 << false;
        QTest::newRow("blank before the colon") << get("/stats", "Host : localhost\r\n") << 400 << false;
        QTest::newRow("folded field") << get("/stats", "Host: localhost\r\n X: folded\r\n") << 400 << false;
        QTest::newRow("field without colon") << get("/stats", "Host: localhost\r\nJunk\r\n") << 400 << false;
        QTest::newRow("NUL in a value") << get("/stats", QByteArray("Host: localhost\r\nX: a\0b\r\n", 26)) << 400 << false;
        QTest::newRow("binary junk") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 13) << 400 << false;

        // Too big, judged before it is all in.
        QTest::newRow("request line over the limit, unfinished")
            << "GET /" + QByteArray(stats::maxRequestLineBytes, 'a') << 414 << false;
        QTest::newRow("request line over the limit, finished")
            << get("/stats?" + QByteArray(stats::maxRequestLineBytes, 'a')) << 414 << false;
        QTest::newRow("too many fields") << get("/stats", manyFields(65)) << 431 << false;
        QTest::newRow("fields over the head limit, finished") << get("/stats", manyFields(40, 300)) << 431 << false;
        QTest::newRow("endless field")
            << "GET /stats HTTP/1.1\r\nHost: localhost\r\nX: " + QByteArray(stats::maxRequestHeadBytes, 'x') << 431 << false;
        QTest::newRow("endless fields, never an empty line")
            << QByteArray("GET /stats HTTP/1.1\r\n") + manyFields(60, 200).left(stats::maxRequestHeadBytes + 1)
            << 431 << false;
    }

    void judgement()
    {
        QFETCH(QByteArray, received);
        QFETCH(int, status);
        QFETCH(bool, headOnly);

        const PageRequest request = stats::judgeRequest(received, pagePort);
        QCOMPARE(request.state, status == 0 ? PageRequest::State::Incomplete : PageRequest::State::Answer);
        QCOMPARE(request.status, status);
        QCOMPARE(request.headOnly, headOnly);
        // What is served is named only with a 200.
        const auto expected = !received.contains(" /overlay") ? stats::PageResource::Statistics
                                                               : stats::PageResource::Overlay;
        QCOMPARE(request.resource, status == 200 ? expected : stats::PageResource::None);
    }

    // A client's bytes come in pieces: the judgement of a whole head is the
    // same whatever pieces it came in, and every shorter piece waits.
    void judgementDoesNotDependOnPieces()
    {
        const QByteArray head = get("/stats?a=b", "Host: localhost:8181\r\nUser-Agent: t\r\n");
        for (qsizetype cut = 0; cut < head.size(); ++cut)
            QCOMPARE(stats::judgeRequest(QByteArrayView(head).first(cut), pagePort).state,
                     PageRequest::State::Incomplete);
        QCOMPARE(stats::judgeRequest(head, pagePort).status, 200);
    }

    // Anything longer than the head's limit is judged, never left waiting:
    // the page never needs to keep more.
    void nothingOverTheLimitWaits_data()
    {
        QTest::addColumn<QByteArray>("filler");
        QTest::newRow("one long line") << QByteArray("x");
        QTest::newRow("many short fields") << QByteArray("X: y\r\n");
        QTest::newRow("fields after the request line") << QByteArray("GET /stats HTTP/1.1\r\nA: b\r\n");
    }

    void nothingOverTheLimitWaits()
    {
        QFETCH(QByteArray, filler);
        QByteArray received = filler;
        while (received.size() <= stats::maxRequestHeadBytes)
            received += filler.endsWith("\r\n") ? QByteArray("X: y\r\n") : filler;
        QCOMPARE(stats::judgeRequest(received.left(stats::maxRequestHeadBytes + 1), pagePort).state,
                 PageRequest::State::Answer);
    }
};

QTEST_APPLESS_MAIN(TstHttpRequestHead)
#include "tst_http_request_head.moc"
