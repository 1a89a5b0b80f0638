/*
 * Runs the HTTPS test service as a child process and reads its reports, one JSON object per line
 * on its standard output. The "ready" report is kept apart, because ports and the CA file are
 * looked up in it; all others collect in a list that only grows. The static functions build paths
 * that tell the service how to answer, so a test sets up a reply by choosing its address. QProcess
 * takes in new output while the event loop runs, so tests poll the reports through eventually().
 */
#include "test_service.h"

#include <QTest>
#include <QThreadPool>

#include <QJsonArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QThread>

TestService::TestService(const QString &host) : host(host)
{
    const QString certificates = qEnvironmentVariable("TAVIREL_TEST_CERTIFICATE_DIR", dir.path());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TAVIREL_PYTHON),
                  {QStringLiteral(TAVIREL_TEST_SERVICE), QStringLiteral("--dir"), certificates,
                   QStringLiteral("--lifetime"), QStringLiteral("300")});
    // Certificates first, then the listeners: a few seconds at most.
    while (ready.isEmpty() && process.waitForReadyRead(20000)) {
        // events() stores the ready report itself, which ends the outer loop. A failed start or 20
        // s of silence ends it too, and isReady() is then false.
        for (const QJsonObject &event : events()) {
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("ready"))
                ready = event;
        }
    }
}

TestService::~TestService()
{
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Takes in whole lines only; the start of an unfinished one stays in `pending`. The result covers
// the time since the service started, not since the last call.
QList<QJsonObject> TestService::events()
{
    pending += process.readAllStandardOutput();
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
        const QJsonObject event = QJsonDocument::fromJson(pending.left(end)).object();
        pending.remove(0, end + 1);
        if (event.value(QStringLiteral("event")).toString() != QLatin1String("ready"))
            seen.append(event);
        else if (ready.isEmpty())
            ready = event;
    }
    return seen;
}

QList<QJsonObject> TestService::requests(const QString &targetPrefix)
{
    QList<QJsonObject> found;
    for (const QJsonObject &event : events()) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("request")
            && event.value(QStringLiteral("target")).toString().startsWith(targetPrefix))
            found.append(event);
    }
    return found;
}

namespace {

// The URL-safe alphabet has no slash, so a body stays a single path segment: "ok" becomes "b2s".
// An empty body needs the "-", as its segment would otherwise be empty.
QString encoded(const QByteArray &body)
{
    if (body.isEmpty())
        return QStringLiteral("-");
    return QString::fromLatin1(body.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// The delay comes before the body: reply(200, "ok", 300) gives "/r/200/300/b2s".
QString TestService::reply(int status, const QByteArray &body, int delayMs)
{
    return QStringLiteral("/r/%1/%2/%3").arg(status).arg(delayMs).arg(encoded(body));
}

QString TestService::shortReply(int status, const QByteArray &body)
{
    return QStringLiteral("/short/%1/%2").arg(status).arg(encoded(body));
}

QString TestService::sizedReply(int status, const QByteArray &body, int size)
{
    return QStringLiteral("/sized/%1/%2/%3").arg(status).arg(size).arg(encoded(body));
}

QString TestService::redirect(int status, const QString &address)
{
    return QStringLiteral("/redirect/%1/%2").arg(status).arg(encoded(address.toUtf8()));
}

// Changes the environment of the whole test process and holds until the next call, so it has to
// come before the request it is meant for.
void TestService::use(const QString &baseAddress) const
{
    qputenv("TAVIREL_TEST_SERVER_BASE_URL", baseAddress.toUtf8());
    qputenv("TAVIREL_TEST_CA_FILE", caFile().toUtf8());
}

QString TestService::url(const QString &portKey) const
{
    return QStringLiteral("https://%1:%2").arg(host).arg(ready.value(portKey).toInt());
}

// Header names compare without regard to case, and the first match counts.
QString header(const QJsonObject &request, const QString &name)
{
    const QJsonArray headers = request.value(QStringLiteral("headers")).toArray();
    for (const QJsonValue &pair : headers) {
        const QJsonArray nameAndValue = pair.toArray();
        if (nameAndValue.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return nameAndValue.at(1).toString();
    }
    return QString();
}

// The condition is checked before the deadline, so it is tried at least once, and once more after
// the last pause.
bool eventually(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

void prepareThreadPool()
{
    QThreadPool::globalInstance()->setExpiryTimeout(200);
    // Several requests run side by side in these tests, also on a machine
    // with fewer cores than that.
    QThreadPool::globalInstance()->setMaxThreadCount(qMax(QThreadPool::globalInstance()->maxThreadCount(), 16));
}

void waitForPoolThreadsToEnd()
{
    QThreadPool::globalInstance()->waitForDone();
    // Three times the expiry time set in prepareThreadPool(), so that idle threads have time to
    // end.
    QTest::qWait(600);
}
