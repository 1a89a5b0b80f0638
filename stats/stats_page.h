#pragma once

#include "http_request_head.h"
#include "http_response.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace stats {

class PageConnection;

// The statistics page: http://127.0.0.1:PORT/stats, the document from the
// callback, and http://127.0.0.1:PORT/overlay, the page for a browser source
// that shows the publisher `feedKey` names; on the thread that owns the page
// (in OBS the user-interface thread). Every socket is non-blocking and every
// client is answered once and closed, so no client can hold the thread or
// more than a few KiB.
class StatsPage : public QObject
{
    Q_OBJECT

public:
    // Clients served at once; a newcomer beyond them takes the place of the
    // oldest one still sending its request, so a flood of idle connections
    // cannot keep a poller out.
    static constexpr int maxConnections = 32;

    StatsPage(std::function<QByteArray()> document, std::function<QString()> feedKey, QObject *parent = nullptr);
    ~StatsPage() override;

    // Listens on 127.0.0.1 only. A port that cannot be had is reported as a
    // FEHLER log line and the page stays closed. Opening an open page again
    // moves it to `port`.
    bool open(quint16 port);
    // Closes the port and ends every connection; harmless when closed.
    void close();

    bool isOpen() const { return server.isListening(); }

signals:
    void logMessage(const QString &line);

private:
    void acceptClients();
    void forget(PageConnection *connection);

    // What each path carries, built anew for every answer.
    std::function<PageContent(PageResource)> content;
    QTcpServer server;
    // Oldest first.
    QList<PageConnection *> connections;
};

} // namespace stats
