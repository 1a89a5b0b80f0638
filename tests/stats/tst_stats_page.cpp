// The statistics page against real curl: what it answers, that it reads the
// document anew for every request, a port that is taken, closing, and that
// it listens on loopback only.
#include "stats_page.h"
#include "test_network.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// Twice curl's own five-second limit, so a stuck request ends with curl's exit code and not with
// this wait running out.
constexpr int waitMs = 10000;

// The defaults mean that no answer came: curl's own exit codes are never negative, and a status of
// 0 means no head was found.
struct Reply
{
    int exitCode = -1;
    int status = 0;
    QList<QByteArray> fields;
    QByteArray body;

    // Compares without regard to case and returns the first match. The colon is part of the
    // comparison, so "Content" doesn't match "Content-Type:". An absent field and one without a
    // value both give an empty array.
    QByteArray field(const QByteArray &name) const
    {
        for (const QByteArray &line : fields) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }
};

// curl with the event loop running, so that the page in this thread answers.
Reply curl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("curl"),
                  QStringList{QStringLiteral("-sS"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                              QStringLiteral("5")}
                      + arguments);
    Reply reply;
    // QTest::qWaitFor keeps processing events. Blocking in QProcess::waitForFinished instead would
    // stop the page from answering, and curl would run into its time limit.
    if (!process.waitForStarted(waitMs)
        || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs))
        return reply;
    // Taken before the head is looked for, so that a refused connection, which leaves no output,
    // still reports its exit code.
    reply.exitCode = process.exitCode();
    const QByteArray out = process.readAllStandardOutput();
    // With -i curl writes head and body into one stream. The first empty line divides them, and
    // later ones belong to the body.
    const qsizetype headEnd = out.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    reply.fields = out.left(headEnd).split('\n');
    for (QByteArray &line : reply.fields)
        line = line.trimmed();
    // Taking the status line out leaves only header fields in the list. "HTTP/1.1 404 Not Found"
    // gives 404; a line without a second word gives 0.
    const QList<QByteArray> statusLine = reply.fields.takeFirst().split(' ');
    reply.status = statusLine.value(1).toInt();
    reply.body = out.mid(headEnd + 4);
    return reply;
}

QString pageUrl(quint16 port, const QString &host = QStringLiteral("127.0.0.1"),
                const QString &rest = QStringLiteral("/stats"))
{
    // The target is put in last, so a percent sequence in it is not mistaken for a placeholder.
    return QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(rest);
}

} // namespace

class TstStatsPage : public QObject
{
    Q_OBJECT

private slots:
    // The column "document" tells whether the body must hold the figures or the overlay. It is
    // separate from the status because HEAD succeeds with 200 and still has no body.
    void answers_data()
    {
        QTest::addColumn<QStringList>("curlArguments");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("document");

        const QString loopback = QStringLiteral("127.0.0.1");
        const QString stats = QStringLiteral("/stats");
        QTest::newRow("GET") << QStringList() << loopback << stats << 200 << true;
        QTest::newRow("GET by the name localhost") << QStringList() << QStringLiteral("localhost") << stats << 200 << true;
        QTest::newRow("GET with a query") << QStringList() << loopback << QStringLiteral("/stats?publisher=live") << 200
                                          << true;
        QTest::newRow("HTTP/1.0") << QStringList{QStringLiteral("--http1.0")} << loopback << stats << 200 << true;
        QTest::newRow("HEAD") << QStringList{QStringLiteral("-I")} << loopback << stats << 200 << false;
        QTest::newRow("POST") << QStringList{QStringLiteral("-d"), QStringLiteral("x=1")} << loopback << stats << 405
                              << false;
        QTest::newRow("DELETE") << QStringList{QStringLiteral("-X"), QStringLiteral("DELETE")} << loopback << stats
                                << 405 << false;
        QTest::newRow("another path") << QStringList() << loopback << QStringLiteral("/") << 404 << false;
        // curl still connects to loopback here; only the header names another host. The 421
        // therefore depends on the Host field, not on where the connection came from.
        QTest::newRow("a browser page after DNS rebinding")
            << QStringList{QStringLiteral("-H"), QStringLiteral("Host: attacker.example"), QStringLiteral("-H"),
                           QStringLiteral("Origin: http://attacker.example")}
            << loopback << stats << 421 << false;
        // A header name with nothing after the colon makes curl leave that header out altogether.
        QTest::newRow("no Host") << QStringList{QStringLiteral("-H"), QStringLiteral("Host:")} << loopback << stats
                                 << 400 << false;

        // The overlay, under the same rules.
        const QString overlay = QStringLiteral("/overlay");
        QTest::newRow("overlay") << QStringList() << loopback << overlay << 200 << true;
        QTest::newRow("overlay by the name localhost, with its query")
            << QStringList() << QStringLiteral("localhost") << QStringLiteral("/overlay?id=cam1&low=2500") << 200 << true;
        QTest::newRow("HEAD of the overlay") << QStringList{QStringLiteral("-I")} << loopback << overlay << 200 << false;
        QTest::newRow("POST to the overlay") << QStringList{QStringLiteral("-d"), QStringLiteral("x=1")} << loopback
                                             << overlay << 405 << false;
        QTest::newRow("the overlay after DNS rebinding")
            << QStringList{QStringLiteral("-H"), QStringLiteral("Host: attacker.example")} << loopback << overlay << 421
            << false;
        // The path has to match as a whole: a query after /overlay is accepted, a further path
        // segment is not.
        QTest::newRow("below the overlay") << QStringList() << loopback << QStringLiteral("/overlay/x") << 404 << false;
    }

    void answers()
    {
        QFETCH(QStringList, curlArguments);
        QFETCH(QString, host);
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(bool, document);

        // Declared before the page, whose callback refers to it, so it outlives the page.
        const QByteArray figures = R"({"publishers":{"live":{"bitrate":5000}},"status":"ok"})";
        stats::StatsPage page([&] { return figures; }, [] { return QStringLiteral("live"); });
        const quint16 port = freeTcpPort();
        QVERIFY(page.open(port));

        const Reply reply = curl(curlArguments << pageUrl(port, host, target));
        // Holds for the refusals too: without --fail, curl exits with 0 on any complete HTTP
        // answer, whatever its status.
        QCOMPARE(reply.exitCode, 0);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.field("Connection"), QByteArray("close"));
        // A page of another origin may not read it: no CORS permission.
        for (const QByteArray &field : reply.fields)
            QVERIFY2(!field.toLower().startsWith("access-control-"), field.constData());
        // A prefix is enough because the target may carry a query. /overlay/x matches as well, but
        // its 404 keeps it out of the checks for 200.
        const bool overlay = target.startsWith(QStringLiteral("/overlay"));
        if (status == 200 && !overlay) {
            QCOMPARE(reply.field("Content-Type"), QByteArray("application/json"));
            // Checked for HEAD as well: the length must be the 54 bytes GET would send, although
            // no body follows.
            QCOMPARE(reply.field("Content-Length").toInt(), figures.size());
        }
        if (status == 200 && overlay) {
            QCOMPARE(reply.field("Content-Type"), QByteArray("text/html; charset=utf-8"));
            // The browser itself keeps the page to its own origin.
            QVERIFY(reply.field("Content-Security-Policy").startsWith("default-src 'none';"));
            // The default policy forbids every source, so without this exception a script in the
            // overlay could not fetch from the page's own origin.
            QVERIFY(reply.field("Content-Security-Policy").contains("connect-src 'self'"));
            QVERIFY(reply.field("Content-Length").toInt() > 1000);
        }
        if (status == 405)
            QCOMPARE(reply.field("Allow"), QByteArray("GET, HEAD"));
        // The overlay is asked about first, since its rows set "document" too. What remains, HEAD
        // and the refusals, must carry neither figures nor HTML.
        if (document && overlay)
            QVERIFY(reply.body.contains("<meta name=\"tavirel-feed-key\" content=\"live\">"));
        else if (document)
            QCOMPARE(reply.body, figures);
        else
            QVERIFY(!reply.body.contains("publishers") && !reply.body.contains("<html"));
    }

    // NOALBS polls once a second: every poll gets the figures of that moment.
    void everyRequestReadsTheDocument()
    {
        // Counts the calls of the callback and serves as the body too, so a stored answer would
        // show up as a second "1".
        int reads = 0;
        stats::StatsPage page([&] { return QByteArray::number(++reads); }, [] { return QString(); });
        const quint16 port = freeTcpPort();
        QVERIFY(page.open(port));
        QCOMPARE(curl({pageUrl(port)}).body, QByteArray("1"));
        QCOMPARE(curl({pageUrl(port)}).body, QByteArray("2"));
        // Refusals never build it.
        QCOMPARE(curl({pageUrl(port, QStringLiteral("127.0.0.1"), QStringLiteral("/x"))}).status, 404);
        QCOMPARE(reads, 2);
    }

    // The overlay names the dock's Stream-ID as it stands at each request,
    // escaped: it is the user's text inside an attribute. And it is whole:
    // nothing in it points to another place.
    void overlayNamesTheFeedKey()
    {
        // Captured by reference: changing it below changes what the open page gets from its
        // callback at the next request.
        QString key = QStringLiteral("live");
        stats::StatsPage page([] { return QByteArray("{}"); }, [&] { return key; });
        const quint16 port = freeTcpPort();
        QVERIFY(page.open(port));
        const QString url = pageUrl(port, QStringLiteral("127.0.0.1"), QStringLiteral("/overlay"));
        QVERIFY(curl({url}).body.contains("content=\"live\""));
        // Holds a quote, both angle brackets and an ampersand. Left as it is, the quote would end
        // the attribute and the rest would become markup.
        key = QStringLiteral("a\"><script>x</script>&");
        const QByteArray body = curl({url}).body;
        QVERIFY(body.contains("content=\"a&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;\""));
        QVERIFY(!body.contains("<script>x"));
        // Each entry is a way for HTML or CSS to name an outside resource; finding one in the body
        // fails the test and prints which.
        for (const char *elsewhere : {"http:", "https:", "src=", "href=", "url(", "@import", "@font-face"})
            QVERIFY2(!body.contains(elsewhere), elsewhere);
    }

    void takenPortIsReported()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        stats::StatsPage page([] { return QByteArray("{}"); }, [] { return QString(); });
        // Connected before open(), because the message is emitted during that call and would
        // otherwise be missed.
        QSignalSpy log(&page, &stats::StatsPage::logMessage);

        QVERIFY(!page.open(holder.serverPort()));
        QVERIFY(!page.isOpen());
        QCOMPARE(log.size(), 1);
        const QString line = log.first().first().toString();
        // Only the beginning and the end are compared; the reason between them is left open.
        QVERIFY2(line.startsWith(QStringLiteral("FEHLER | Statistikseite, TCP-Port %1: ").arg(holder.serverPort())),
                 qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral(" (Receiver läuft ohne Statistikseite)")), qPrintable(line));

        // Another port still works.
        const quint16 port = freeTcpPort();
        // The same object is used again, so a failed open() must leave nothing behind that blocks
        // the next one. The log count below shows that success adds no line.
        QVERIFY(page.open(port));
        QCOMPARE(curl({pageUrl(port)}).status, 200);
        QCOMPARE(log.size(), 1);
    }

    void closeFreesThePort()
    {
        stats::StatsPage page([] { return QByteArray("{}"); }, [] { return QString(); });
        const quint16 port = freeTcpPort();
        QVERIFY(page.open(port));
        // A client in the middle of its head when the page closes.
        QTcpSocket halfway;
        halfway.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(halfway.waitForConnected(waitMs));
        // The empty line that would end the head is missing, so the page is still waiting for the
        // rest of this request.
        halfway.write("GET /stats HTTP/1.1\r\n");
        // Runs the event loop so that the page can accept the client and read its half head. The
        // connection alone proves neither, as the system completes it before the server accepts.
        QTest::qWait(50);

        page.close();
        QVERIFY(!page.isOpen());
        // close() has to end connections already accepted, not just stop listening; otherwise this
        // client would stay connected until the wait runs out.
        QVERIFY(QTest::qWaitFor([&] { return halfway.state() == QAbstractSocket::UnconnectedState; }, waitMs));
        QCOMPARE(curl({pageUrl(port)}).exitCode, 7); // could not connect
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, port));
    }

    void listensOnLoopbackOnly()
    {
        stats::StatsPage page([] { return QByteArray("{}"); }, [] { return QString(); });
        const quint16 port = freeTcpPort();
        QVERIFY(page.open(port));
        QHostAddress outside;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            // IPv4 only, as pageUrl() adds no brackets, which an IPv6 address in a URL would need.
            // With several matches the last one is used.
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                outside = address;
        }
        if (outside.isNull())
            QSKIP("this machine has no IPv4 address besides loopback");
        // The page is open at this moment, so a failed connection is down to the address and not
        // to a closed port.
        QCOMPARE(curl({pageUrl(port, outside.toString())}).exitCode, 7);
    }
};

// Sets up a QCoreApplication, whose event loop the sockets and QProcess need, without requiring a
// display.
QTEST_GUILESS_MAIN(TstStatsPage)
#include "tst_stats_page.moc"
