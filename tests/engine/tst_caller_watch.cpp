#include "engine_harness.h"
#include "srt_control.h"
#include "srtla_packets.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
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

// An SRT control packet to an established connection's socket.
QByteArray connectedControl(srt::ControlType type, int size = 16)
{
    QByteArray packet = srtControl(quint16(type), size);
    packet[15] = 0x42;
    return packet;
}

// Stands where OBS's SRT listener would: answers each caller's handshake
// while it listens, stays silent while it does not, and leaves its port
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
        });
    }
    ~FakeSrtListener()
    {
        onThread([this] { delete socket; });
        thread.quit();
        thread.wait();
    }

    quint16 port() const { return boundPort; }
    void close()
    {
        onThread([this] { socket->close(); });
    }

    std::atomic<bool> listening{true};
    // Still holds a connection with the peer, dead or not, and keeps
    // sending on it: no answer to a new caller.
    std::atomic<bool> oldConnection{false};
    std::atomic<int> received{0};

private:
    void onThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }

    void answerAll()
    {
        while (socket->hasPendingDatagrams()) {
            QByteArray datagram(int(socket->pendingDatagramSize()), Qt::Uninitialized);
            QHostAddress address;
            quint16 port = 0;
            socket->readDatagram(datagram.data(), datagram.size(), &address, &port);
            ++received;
            if (listening && srt::isConnectionRequest(datagram))
                socket->writeDatagram(answer(datagram), address, port);
            else if (oldConnection)
                socket->writeDatagram(connectedControl(srt::ControlType::Keepalive), address, port);
        }
    }

    // The request turned round: addressed to the caller's socket id.
    static QByteArray answer(const QByteArray &request)
    {
        QByteArray reply = request;
        if (reply.size() >= callerSocketOffset + 4)
            reply.replace(12, 4, request.mid(callerSocketOffset, 4));
        return reply;
    }

    QThread thread;
    QObject context;
    QUdpSocket *socket = nullptr;
    quint16 boundPort = 0;
};

enum class Listener { Answers, Silent, Closed, OldConnectionOnly };
enum class Other { None, Fed, Quiet, StopsWhileCallerDials, PausesWhileCallerDials };
enum class Caller { Dials, OwnControlTraffic };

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
    // listener does and what another sender's group does meanwhile.
    void reportsCallersTheListenerDoesNotTake_data()
    {
        QTest::addColumn<Listener>("listener");
        QTest::addColumn<Other>("other");
        QTest::addColumn<Caller>("caller");
        QTest::addColumn<bool>("reported");
        // Not before this long after the first dial, and looked for this long.
        QTest::addColumn<int>("notBeforeMs");
        QTest::addColumn<int>("watchMs");

        QTest::newRow("answered") << Listener::Answers << Other::None << Caller::Dials << false << 0 << 1000;
        QTest::newRow("unanswered") << Listener::Silent << Other::None << Caller::Dials << true << 0 << 1000;
        QTest::newRow("refused") << Listener::Closed << Other::None << Caller::Dials << true << 0 << 1000;
        QTest::newRow("unanswered, the listener busy with an old connection of the same port")
            << Listener::OldConnectionOnly << Other::None << Caller::Dials << true << 0 << 1000;
        QTest::newRow("unanswered while another group is fed")
            << Listener::Silent << Other::Fed << Caller::Dials << false << 0 << 1000;
        QTest::newRow("refused while another group is fed")
            << Listener::Closed << Other::Fed << Caller::Dials << false << 0 << 1000;
        QTest::newRow("unanswered after another group went quiet")
            << Listener::Silent << Other::Quiet << Caller::Dials << true << 0 << 1000;
        // Its links stall for a second, as in a tunnel: still the listener's.
        QTest::newRow("unanswered, another group's stream pauses while the caller dials")
            << Listener::Silent << Other::PausesWhileCallerDials << Caller::Dials << false << 0 << 3000;
        // Its turn comes once the listener has let that stream go by itself.
        QTest::newRow("unanswered, another group's stream ends while the caller dials")
            << Listener::Silent << Other::StopsWhileCallerDials << Caller::Dials << true << 4500 << 7000;
        QTest::newRow("a live stream's own control traffic")
            << Listener::Silent << Other::None << Caller::OwnControlTraffic << false << 0 << 1000;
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

        // Another sender's stream, a datagram every 10 ms, acknowledged by
        // the listener as a live peer is.
        std::unique_ptr<SrtlaSender> streaming;
        QTimer feeding;
        quint32 sequence = 0;
        if (other != Other::None) {
            streaming = h.connectedSender(1);
            QVERIFY(streaming);
            connect(&feeding, &QTimer::timeout, this, [&] { streaming->send(0, srtData(sequence++)); });
            feeding.start(10);
            QVERIFY(SrtlaSender::waitFor([&] { return srtListener.received >= 10; }, 2000));
            if (other == Other::Quiet) {
                feeding.stop();
                const int before = srtListener.received;
                // Past the time a stream may pause and still count as fed.
                QVERIFY(!SrtlaSender::waitFor([&] { return srtListener.received != before; }, 600));
            }
        }
        if (listener == Listener::Silent)
            srtListener.listening = false;
        if (listener == Listener::Closed)
            srtListener.close();
        if (listener == Listener::OldConnectionOnly) {
            srtListener.listening = false;
            srtListener.oldConnection = true;
        }

        auto dialing = h.connectedSender(1);
        QVERIFY(dialing);
        // As SRT's callers do: the request again every 250 ms until answered.
        QTimer dialer;
        int dials = 0;
        const auto dial = [&] {
            ++dials;
            if (caller == Caller::Dials) {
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
        if (other == Other::StopsWhileCallerDials || other == Other::PausesWhileCallerDials)
            QTimer::singleShot(300, &feeding, &QTimer::stop);
        if (other == Other::PausesWhileCallerDials)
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
        srtListener.listening = false;
        EngineHarness h;
        QVERIFY(h.startTowards(srtListener.port()));
        QSignalSpy reports(&h.engine, &SrtlaEngine::callerUnanswered);

        auto streaming = h.connectedSender(1);
        auto heldBack = h.connectedSender(1);
        QVERIFY(streaming && heldBack);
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

        auto restarted = h.connectedSender(1);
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
