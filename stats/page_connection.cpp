#include "page_connection.h"

#include "http_request_head.h"
#include "http_response.h"

#include <QTcpSocket>

namespace stats {

namespace {

// A whole request head is a few hundred bytes sent at once; five seconds
// spare any real client and bound what a slow one can hold.
constexpr int headDeadlineMs = 5000;
// The answer is a few KiB and fits the socket's buffer; a client that still
// has not taken it by then is gone or hostile.
constexpr int answerDeadlineMs = 2000;

} // namespace

PageConnection::PageConnection(QTcpSocket *socket, quint16 pagePort,
                               const std::function<PageContent(PageResource)> &content, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , pagePort(pagePort)
    , content(content)
{
    socket->setParent(this);
    // Qt buffers no more than the page would read: the rest of a megabyte
    // request stays in the kernel, and the refusal comes within 8 KiB.
    socket->setReadBufferSize(maxRequestHeadBytes + 1);
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &PageConnection::expire);
    connect(socket, &QTcpSocket::readyRead, this, &PageConnection::readRequest);
    connect(socket, &QTcpSocket::disconnected, this, [this] { emit finished(this); });
    deadline.start(headDeadlineMs);
}

void PageConnection::drop()
{
    deadline.stop();
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    emit finished(this);
}

void PageConnection::readRequest()
{
    if (answered) {
        // Whatever follows the head (a body, more requests) goes unread.
        socket->skip(socket->bytesAvailable());
        return;
    }
    received += socket->read(maxRequestHeadBytes + 1 - received.size());
    const PageRequest request = judgeRequest(received, pagePort);
    if (request.state == PageRequest::State::Answer)
        respond(request);
}

void PageConnection::respond(const PageRequest &request)
{
    answered = true;
    received.clear();
    // Refusals never build the content.
    const PageContent answer = request.status == 200 ? content(request.resource) : PageContent();
    socket->write(httpResponse(request.status, answer, request.headOnly));
    // Closes once the answer is out; `disconnected` then ends the connection.
    socket->disconnectFromHost();
    deadline.start(answerDeadlineMs);
}

void PageConnection::expire()
{
    if (answered)
        drop();
    else
        respond(PageRequest{PageRequest::State::Answer, 408, false, PageResource::None});
}

} // namespace stats
