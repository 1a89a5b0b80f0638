// JSON requests to the maker's web service. The HTTPS transfer blocks, so it
// runs as a task on Qt's global thread pool; its reply comes back to the
// dock's thread, and only while the dock exists.

#include "https_client.h"
#include "online_requests.h"
#include "tavirel_dock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

std::atomic<bool> anyRequestStarted{false};

struct DockLife
{
    std::mutex mutex;
    bool alive = true;
};

// A child of the dock that outlives none of it. A pool thread checks and
// posts under its mutex, so the dock cannot be destroyed between the check
// and the post: the dock's children go before its QObject part, which drops
// whatever was posted to it.
class DockLifeline : public QObject
{
    Q_OBJECT

public:
    explicit DockLifeline(QObject *dock) : QObject(dock), life(std::make_shared<DockLife>()) {}
    ~DockLifeline() override
    {
        const std::lock_guard<std::mutex> lock(life->mutex);
        life->alive = false;
    }

    const std::shared_ptr<DockLife> life;
};

QJsonObject errorReply(const QString &message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("message"), message}};
}

// The transfer and what becomes of it; the messages use QObject's context,
// which needs no object and may run on any thread.
QJsonObject exchange(const QString &address, const QByteArray &body, int &httpStatus)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return errorReply(QObject::tr("Ungültige Server-Adresse."));

    tavirel::https::Request request;
    request.host = url.host(QUrl::FullyDecoded).toStdString();
    request.port = quint16(url.port(tavirel::https::defaultPort));
    QString objectName = url.path(QUrl::FullyDecoded);
    if (url.hasQuery())
        objectName += QLatin1Char('?') + url.query();
    request.objectName = objectName.toStdString();
    request.body = body.toStdString();

    const tavirel::https::Result result = tavirel::https::post(request);
    const QString code = QString::number(result.errorCode);
    using tavirel::https::Failure;
    switch (result.failure) {
    case Failure::start:
        return errorReply(QObject::tr("WinHTTP konnte nicht gestartet werden. Fehler %1").arg(code));
    case Failure::connection:
        return errorReply(QObject::tr("Serververbindung fehlgeschlagen. WinHTTP-Fehler %1").arg(code));
    case Failure::request:
        return errorReply(QObject::tr("HTTPS-Anfrage konnte nicht erstellt werden. Fehler %1").arg(code));
    case Failure::exchange:
        return errorReply(QObject::tr("Server nicht erreichbar. WinHTTP-Fehler %1").arg(code));
    case Failure::none:
        break;
    }

    httpStatus = result.status;
    const QJsonObject reply = result.bodyTooLarge
                                  ? QJsonObject()
                                  : QJsonDocument::fromJson(QByteArray::fromStdString(result.body)).object();
    if (reply.isEmpty())
        return errorReply(QObject::tr("Der Server lieferte keine gültige JSON-Antwort. HTTP %1").arg(httpStatus));
    return reply;
}

class RequestTask : public QRunnable
{
public:
    RequestTask(TavirelDock *dock, std::shared_ptr<DockLife> life, QString address, QByteArray body,
                JsonReplyCallback callback)
        : dock(dock), life(std::move(life)), address(std::move(address)), body(std::move(body)),
          callback(std::move(callback))
    {
    }

    void run() override
    {
        int httpStatus = 0;
        const QJsonObject reply = exchange(address, body, httpStatus);

        const std::lock_guard<std::mutex> lock(life->mutex);
        if (!life->alive || dock.isNull())
            return;
        QMetaObject::invokeMethod(
            dock.data(),
            [dock = dock, reply, httpStatus, callback = callback] {
                if (dock)
                    callback(reply, httpStatus);
            },
            Qt::QueuedConnection);
    }

private:
    const QPointer<TavirelDock> dock;
    const std::shared_ptr<DockLife> life;
    const QString address;
    const QByteArray body;
    const JsonReplyCallback callback;
};

} // namespace

void TavirelDock::postJson(const QString &path, const QJsonObject &body, JsonReplyCallback callback)
{
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const QString address = QString::fromUtf8(tavirel::https::serverBaseUrl()) + path;
    auto *lifeline = findChild<DockLifeline *>(QString(), Qt::FindDirectChildrenOnly);
    if (!lifeline)
        lifeline = new DockLifeline(this);
    anyRequestStarted = true;
    QThreadPool::globalInstance()->start(new RequestTask(this, lifeline->life, address, bytes, std::move(callback)),
                                         0);
}

bool tavirel::online::finishRequests(std::chrono::milliseconds bound)
{
    tavirel::https::cancelRunning();
    if (!anyRequestStarted)
        return true;
    // The pool's own count, not one of ours: a task's last instructions (its
    // return, its destructor) are module code too.
    return QThreadPool::globalInstance()->waitForDone(int(bound.count()));
}

#include "json_request.moc"
