#include "engine_harness.h"
#include "srt_control.h"
#include "srtla_engine_probe.h"
#include "srtla_packets.h"

#include <QElapsedTimer>
#include <QtEndian>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace {

// Where a caller's handshake carries its own socket id.
constexpr int callerSocketOffset = srt::headerSize + 24;

// A caller's handshake to socket id 0, as SRT's callers dial: version 4,
// the handshake type, the caller's socket id, room for cookie and address.
QByteArray handshakeRequest(srt::HandshakeType type, quint32 callerSocket = 0x1234, quint32 destination = 0)
{
    QByteArray packet;
    for (const quint32 word : {0x80000000u, 0u, 0u, destination, 4u, 2u, 0x100u, 1500u, 8192u, quint32(type),
                               callerSocket, 0u})
        srtla::appendBe32(packet, word);
    packet.append(16, '\0');
    return packet;
}

// The socket id of an older connection than any caller's here.
constexpr quint32 oldSocket = 0x42;
// The socket id the stand-in listener names as its own in its answers.
constexpr quint32 listenerSocket = 0x4c000001;

// An SRT control packet to a connection's socket, by default an older one.
QByteArray connectedControl(srt::ControlType type, int size = 16, quint32 socket = oldSocket)
{
    QByteArray packet = srtControl(quint16(type), size);
    qToBigEndian(socket, packet.data() + 12);
    return packet;
}

// Stands where OBS's SRT listener would: answers each caller's handshake
// while it listens, as SRT does: the induction with an induction, which
// leaves nothing behind, and the conclusion with a conclusion, which makes
// the connection. It then holds the caller's connection: it acknowledges
// what the peer sends, sends a keepalive after a second of saying nothing,
// shuts the connection down after five seconds without a word from the
// peer, and forgets it when the peer shuts it down. All of it goes to the
// caller's socket id. Stays silent to everyone else, and leaves its port
// closed once closed. On a thread of its own, as the real one is in a
// process of its own: it answers while the engine's thread is busy.
class FakeSrtListener
{
public:
    FakeSrtListener()
    {
        context.moveToThread(&thread);
        thread.start();
        onThread([this] {
            socket = new QUdpSocket;
            socket->bind(QHostAddress::LocalHost, 0);
            boundPort = socket->localPort();
            QObject::connect(socket, &QUdpSocket::readyRead, socket, [this] { answerAll(); });
            ticker = new QTimer;
            QObject::connect(ticker, &QTimer::timeout, ticker, [this] { keepConnections(); });
            ticker->start(50);
            clock.start();
        });
    }
    ~FakeSrtListener()
    {
        onThread([this] {
            delete ticker;
            delete socket;
        });
        thread.quit();
        thread.wait();
    }

    quint16 port() const { return boundPort; }
    void close()
    {
        onThread([this] {
            connections.clear();
            socket->close();
        });
    }
    // What SRT does at its peer idle time-out, for every connection at once.
    void letGo()
    {
        onThread([this] {
            for (auto connection = connections.cbegin(); connection != connections.cend(); ++connection)
                say(connectedControl(srt::ControlType::Shutdown, 16, connection->second.callerSocket),
                    connection->first);
            connections.clear();
        });
    }
    // A listener opened anew: its connections are gone without a word.
    void forget()
    {
        onThread([this] {
            connections.clear();
            firstAnswered = 0;
        });
    }

    std::atomic<bool> listening{true};
    // Still holds a connection with the peer, dead or not, and keeps
    // sending on it: no answer to a new caller.
    std::atomic<bool> oldConnection{false};
    std::atomic<int> received{0};
    // As OBS's listener: it takes one caller, then listens no more.
    std::atomic<bool> acceptsOne{false};
    // The socket id of the first caller taken since forget().
    std::atomic<quint32> firstAnswered{0};

private:
    using Peer = std::pair<quint32, quint16>;
    struct Connection
    {
        quint32 callerSocket = 0;
        qint64 heardMs = 0;
        qint64 saidMs = 0;
    };
    static constexpr qint64 keepaliveAfterMs = 1000;
    static constexpr qint64 peerIdleTimeoutMs = 5000;

    void onThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }

    void say(const QByteArray &datagram, const Peer &peer)
    {
        socket->writeDatagram(datagram, QHostAddress(peer.first), peer.second);
        const auto connection = connections.find(peer);
        if (connection != connections.end())
            connection->second.saidMs = clock.elapsed();
    }

    void answerAll()
    {
        while (socket->hasPendingDatagrams()) {
            QByteArray datagram(int(socket->pendingDatagramSize()), Qt::Uninitialized);
            QHostAddress address;
            quint16 port = 0;
            socket->readDatagram(datagram.data(), datagram.size(), &address, &port);
            ++received;
            const Peer peer{address.toIPv4Address(), port};
            const auto connection = connections.find(peer);
            if (listening && srt::isConnectionRequest(datagram)) {
                if (srt::readHandshakeType(datagram) == srt::HandshakeType::Conclusion) {
                    const quint32 callerSocket = srt::readHandshakeSocket(datagram).value_or(0);
                    connections[peer] = Connection{callerSocket, clock.elapsed(), 0};
                    if (firstAnswered == 0)
                        firstAnswered = callerSocket;
                    if (acceptsOne)
                        listening = false;
                }
                say(answer(datagram), peer);
            } else if (connection != connections.end()) {
                connection->second.heardMs = clock.elapsed();
                if (srt::isControl(datagram, srt::ControlType::Shutdown))
                    connections.erase(connection);
                else if (!srt::readControlHeader(datagram))
                    say(connectedControl(srt::ControlType::Ack, srt::headerSize + 4, connection->second.callerSocket),
                        peer);
            } else if (oldConnection) {
                socket->writeDatagram(connectedControl(srt::ControlType::Keepalive), address, port);
            }
        }
    }

    void keepConnections()
    {
        const qint64 now = clock.elapsed();
        for (auto connection = connections.begin(); connection != connections.end();) {
            const Peer peer = connection->first;
            if (now - connection->second.heardMs > peerIdleTimeoutMs) {
                const quint32 callerSocket = connection->second.callerSocket;
                connection = connections.erase(connection);
                socket->writeDatagram(connectedControl(srt::ControlType::Shutdown, 16, callerSocket),
                                      QHostAddress(peer.first), peer.second);
                continue;
            }
            if (now - connection->second.saidMs >= keepaliveAfterMs)
                say(connectedControl(srt::ControlType::Keepalive, 16, connection->second.callerSocket), peer);
            ++connection;
        }
    }

    // The request turned round: addressed to the caller's socket id, and
    // naming the listener's own.
    static QByteArray answer(const QByteArray &request)
    {
        QByteArray reply = request;
        if (reply.size() >= callerSocketOffset + 4) {
            reply.replace(12, 4, request.mid(callerSocketOffset, 4));
            qToBigEndian(listenerSocket, reply.data() + callerSocketOffset);
        }
        return reply;
    }

    QThread thread;
    QObject context;
    QUdpSocket *socket = nullptr;
    QTimer *ticker = nullptr;
    QElapsedTimer clock;
    std::map<Peer, Connection> connections;
    quint16 boundPort = 0;
};

// One step of an SRT caller over a sender's first link, as SRT's callers
// dial: the induction until the listener answers it, then the conclusion
// until that is answered too. True once connected, when it sends nothing.
bool dialStep(SrtlaSender &sender, quint32 socket)
{
    bool inducted = false;
    for (const QByteArray &datagram : sender.received(0)) {
        if (srt::readDestinationSocket(datagram) != socket)
            continue;
        const std::optional<srt::HandshakeType> type = srt::readHandshakeType(datagram);
        if (type == srt::HandshakeType::Conclusion)
            return true;
        inducted = inducted || type == srt::HandshakeType::Induction;
    }
    sender.send(0, handshakeRequest(inducted ? srt::HandshakeType::Conclusion : srt::HandshakeType::Induction, socket));
    return false;
}

// Dials until the listener took the caller; false if it did not within 2 s.
bool dialThrough(SrtlaSender &sender, quint32 socket)
{
    for (int step = 0; step < 3; ++step) {
        const qsizetype before = sender.received(0).size();
        if (dialStep(sender, socket))
            return true;
        if (!SrtlaSender::waitFor([&] { return sender.received(0).size() > before; }, 2000))
            return false;
    }
    return false;
}

// The local addresses of one phone's links: phones apart use addresses apart.
QList<QHostAddress> phoneLinks(int phone, int links = 2)
{
    QList<QHostAddress> addresses;
    for (int link = 0; link < links; ++link)
        addresses.append(QHostAddress(QStringLiteral("127.0.%1.%2").arg(10 + phone).arg(2 + link)));
    return addresses;
}

enum class Listener { Answers, Silent, Closed, OldConnectionOnly };
// What another phone's group does: a stream the listener took, or traffic
// it never took.
enum class Other {
    None,
    Flows,
    LetGoBeforeDial,
    StallsBeforeDial,
    StallsAfterDial,
    EndsWhileCallerDials,
    EndsWithoutGoodbye,
    Junk,
    Ignored,
    LeftoversAfterReopen,
    StallsWhileThreadBusy,
    HangsUp,
};
enum class Caller { DialsFromElsewhere, DialsFromTheOthersAddresses, OwnControlTraffic };

} // namespace

Q_DECLARE_METATYPE(Listener)
Q_DECLARE_METATYPE(Other)
Q_DECLARE_METATYPE(Caller)

class TestCallerWatch : public QObject
{
    Q_OBJECT

private slots:
    void readsControlHeaders()
    {
        const std::optional<srt::ControlHeader> nak = srt::readControlHeader(connectedControl(srt::ControlType::Nak));
        QVERIFY(nak);
        QCOMPARE(nak->type, srt::ControlType::Nak);
        QCOMPARE(nak->destinationSocket, 0x42u);
        QVERIFY(!srt::readControlHeader(srtData(7)));
        QVERIFY(!srt::readControlHeader(connectedControl(srt::ControlType::Ack).left(15)));

        QCOMPARE(srt::readHandshakeType(handshakeRequest(srt::HandshakeType::Induction)),
                 std::optional(srt::HandshakeType::Induction));
        QCOMPARE(srt::readHandshakeType(handshakeRequest(srt::HandshakeType::Conclusion)),
                 std::optional(srt::HandshakeType::Conclusion));
        QVERIFY(!srt::readHandshakeType(handshakeRequest(srt::HandshakeType::Induction).left(39)));
        QVERIFY(!srt::readHandshakeType(connectedControl(srt::ControlType::Keepalive, 64)));

        QVERIFY(srt::isHandshake(handshakeRequest(srt::HandshakeType::Conclusion, 0x1234, 0x42)));
        QVERIFY(!srt::isHandshake(connectedControl(srt::ControlType::Keepalive)));
        QVERIFY(srt::isConnectionRequest(handshakeRequest(srt::HandshakeType::Induction)));
        QVERIFY(!srt::isConnectionRequest(handshakeRequest(srt::HandshakeType::Induction, 0x1234, 0x42)));
        QVERIFY(!srt::isConnectionRequest(srtControl(quint16(srt::ControlType::Keepalive))));
        QVERIFY(!srt::isConnectionRequest(srtData(0, 64)));
    }

    // Whether a dialing caller is reported as unanswered, by what the
    // listener does and what another phone's group does meanwhile.
    void reportsCallersTheListenerDoesNotTake_data()
    {
        QTest::addColumn<Listener>("listener");
        QTest::addColumn<Other>("other");
        QTest::addColumn<Caller>("caller");
        QTest::addColumn<bool>("reported");
        // Not before this long after the first dial, and looked for this long.
        QTest::addColumn<int>("notBeforeMs");
        QTest::addColumn<int>("watchMs");

        const auto elsewhere = Caller::DialsFromElsewhere;
        const auto sameAddresses = Caller::DialsFromTheOthersAddresses;
        QTest::newRow("answered") << Listener::Answers << Other::None << elsewhere << false << 0 << 1000;
        QTest::newRow("unanswered") << Listener::Silent << Other::None << elsewhere << true << 0 << 1000;
        QTest::newRow("refused") << Listener::Closed << Other::None << elsewhere << true << 0 << 1000;
        QTest::newRow("unanswered, the listener busy with an old connection of the same port")
            << Listener::OldConnectionOnly << Other::None << elsewhere << true << 0 << 1000;
        QTest::newRow("a live stream's own control traffic")
            << Listener::Silent << Other::None << Caller::OwnControlTraffic << false << 0 << 1000;

        // A stream the listener holds keeps it, through a stall too, until
        // SRT lets it go by itself.
        QTest::newRow("a stranger dialing on and on while a stream flows")
            << Listener::Silent << Other::Flows << elsewhere << false << 0 << 6000;
        QTest::newRow("a stall that begins before the dial")
            << Listener::Silent << Other::StallsBeforeDial << elsewhere << false << 0 << 3000;
        QTest::newRow("a stall that begins after the dial")
            << Listener::Silent << Other::StallsAfterDial << elsewhere << false << 0 << 3000;
        QTest::newRow("a stream that ends while the caller dials, once SRT has let it go")
            << Listener::Silent << Other::EndsWhileCallerDials << elsewhere << true << 4500 << 9000;
        QTest::newRow("a stream SRT let go before the dial")
            << Listener::Silent << Other::LetGoBeforeDial << elsewhere << true << 0 << 1000;
        // Its keepalives waited unread in the socket; they count all the same.
        QTest::newRow("a stall, the holder's keepalives unread after a 2.7 s busy thread")
            << Listener::Silent << Other::StallsWhileThreadBusy << elsewhere << false << 0 << 4500;
        // Shut down by its own caller, it frees the listener at once.
        QTest::newRow("a stream whose caller hangs up while the caller dials")
            << Listener::Silent << Other::HangsUp << elsewhere << true << 300 << 1300;

        // The same app come back takes its own place at once; another phone
        // behind the same address does not take a live one's.
        QTest::newRow("the same app back, from the same addresses")
            << Listener::Silent << Other::EndsWithoutGoodbye << sameAddresses << true << 0 << 1000;
        QTest::newRow("another phone from the same addresses while the first streams")
            << Listener::Silent << Other::Flows << sameAddresses << false << 0 << 3000;
        QTest::newRow("another phone from the same addresses, the first stalling after it registered")
            << Listener::Silent << Other::StallsAfterDial << sameAddresses << false << 0 << 3000;
        // What cannot be told apart from an app come back.
        QTest::newRow("another phone from the same addresses, the first silent since before it registered")
            << Listener::Silent << Other::StallsBeforeDial << sameAddresses << true << 0 << 1000;

        // What the listener never took holds nothing back.
        QTest::newRow("a stranger's junk group") << Listener::Silent << Other::Junk << elsewhere << true << 0 << 1000;
        QTest::newRow("an SRT caller the listener ignores")
            << Listener::Silent << Other::Ignored << elsewhere << true << 0 << 1000;
        QTest::newRow("the old connection's leftovers after a reopen")
            << Listener::Silent << Other::LeftoversAfterReopen << elsewhere << true << 0 << 4000;
    }

    void reportsCallersTheListenerDoesNotTake()
    {
        QFETCH(Listener, listener);
        QFETCH(Other, other);
        QFETCH(Caller, caller);
        QFETCH(bool, reported);
        QFETCH(int, notBeforeMs);
        QFETCH(int, watchMs);

        FakeSrtListener srtListener;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);

        // Another phone's group, a datagram every 10 ms, on a connection the
        // listener took unless it is junk or ignored.
        std::unique_ptr<SrtlaSender> streaming;
        QTimer feeding;
        quint32 sequence = 0;
        if (other != Other::None) {
            streaming = h.connectedSenderFrom(phoneLinks(1));
            QVERIFY(streaming);
            // The ignored one sends its conclusion alone: an induction
            // would make a report of its own.
            if (other == Other::Ignored) {
                srtListener.listening = false;
                streaming->send(0, handshakeRequest(srt::HandshakeType::Conclusion, 0x9999));
                QVERIFY(SrtlaSender::waitFor([&] { return srtListener.received >= 1; }, 2000));
            } else if (other != Other::Junk) {
                QVERIFY(dialThrough(*streaming, 0x9999));
            }
            connect(&feeding, &QTimer::timeout, this, [&] {
                streaming->send(int(sequence % 2), srtData(sequence));
                ++sequence;
            });
            feeding.start(10);
            const bool taken = other != Other::Junk && other != Other::Ignored;
            // What the listener never answered does not reach it; the engine
            // has it all the same.
            const auto dataPackets = [&] {
                const QList<GroupFigures> all = h.engine.figures();
                return all.isEmpty() ? quint64(0) : all.first().dataPackets;
            };
            QVERIFY(SrtlaSender::waitFor([&] { return (taken ? srtListener.received >= 10 : dataPackets() >= 10); },
                                         2000));
            const auto fed = [&] {
                const QList<GroupFigures> all = h.engine.figures();
                return std::any_of(all.cbegin(), all.cend(), [](const GroupFigures &g) { return g.feedsListener; });
            };
            QVERIFY(SrtlaSender::waitFor([&] { return fed() == taken; }, 2000));
            QCOMPARE(fed(), taken);
        }
        switch (other) {
        case Other::LetGoBeforeDial:
            feeding.stop();
            srtListener.letGo();
            break;
        case Other::StallsBeforeDial:
            feeding.stop();
            QTimer::singleShot(1500, &feeding, [&] { feeding.start(10); });
            QTest::qWait(300);
            break;
        case Other::EndsWithoutGoodbye:
            feeding.stop();
            QTest::qWait(300);
            break;
        case Other::LeftoversAfterReopen:
            srtListener.forget();
            break;
        default:
            break;
        }
        if (listener == Listener::Silent)
            srtListener.listening = false;
        if (listener == Listener::Closed)
            srtListener.close();
        if (listener == Listener::OldConnectionOnly) {
            srtListener.listening = false;
            srtListener.oldConnection = true;
        }

        auto dialing = caller == Caller::DialsFromTheOthersAddresses ? h.connectedSenderFrom(phoneLinks(1))
                                                                     : h.connectedSenderFrom(phoneLinks(2));
        QVERIFY(dialing);
        // As SRT's callers do: the request again every 250 ms until answered.
        QTimer dialer;
        int dials = 0;
        const auto dial = [&] {
            ++dials;
            if (caller != Caller::OwnControlTraffic) {
                dialing->send(0, handshakeRequest(srt::HandshakeType::Induction));
                return;
            }
            dialing->send(0, srtData(quint32(dials)));
            for (const srt::ControlType type : {srt::ControlType::Keepalive, srt::ControlType::AckAck,
                                                srt::ControlType::Nak, srt::ControlType::Shutdown})
                dialing->send(0, connectedControl(type));
            dialing->send(0, handshakeRequest(srt::HandshakeType::Induction, 0x1234, 0x42));
            // The conclusion also goes to socket 0; only an unanswered
            // induction means nobody listens.
            dialing->send(0, handshakeRequest(srt::HandshakeType::Conclusion));
        };
        connect(&dialer, &QTimer::timeout, this, dial);
        dialer.start(250);
        dial();
        QElapsedTimer sinceFirstDial;
        sinceFirstDial.start();
        qint64 reportedAtMs = -1;
        connect(&h.engine, &SrtlaEngine::callerUnanswered, this, [&] { reportedAtMs = sinceFirstDial.elapsed(); });
        if (other == Other::StallsAfterDial || other == Other::EndsWhileCallerDials
            || other == Other::StallsWhileThreadBusy)
            QTimer::singleShot(300, &feeding, &QTimer::stop);
        // Loading a scene, say: the listener's keepalives wait in the socket
        // while the hold they would renew runs out, and the caller's timer
        // may come before the sockets once the thread is free.
        if (other == Other::StallsWhileThreadBusy) {
            QTimer::singleShot(800, this, [&] {
                QThread::msleep(2700);
                SrtlaEngineProbe(h.engine).checkWaitingCallers();
            });
        }
        if (other == Other::HangsUp) {
            QTimer::singleShot(300, &feeding, [&] {
                feeding.stop();
                streaming->send(0, connectedControl(srt::ControlType::Shutdown, 16, listenerSocket));
            });
        }
        if (other == Other::StallsAfterDial)
            QTimer::singleShot(1300, &feeding, [&] { feeding.start(10); });

        const bool seen = SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, watchMs);
        QCOMPARE(seen, reported);
        QCOMPARE(reports.size(), reported ? 1 : 0);
        if (reported)
            QVERIFY2(reportedAtMs >= notBeforeMs, qPrintable(QString::number(reportedAtMs)));
    }

    // A caller held back by a live stream waits long; a caller that comes
    // after both are gone (an app started again) is judged at once all the
    // same.
    void heldBackCallerDelaysNoOther()
    {
        FakeSrtListener srtListener;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);

        auto streaming = h.connectedSenderFrom(phoneLinks(1));
        auto heldBack = h.connectedSenderFrom(phoneLinks(2));
        QVERIFY(streaming && heldBack);
        QVERIFY(dialThrough(*streaming, 0x9999));
        srtListener.listening = false;
        quint32 sequence = 0;
        QTimer feeding;
        connect(&feeding, &QTimer::timeout, this, [&] { streaming->send(0, srtData(sequence++)); });
        feeding.start(10);
        QTimer dialer;
        connect(&dialer, &QTimer::timeout, this,
                [&] { heldBack->send(0, handshakeRequest(srt::HandshakeType::Induction)); });
        dialer.start(250);
        QVERIFY(!SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, 1000));
        feeding.stop();
        dialer.stop();
        srtListener.letGo();

        auto restarted = h.connectedSenderFrom(phoneLinks(3));
        QVERIFY(restarted);
        connect(&dialer, &QTimer::timeout, this,
                [&] { restarted->send(0, handshakeRequest(srt::HandshakeType::Induction, 0x5678)); });
        dialer.start(250);
        QElapsedTimer sinceFirstDial;
        sinceFirstDial.start();
        restarted->send(0, handshakeRequest(srt::HandshakeType::Induction, 0x5678));
        QVERIFY(SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, 3000));
        QVERIFY2(sinceFirstDial.elapsed() < 1000, qPrintable(QString::number(sinceFirstDial.elapsed())));
    }

    // The listener opened again for the app come back is the app's: a
    // stranger who dials on and on does not get there first, and then
    // waits behind the app's stream like any other caller.
    void theCallersReportedTakeTheListenerFirst()
    {
        FakeSrtListener srtListener;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);
        // What the dock does: the listener opened again 0.2 s later.
        connect(&h.engine, &SrtlaEngine::callerUnanswered, this, [&] {
            QTimer::singleShot(200, this, [&] {
                srtListener.forget();
                srtListener.listening = true;
            });
        });
        srtListener.acceptsOne = true;

        // The app streams, then is killed: the listener holds its connection.
        auto app = h.connectedSenderFrom(phoneLinks(1));
        QVERIFY(app);
        QVERIFY(dialThrough(*app, 0x1111));
        QCOMPARE(quint32(srtListener.firstAnswered), 0x1111u);
        for (quint32 sequence = 0; sequence < 20; ++sequence)
            app->send(0, srtData(sequence));
        QVERIFY(SrtlaSender::waitFor([&] { return srtListener.received >= 21; }, 2000));
        app.reset();

        auto stranger = h.connectedSenderFrom(phoneLinks(2));
        QVERIFY(stranger);
        QTimer strangerDials;
        connect(&strangerDials, &QTimer::timeout, this, [&] { dialStep(*stranger, 0x2222); });
        strangerDials.start(20);
        QVERIFY(!SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, 500));

        auto back = h.connectedSenderFrom(phoneLinks(1));
        QVERIFY(back);
        QTimer backDials;
        connect(&backDials, &QTimer::timeout, this, [&] {
            if (dialStep(*back, 0x3333))
                back->send(0, srtData(0));
        });
        backDials.start(20);
        // Answered by the listener opened again.
        QVERIFY(SrtlaSender::waitFor(
            [&] { return srtListener.firstAnswered != 0 && srtListener.firstAnswered != 0x1111; }, 3000));
        QCOMPARE(quint32(srtListener.firstAnswered), 0x3333u);
        QCOMPARE(reports.size(), 1);
        // Past the turn, the stranger waits behind the app's stream.
        QVERIFY(!SrtlaSender::waitFor([&] { return reports.size() > 1; }, 4000));
        QCOMPARE(quint32(srtListener.firstAnswered), 0x3333u);
    }

    // The listener opened again gets the waiting caller's dial from the
    // engine as soon as it listens, not at the caller's next try; the
    // caller, whose repeats may cross the answer on a slow link, gets one
    // answer. A listener that never listens gets copies for a second.
    void redialsTheListenerOpenedAgain_data()
    {
        QTest::addColumn<int>("listensAfterMs");
        QTest::newRow("listening when the host says so") << 0;
        QTest::newRow("listening 100 ms later") << 100;
        QTest::newRow("never listening") << -1;
    }
    void redialsTheListenerOpenedAgain()
    {
        QFETCH(int, listensAfterMs);
        FakeSrtListener srtListener;
        srtListener.listening = false;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QElapsedTimer sinceReopen;
        // What the dock does: the source reopened 0.2 s after the report.
        connect(&h.engine, &SrtlaEngine::callerUnanswered, this, [&] {
            QTimer::singleShot(200, this, [&] {
                if (listensAfterMs >= 0)
                    QTimer::singleShot(listensAfterMs, this, [&] { srtListener.listening = true; });
                sinceReopen.start();
                h.engine.listenerReopened(srtListener.port());
            });
        });

        auto caller = h.connectedSender(1);
        QVERIFY(caller);
        const auto answers = [&] {
            const QList<QByteArray> received = caller->received(0);
            return std::count_if(received.cbegin(), received.cend(), [](const QByteArray &datagram) {
                return srt::readDestinationSocket(datagram) == 0x1234u
                       && srt::readHandshakeType(datagram) == srt::HandshakeType::Induction;
            });
        };
        // The caller's own tries: every 250 ms until answered, and once just
        // after the reopen, before an answer could reach it over a phone's
        // link.
        const auto dial = [&] { caller->send(0, handshakeRequest(srt::HandshakeType::Induction)); };
        QTimer dialer;
        connect(&dialer, &QTimer::timeout, this, [&] {
            if (answers() == 0)
                dial();
        });
        dialer.start(250);
        dial();
        QVERIFY(SrtlaSender::waitFor([&] { return sinceReopen.isValid(); }, 2000));
        QTimer::singleShot(5, this, dial);

        if (listensAfterMs < 0) {
            // Copies of the dial alone from here.
            dialer.stop();
            QTest::qWait(1200);
            const int copies = srtListener.received;
            QTest::qWait(400);
            QCOMPARE(int(srtListener.received), copies);
            QCOMPARE(answers(), 0);
            return;
        }
        QVERIFY(SrtlaSender::waitFor([&] { return answers() > 0; }, 1000));
        const qint64 answeredAfterMs = sinceReopen.elapsed();
        QVERIFY2(answeredAfterMs < listensAfterMs + 60, qPrintable(QString::number(answeredAfterMs)));
        QTest::qWait(600);
        QCOMPARE(answers(), 1);
    }

    // A caller that dials on and on, or several callers in a row, cannot
    // make the listener be reopened more than once in five seconds.
    void reportsAtMostOnceInFiveSeconds()
    {
        FakeSrtListener srtListener;
        srtListener.listening = false;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);

        auto first = h.connectedSender(1);
        auto second = h.connectedSender(1);
        QVERIFY(first && second);
        QTimer dialer;
        connect(&dialer, &QTimer::timeout, this, [&] {
            first->send(0, handshakeRequest(srt::HandshakeType::Induction));
            second->send(0, handshakeRequest(srt::HandshakeType::Induction, 0x5678));
        });
        dialer.start(100);
        QVERIFY(SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, 1000));
        QVERIFY(!SrtlaSender::waitFor([&] { return reports.size() > 1; }, 2500));

        // A listener that answers ends the waiting, and nothing more is said.
        srtListener.listening = true;
        QVERIFY(!SrtlaSender::waitFor([&] { return reports.size() > 1; }, 3000));
    }

    // A stop ends the watch: nothing is reported for a caller left waiting.
    void saysNothingAfterStop()
    {
        FakeSrtListener srtListener;
        srtListener.listening = false;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);
        auto dialing = h.connectedSender(1);
        QVERIFY(dialing);
        dialing->send(0, handshakeRequest(srt::HandshakeType::Induction));
        QVERIFY(SrtlaSender::waitFor([&] { return srtListener.received == 1; }, 1000));
        h.engine.stop();
        QVERIFY(!SrtlaSender::waitFor([&] { return !reports.isEmpty(); }, 500));
    }
};

QTEST_GUILESS_MAIN(TestCallerWatch)
#include "tst_caller_watch.moc"
