#pragma once

#include "platform/datagram_io.h"
#include "platform/socket_watch.h"
#include "srtla_figures.h"
#include "srtla_group_cookie.h"
#include "srtla_network_share.h"
#include "srtla_read_pacing.h"
#include "srtla_records.h"
#include "srtla_removed_groups.h"
#include "srt_stream_route.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include <array>
#include <optional>
#include <vector>

struct Group;
using SrtStreamRouteAction = SrtStreamRoute::Action;

// The SRTLA receiver: senders register their links on one UDP port, and the
// SRT traffic of each sender's links is merged onto one UDP socket towards a
// local SRT listener, whose answers travel back over the links.
class SrtlaEngine : public QObject
{
    Q_OBJECT

public:
    class SrtSocket;

    explicit SrtlaEngine(QObject *parent = nullptr);
    ~SrtlaEngine() override;

    // False, with the failure reported, when the port cannot be bound; false
    // and silent after shutdown(), which is final.
    bool start(quint16 listenPort, const QHostAddress &srtHost, quint16 srtPort);
    void stop();
    void shutdown();
    bool isRunning() const;

    // Receive buffer the operating system granted to the SRTLA socket, in
    // bytes; 0 while not bound.
    int receiveBufferSize() const;

    // Every live group's figures, the one feeding the listener marked; work
    // done on each call, meant for about once a second.
    QList<GroupFigures> figures() const;

    // Further local SRT listeners, one per camera, by the stream id of the
    // caller's conclusion, exactly as written. Every other caller goes to the
    // start()'s listener. With none (the default) callers pass to that
    // listener untouched; with some, the engine puts each caller through to
    // its listener itself (srt_stream_route.h). Taken by callers that dial
    // from now on.
    void setCameraPorts(const QHash<QString, quint16> &ports);
    // As last set: the statistics page names each camera's stream by it.
    const QHash<QString, quint16> &configuredCameraPorts() const { return cameraPorts; }
    // The port of start()'s listener; 0 while stopped.
    quint16 srtListenerPort() const { return srtPort; }

    // The host opened the listener on `port` again for the callers reported
    // unanswered (callerUnanswered, cameraCallerUnanswered): their dial goes
    // to it at once, and again until it answers, for a second at most.
    void listenerReopened(quint16 port);

    // At most `limit` groups from the next start() on, below what the
    // socket budget allows (4096 unless set): for tests, which cannot fill
    // thousands of places to see what happens when the table is full.
    void setGroupTableLimit(int limit);

signals:
    void runningChanged(bool running);
    void statusChanged(const QString &text);
    void statisticsChanged(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                           qulonglong bytes);
    void logMessage(const QString &line);
    // A caller's SRT handshake found no listener: unanswered or refused,
    // while the listener held no other sender's stream. Reported at most
    // once in five seconds, so that a caller cannot make its listener flap;
    // for a few seconds after, until one of them is connected, only the
    // callers reported may dial, so that the listener opened again is theirs.
    void callerUnanswered();
    // The same for a camera's listener (setCameraPorts), by its port.
    void cameraCallerUnanswered(quint16 port);

private slots:
    void readClientDatagrams();
    void cleanupSessions();
    void publishStatistics();

private:
    // Lets the fuzzer and the benchmark feed datagrams past the sockets.
    friend class SrtlaEngineProbe;

    using GroupPointer = QSharedPointer<Group>;

    qint64 elapsedMs() const;
    void sendToEndpoint(const QByteArray &datagram, const Endpoint &endpoint);
    static QString shortGroupId(const QByteArray &id);

    void dispatchDatagram(const QByteArray &payload, const Endpoint &endpoint);
    void countAndDispatch(const char *data, int size, const Endpoint &endpoint);
    const Endpoint &senderEndpoint(const datagram_io::Slot &slot);

    void handleRegister1(const QByteArray &datagram, const Endpoint &source);
    void handleRegister2(const QByteArray &datagram, const Endpoint &source);
    QByteArray issueGroupId(const QByteArray &key, const Endpoint &source);
    std::optional<GroupCookie::Contents> acceptCookie(const QByteArray &id);
    GroupPointer createGroup(const QByteArray &id, const GroupCookie::Contents &issued, qint64 now);
    bool makeRoomForLink(const Group *group, const Endpoint &source);
    bool giveWayInNetwork(quint64 network, const Group *spared);
    bool giveWayInTable();
    bool giveWay(const Group *group);
    void addPath(Group &group, const Endpoint &source, qint64 now);
    void dropPath(Group &group, const Endpoint &endpoint);
    qint64 cookieClockUs() const;
    void removeGroup(const QByteArray &id, const QString &reason);

    void handlePathDatagram(const GroupPointer &group, Path &path, const QByteArray &datagram,
                            const Endpoint &source);
    void forwardToSrt(Group &group, const QByteArray &datagram);
    void ensureSrtSocket(Group &group);
    void reportSrtSocketError(const QByteArray &id, const QString &error);

    // The local listener the group's caller goes to.
    quint16 listenerPortOf(const Group &group) const;
    bool mayDial(const Group &group, quint16 port, qint64 now) const;
    void endCallerTurn(quint16 port);
    void awaitListenerAnswer();
    void noteListenerRefused(Group &group);
    void checkWaitingCallers();
    void redialListeners();
    qint64 listenerHeldUntilMs(const Group &caller, qint64 now) const;
    static bool isSameSenderBack(const Group &caller, const Group &silent);

    void noteConnection(Group &group, const QByteArray &handshake);
    // A caller's connection request, towards the listener it names.
    void dialListener(Group &group, const QByteArray &request, qint64 now);
    void routeFromCaller(Group &group, const QByteArray &handshake, qint64 now);
    void performRoute(Group &group, const SrtStreamRouteAction &action, qint64 now);
    void pointGroupAt(Group &group, quint16 port);
    void tickRoutes();
    void scheduleRouteTick();
    static void markRates(Group &group, qint64 now);

    void sendDueAcks(Path &path, const Endpoint &source);
    void readSrtDatagrams(const QByteArray &id);
    void takeListenerDatagram(Group &group, const QByteArray &datagram, qint64 now);
    void readWatchedSocket(quint64 key);
    void handleSrtDatagram(const Group &group, const QByteArray &datagram, qint64 now);

    QUdpSocket socket;
    // The SRTLA socket and the groups' sockets, watched together where the
    // platform can (engine/platform/socket_watch.h); each socket by a key
    // never used again, so that a report for a closed one names nothing.
    SocketWatch watch;
    bool socketWatched = false;
    ReadPacing pacing;
    quint64 nextWatchKey = 1;
    QHash<quint64, QByteArray> watchedGroups;
    QHostAddress srtHost;
    quint16 listenPort = 0;
    quint16 srtPort = 0;
    QHash<QByteArray, GroupPointer> groups;
    QHash<Endpoint, QByteArray> pathIndex;
    QHash<Endpoint, QByteArray> registrationIndex;
    // For every group, its sender key: a REG1, which anyone may send at any
    // rate, finds the group it replaces with one lookup, not a scan.
    QHash<QByteArray, QByteArray> senderKeyIndex;
    // A group exists from its first link and soon holds a socket towards
    // the listener: strangers must not use up the process's sockets.
    int groupLimit = 0;
    // Far more senders than one streaming PC receives.
    int groupTableLimit = 4096;
    NetworkShare networkShare;
    // A REG1 is answered with an id that carries what a group needs (see
    // srtla_group_cookie.h); the engine keeps nothing of it.
    GroupCookie cookie;
    RemovedGroups removedGroups;
    // Ids carry times that never repeat, so that of two REG1 one is the
    // later even within a microsecond.
    qint64 lastIssuedUs = -1;
    QTimer cleanupTimer;
    QTimer statisticsTimer;
    QTimer callerTimer;
    QTimer redialTimer;
    // Each local listener's reports of unanswered callers, by its port.
    struct ListenerTurn
    {
        qint64 lastReportMs = -1;
        // Until then only the callers last reported may dial the listener.
        qint64 untilMs = -1;
    };
    QHash<quint16, ListenerTurn> listenerTurns;
    // The cameras' listeners (setCameraPorts); empty: no routing at all.
    QHash<QString, quint16> cameraPorts;
    QByteArray routeSecret;
    QTimer routeTimer;
    QElapsedTimer clock;
    quint64 packetsTotal = 0;
    quint64 bytesTotal = 0;
    quint64 lastStatisticsBytes = 0;
    qint64 lastStatisticsMs = 0;
    bool shutDown = false;

    // Buffers read into, kept so that reading allocates nothing: one that
    // fits any datagram, and a batch of slots for reads past Qt.
    QByteArray receiveBuffer;
    QByteArray batchBuffer;
    std::vector<datagram_io::Slot> batchSlots;
    // The senders of recent datagrams: a sender's datagrams come over a few
    // links, taking turns, and the links keep their address objects, which
    // are not free to make.
    struct RecentSender
    {
        // As the slots hold it: IPv6, IPv4 senders v4-mapped.
        std::uint8_t address[16] = {};
        std::uint32_t scopeId = 0;
        Endpoint endpoint;
    };
    std::array<RecentSender, 8> recentSenders;
    size_t nextRecentSender = 0;
    int grantedReceiveBuffer = 0;
};
