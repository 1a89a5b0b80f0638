#pragma once

#include "http_request_head.h"
#include "http_response.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace stats {

// One client of the statistics page: reads its request head (at most
// maxRequestHeadBytes of it), answers once and closes. A client that has not
// finished its head within the deadline gets 408; one that does not take its
// answer is cut off a little later.
class PageConnection : public QObject
{
    Q_OBJECT

public:
    // Takes `socket` over as its child.
    PageConnection(QTcpSocket *socket, quint16 pagePort,
                   const std::function<PageContent(PageResource)> &content, QObject *parent);

    // Still waiting for the request head (not yet answered).
    bool awaitingHead() const { return !answered; }
    // Ends the connection at once, without an answer.
    void drop();

signals:
    // The connection is over; the page deletes it.
    void finished(stats::PageConnection *connection);

private:
    void readRequest();
    void respond(const PageRequest &request);
    void expire();

    QTcpSocket *socket;
    quint16 pagePort;
    const std::function<PageContent(PageResource)> &content;
    QByteArray received;
    QTimer deadline;
    bool answered = false;
};

} // namespace stats
