#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

// A sender of our own for tests and tools: registers a group with a receiver
// and carries datagrams over several links, each a UDP socket on a local
// address of its own, as a phone does over mobile data and Wi-Fi.
class SrtlaSender : public QObject
{
    Q_OBJECT

public:
    // What the receiver last answered to a registration on a link.
    enum class Answer { None, Register2, Register3, RegisterError, RegisterNoGroup };
    Q_ENUM(Answer)

    SrtlaSender(const QHostAddress &receiver, quint16 receiverPort, QObject *parent = nullptr);
    // A receiver reached over both families, as under a host name with an A
    // and an AAAA record: each link sends to the receiver's first address of
    // its own family, or to the first address when there is none.
    SrtlaSender(const QList<QHostAddress> &receiverAddresses, quint16 receiverPort,
                QObject *parent = nullptr);
    ~SrtlaSender() override;

    // Opens a link from the local address (port 0: any free port); returns its
    // index, or -1 when the address cannot be bound.
    int addLink(const QHostAddress &local, quint16 port = 0);
    // Rebinds the link to a new source port on the same address, as a NAT
    // rebinding does; the receiver sees a new endpoint.
    bool rebindLink(int link);
    void closeLink(int link);
    int linkCount() const;
    bool isLinkOpen(int link) const;
    quint16 localPort(int link) const;
    QHostAddress localAddress(int link) const;

    // REG1 with the sender key over `link`; true when the receiver answered
    // with a REG2 that carries the key. The id is then groupId().
    bool registerGroup(const QByteArray &senderKey, int link = 0, int timeoutMs = 2000);
    // REG2 with the current id over `link`; true on REG3.
    bool registerLink(int link, int timeoutMs = 2000);
    // REG2 with an id of the caller's choosing; returns what came back.
    Answer sendRegister2(int link, const QByteArray &id, int timeoutMs = 2000);

    QByteArray groupId() const { return id; }
    void setGroupId(const QByteArray &groupId) { id = groupId; }
    Answer lastAnswer(int link) const;

    void send(int link, const QByteArray &datagram);
    // A keepalive: the type and a 64-bit time stamp, 10 bytes.
    void sendKeepalive(int link);

    // Datagrams received on the link other than registration answers, oldest
    // first.
    QList<QByteArray> received(int link) const;
    QList<QByteArray> takeReceived(int link);
    // Takes the oldest datagram equal to `datagram` out of the link's inbox;
    // false when there is none.
    bool takeReceived(int link, const QByteArray &datagram);
    // Off for long runs that only watch datagramReceived, such as the bridge:
    // the inbox would otherwise grow with every datagram.
    void setKeepReceived(bool keep) { keepReceived = keep; }

    static QByteArray randomKey();
    static QByteArray makeRegister1(const QByteArray &senderKey);
    // Runs the event loop until `done` holds or the time is up.
    static bool waitFor(const std::function<bool()> &done, int timeoutMs);

signals:
    void datagramReceived(int link, const QByteArray &datagram);
    void registrationAnswered(int link, SrtlaSender::Answer answer);

private:
    struct Link;

    void readLink(int link);
    bool bindLink(Link &link, const QHostAddress &local, quint16 port);

    QList<QHostAddress> receivers;
    quint16 receiverPort;
    QByteArray id;
    bool keepReceived = true;
    std::vector<std::unique_ptr<Link>> links;
};
