/*
 * Accepts TCP clients on the loopback address and gives each its own connection object, which asks
 * one shared callback for the content of its answer. A newcomer to a full list first displaces a
 * client still waiting for its request head. Every accepted connection ends through its finished
 * signal, which takes it off the list and has it deleted.
 */
#include "stats_page.h"

#include "page_connection.h"
#include "page_content.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace stats {

StatsPage::StatsPage(std::function<QByteArray()> document, std::function<QString()> feedKey, QObject *parent)
    : QObject(parent)
    , content([document = std::move(document), feedKey = std::move(feedKey)](PageResource resource) {
        return resource == PageResource::Overlay ? overlayContent(feedKey()) : statisticsContent(document());
    })
{
    connect(&server, &QTcpServer::newConnection, this, &StatsPage::acceptClients);
}

StatsPage::~StatsPage()
{
    // Connections hold a reference to `content` and signal back to this object, so they must end
    // before the members go.
    close();
}

bool StatsPage::open(quint16 port)
{
    // QTcpServer refuses listen() while it is already listening.
    close();
    if (server.listen(QHostAddress(QHostAddress::LocalHost), port))
        return true;
    emit logMessage(tr("FEHLER | Statistikseite, TCP-Port %1: %2 (Receiver läuft ohne Statistikseite)")
                        .arg(port)
                        .arg(server.errorString()));
    return false;
}

void StatsPage::close()
{
    server.close();
    // drop() emits finished, and forget() then shortens `connections` during the loop, so the loop
    // walks a copy.
    const QList<PageConnection *> open = connections;
    for (PageConnection *connection : open)
        connection->drop();
}

void StatsPage::acceptClients()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        if (connections.size() >= maxConnections) {
            PageConnection *idle = nullptr;
            for (PageConnection *connection : std::as_const(connections)) {
                if (connection->awaitingHead()) {
                    idle = connection;
                    break;
                }
            }
            // Every place is taken by an answer on its way out: those end
            // within their deadline, the newcomer must try again.
            if (!idle) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // forget() runs within this call, so the list goes from 32 to 31 before the newcomer
            // is appended.
            idle->drop();
        }
        auto *connection = new PageConnection(socket, server.serverPort(), content, this);
        connections.append(connection);
        connect(connection, &PageConnection::finished, this, &StatsPage::forget);
    }
}

void StatsPage::forget(PageConnection *connection)
{
    // Deleted later because the signal comes from a connection's method that is still running.
    if (connections.removeOne(connection))
        connection->deleteLater();
}

} // namespace stats
