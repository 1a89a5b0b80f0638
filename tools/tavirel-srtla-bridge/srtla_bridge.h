#pragma once

#include "bridge_options.h"
#include "srtla_sender.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <deque>
#include <utility>
#include <vector>

// Stands between a local SRT caller and an SRTLA receiver: the caller's
// datagrams go out round robin over every registered link, and whatever the
// receiver sends back on any link, SRTLA's own packets aside, goes to the
// caller. Registration runs without blocking, so traffic keeps flowing while
// a link (re)registers.
class SrtlaBridge : public QObject
{
    Q_OBJECT

public:
    explicit SrtlaBridge(const BridgeOptions &options, QObject *parent = nullptr);

    // Binds the caller's port and the links and sends the first REG1; false
    // after a statusLine saying what could not be bound.
    bool start();

    // The stdin commands; false after a statusLine when the link is unknown.
    bool closeLink(int link);
    bool rebindLink(int link);
    // A fresh REG1 with the same key, as an app does when it restarts.
    void restart();
    // Every link loses everything both ways, as in a tunnel, while the
    // registrations stay as they are; "light" ends it.
    void setDark(bool dark);
    // Dark for `ms`, then light again by itself, so that the stall lasts
    // as long as asked whatever the driver is doing meanwhile.
    void stall(int ms);
    // What comes back from the receiver reaches the caller `ms` later (0:
    // at once), as on a slow return path.
    void setReturnDelay(int ms);
    // Every `nth` datagram of the caller is lost on the way in (0: none).
    void setInboundLoss(int nth);

    // Totals and one line per link.
    QStringList statistics() const;
    int linkCount() const { return int(links.size()); }

signals:
    void statusLine(const QString &line);

private:
    struct LinkState
    {
        bool registered = false;
        bool silent = false;
        qint64 lastReceivedMs = 0;
        qint64 lastRegisterMs = -1;
        qint64 lastKeepaliveMs = -1;
        quint64 sent = 0;
        quint64 received = 0;
        quint64 acks = 0;
        quint64 keepalives = 0;
        quint64 echoes = 0;
        // Kept so that a closed link is still shown with the port it had.
        quint16 port = 0;
    };

    void readCaller();
    void sayCallerDials(const QHostAddress &address, quint16 port);
    void sendToReceiver(const QByteArray &datagram);
    void deliverToCaller(const QByteArray &datagram);
    void deliverDelayed();
    void onLinkDatagram(int link, const QByteArray &datagram);

    void onAnswer(int link, SrtlaSender::Answer answer);
    void onGroupRegistered();
    void onLinkRegistered(int link);
    void registerGroup();
    void registerLink(int link);
    void forgetRegistrations();
    void housekeeping();

    bool isUsable(int link) const;
    bool allOpenLinksRegistered() const;
    QString linkName(int link) const;
    void say(const QString &line);

    BridgeOptions options;
    SrtlaSender sender;
    QUdpSocket caller;
    QByteArray receiveBuffer;
    QHostAddress callerAddress;
    quint16 callerPort = 0;

    QByteArray senderKey;
    // The id the links are registered with; empty while a REG1 is pending.
    QByteArray currentId;
    qint64 lastRegister1Ms = -1;
    qint64 groupRegisteredMs = 0;
    bool allRegistered = false;

    std::vector<LinkState> links;
    int nextLink = 0;
    quint64 dropped = 0;
    quint64 sentBytes = 0;
    bool dark = false;
    QTimer stallTimer;
    int lossEvery = 0;
    int sinceLoss = 0;
    int returnDelayMs = 0;
    // Datagrams for the caller with the clock reading they are due at.
    std::deque<std::pair<qint64, QByteArray>> delayed;
    QTimer delayTimer;

    QElapsedTimer clock;
    QTimer timer;
};
