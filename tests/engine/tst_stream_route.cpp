// An SRT caller put through to the listener its stream id names, over
// crafted handshakes: what the route sends where at each step.
#include "engine_harness.h"
#include "srt_control.h"
#include "srt_stream_route.h"
#include "srtla_packets.h"

#include <QTest>

#include <initializer_list>

namespace {

using State = SrtStreamRoute::State;
using Event = SrtStreamRoute::Event;
using To = SrtStreamRoute::Action::To;

constexpr quint16 defaultPort = 5002;
constexpr quint16 cam2Port = 5012;
const StreamPorts ports{defaultPort, {{QStringLiteral("cam2"), cam2Port}, {QStringLiteral("cam3"), 5013}}};
const QByteArray fixedSecret = QByteArrayLiteral("a secret of the test's own");

QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (const quint32 value : values)
        srtla::appendBe32(out, value);
    return out;
}

QByteArray control(srt::ControlType type, quint32 destination, int size = srt::headerSize)
{
    QByteArray packet = words({0x80000000u | quint32(type) << 16, 0u, 0u, destination});
    packet.resize(size, '\0');
    return packet;
}

QByteArray handshake(quint32 destination, quint32 type, quint32 socket, quint32 cookie,
                     const QByteArray &extensions = {})
{
    return control(srt::ControlType::Handshake, destination)
           + words({4u, 2u, 0x1000u, 1500u, 8192u, type, socket, cookie}) + QByteArray(16, '\x7f') + extensions;
}

// A phone's SRT caller, by its socket id.
struct Caller
{
    quint32 socket;

    QByteArray induction() const { return handshake(0, quint32(srt::HandshakeType::Induction), socket, 0); }
    QByteArray conclusion(quint32 cookie, const QByteArray &extensions = srtHandshakeRequest()) const
    {
        return handshake(0, quint32(srt::HandshakeType::Conclusion), socket, cookie, extensions);
    }
    QByteArray data(quint32 sequence) const { return srtData(sequence); }
};

// A local listener on `port` and its words to a caller's socket; `cookie`
// is the one it bakes for the route's socket.
struct Listener
{
    quint16 port;
    quint32 cookie;

    // Its answers to an induction and to a conclusion.
    QByteArray induction(const Caller &to) const
    {
        return handshake(to.socket, quint32(srt::HandshakeType::Induction), 0, cookie);
    }
    QByteArray conclusion(const Caller &to) const
    {
        return handshake(to.socket, quint32(srt::HandshakeType::Conclusion), 0x4c000001, 0,
                         srtHandshakeRequest());
    }
    QByteArray refusal(const Caller &to) const { return handshake(to.socket, 1003, 0, 0); }
    QByteArray ack(const Caller &to) const { return control(srt::ControlType::Ack, to.socket, 44); }
};

quint32 cookieOf(const QByteArray &handshake)
{
    return srt::readHandshakeCookie(handshake).value_or(0);
}

// The caller has the route's answer to its induction: the route's cookie.
quint32 induct(SrtStreamRoute &route, const Caller &caller, qint64 now = 0)
{
    const SrtStreamRoute::Action answer = route.fromCaller(caller.induction(), now);
    return answer.to == To::Caller ? cookieOf(answer.datagram) : 0;
}

// Dials all the way: induction, conclusion, the probe answered, the
// conclusion answered. True when the route then passes everything.
bool connectThrough(SrtStreamRoute &route, const Caller &caller, const Listener &listener,
                    const QByteArray &extensions = srtHandshakeRequest())
{
    const quint32 cookie = induct(route, caller);
    route.fromCaller(caller.conclusion(cookie, extensions), 1);
    route.fromListener(listener.induction(caller), listener.port, 2);
    return route.fromListener(listener.conclusion(caller), listener.port, 3).event == Event::Connected
           && route.state() == State::Connected;
}

bool nothing(const SrtStreamRoute::Action &action)
{
    return action.to == To::Nobody && action.datagram.isNull() && action.event == Event::None;
}

// What the listener must get from the route for the caller's conclusion:
// the same bytes with the listener's own cookie.
QByteArray rewritten(const QByteArray &conclusion, quint32 cookie)
{
    return QByteArray(conclusion).replace(srt::headerSize + 28, 4, words({cookie}));
}

} // namespace

Q_DECLARE_METATYPE(SrtStreamRoute::State)
Q_DECLARE_METATYPE(SrtStreamRoute::Event)

class TestStreamRoute : public QObject
{
    Q_OBJECT

private slots:
    void routesByStreamId_data()
    {
        QTest::addColumn<QByteArray>("extensions");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QString>("streamId"); // empty: none
        const QByteArray hsreq = srtHandshakeRequest();
        // A KMREQ as long as an AES-128 key's: it must reach the listener
        // untouched.
        const QByteArray kmreq
            = srtExtension(3, QByteArray::fromHex("122029010000000002000200000004") + QByteArray(25, '\x5a'));
        QTest::newRow("no stream id") << hsreq << defaultPort << QString();
        QTest::newRow("the default id") << hsreq + srtStreamIdExtension("live") << defaultPort << "live";
        QTest::newRow("an unknown id") << hsreq + srtStreamIdExtension("cam9") << defaultPort << "cam9";
        QTest::newRow("a camera's id") << hsreq + srtStreamIdExtension("cam2") << cam2Port << "cam2";
        QTest::newRow("a camera's id with a passphrase")
            << hsreq + kmreq + srtStreamIdExtension("cam2") << cam2Port << "cam2";
        QTest::newRow("a camera's id, differently cased")
            << hsreq + srtStreamIdExtension("Cam2") << defaultPort << "Cam2";
    }
    void routesByStreamId()
    {
        QFETCH(QByteArray, extensions);
        QFETCH(quint16, port);
        QFETCH(QString, streamId);
        SrtStreamRoute route(ports);
        const Caller phone{0x11aa};
        const Listener listener{port, 0xc0c0a};

        // The route answers the induction itself, as a version 5 listener.
        const SrtStreamRoute::Action answer = route.fromCaller(phone.induction(), 0);
        QCOMPARE(answer.to, To::Caller);
        QCOMPARE(answer.datagram.size(), srt::handshakeSize);
        QCOMPARE(srt::readDestinationSocket(answer.datagram), phone.socket);
        QCOMPARE(srt::readHandshakeType(answer.datagram), srt::HandshakeType::Induction);
        QCOMPARE(answer.datagram.mid(srt::headerSize, 8), words({5u, 0x4a17u}));
        const quint32 cookie = cookieOf(answer.datagram);
        QCOMPARE(route.state(), State::Inducted);
        QCOMPARE(route.chosenPort(), quint16(0));

        // The conclusion names the listener, which is sent the caller's
        // induction to learn its cookie.
        const QByteArray conclusion = phone.conclusion(cookie, extensions);
        const SrtStreamRoute::Action probe = route.fromCaller(conclusion, 10);
        QCOMPARE(probe.to, To::Listener);
        QCOMPARE(probe.port, port);
        QCOMPARE(probe.datagram, phone.induction());
        QCOMPARE(route.chosenPort(), port);
        QCOMPARE(route.streamId().value_or(QString()), streamId);

        // The probe's answer stays with the route: the listener gets the
        // conclusion with its own cookie, the rest of it untouched.
        const SrtStreamRoute::Action concluded = route.fromListener(listener.induction(phone), listener.port, 11);
        QCOMPARE(concluded.to, To::Listener);
        QCOMPARE(concluded.port, port);
        QCOMPARE(concluded.datagram, rewritten(conclusion, listener.cookie));
        QCOMPARE(route.state(), State::Concluding);

        const SrtStreamRoute::Action taken = route.fromListener(listener.conclusion(phone), listener.port, 12);
        QCOMPARE(taken.to, To::Caller);
        QCOMPARE(taken.datagram, listener.conclusion(phone));
        QCOMPARE(taken.event, Event::Connected);
        QCOMPARE(route.state(), State::Connected);

        // From now on both ways pass as they came, not even copied.
        const QByteArray data = phone.data(0x100);
        const SrtStreamRoute::Action up = route.fromCaller(data, 20);
        QCOMPARE(up.to, To::Listener);
        QCOMPARE(up.port, port);
        QCOMPARE(up.datagram.constData(), data.constData());
        const QByteArray ack = listener.ack(phone);
        const SrtStreamRoute::Action down = route.fromListener(ack, listener.port, 21);
        QCOMPARE(down.to, To::Caller);
        QCOMPARE(down.datagram.constData(), ack.constData());
        QCOMPARE(route.nextTickMs(), qint64(-1));
    }

    // The engine hands in views of the buffer it reads into, which the
    // next read overwrites: what the route keeps must be its own.
    void whatItKeepsOutlivesTheReadBuffer()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x22bb};
        const Listener listener{cam2Port, 0xc0c0b};
        QByteArray buffer(2048, '\0');
        const auto viewOf = [&buffer](const QByteArray &datagram) {
            buffer.replace(0, datagram.size(), datagram);
            return QByteArray::fromRawData(buffer.constData(), int(datagram.size()));
        };
        const SrtStreamRoute::Action answer = route.fromCaller(viewOf(phone.induction()), 0);
        const QByteArray conclusion = phone.conclusion(cookieOf(answer.datagram), srtHandshakeRequest() + srtStreamIdExtension("cam2"));
        const SrtStreamRoute::Action probe = route.fromCaller(viewOf(conclusion), 10);
        QCOMPARE(probe.datagram, phone.induction());
        buffer.fill('\x55');
        const SrtStreamRoute::Action again = route.tick(10 + SrtStreamRoute::probeRetryMs);
        QCOMPARE(again.datagram, phone.induction());
        const SrtStreamRoute::Action concluded = route.fromListener(viewOf(listener.induction(phone)), cam2Port, 300);
        buffer.fill('\x55');
        QCOMPARE(concluded.datagram, rewritten(conclusion, listener.cookie));
    }

    void repeatsOfTheCallersHandshakes()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x22bb};
        const Listener listener{cam2Port, 0xfeed};
        const quint32 cookie = induct(route, phone);
        // An answer that got lost: the repeat gets the same cookie.
        QCOMPARE(induct(route, phone, 250), cookie);

        const QByteArray cam2 = srtHandshakeRequest() + srtStreamIdExtension("cam2");
        const QByteArray conclusion = phone.conclusion(cookie, cam2);
        QCOMPARE(route.fromCaller(conclusion, 300).to, To::Listener);
        // While the probe is out, repeats wait for its answer.
        QVERIFY(nothing(route.fromCaller(conclusion, 301)));
        const QByteArray expected = rewritten(conclusion, listener.cookie);
        QCOMPARE(route.fromListener(listener.induction(phone), listener.port, 302).datagram, expected);
        // Every later repeat, before and after the listener took it, carries
        // the listener's cookie; answers to probes sent again are the
        // route's too.
        for (const qint64 now : {550, 800}) {
            const SrtStreamRoute::Action repeat = route.fromCaller(conclusion, now);
            QCOMPARE(repeat.to, To::Listener);
            QCOMPARE(repeat.port, cam2Port);
            QCOMPARE(repeat.datagram, expected);
            QVERIFY(nothing(route.fromListener(listener.induction(phone), listener.port, now + 1)));
        }
        QCOMPARE(route.fromListener(listener.conclusion(phone), listener.port, 900).event, Event::Connected);
        QCOMPARE(route.fromCaller(conclusion, 1050).datagram, expected);
        // A copy of the induction arriving late is no restart.
        QVERIFY(nothing(route.fromCaller(phone.induction(), 1100)));
        QCOMPARE(route.state(), State::Connected);
    }

    void howTheListenerAnswersTheConclusion_data()
    {
        QTest::addColumn<int>("word");
        QTest::addColumn<bool>("toCaller");
        QTest::addColumn<SrtStreamRoute::Event>("event");
        QTest::addColumn<SrtStreamRoute::State>("state");
        QTest::newRow("its conclusion") << 0 << true << Event::Connected << State::Connected;
        QTest::newRow("a refusal") << 1 << true << Event::Refused << State::Idle;
        QTest::newRow("an ACK, its answer lost") << 2 << true << Event::Connected << State::Connected;
        QTest::newRow("an ACK to another socket") << 3 << false << Event::None << State::Concluding;
        QTest::newRow("its induction answer again") << 4 << false << Event::None << State::Concluding;
    }
    void howTheListenerAnswersTheConclusion()
    {
        QFETCH(int, word);
        QFETCH(bool, toCaller);
        QFETCH(SrtStreamRoute::Event, event);
        QFETCH(SrtStreamRoute::State, state);
        SrtStreamRoute route(ports);
        const Caller phone{0x33cc};
        const Listener listener{defaultPort, 0xabc};
        route.fromCaller(phone.conclusion(induct(route, phone)), 1);
        route.fromListener(listener.induction(phone), listener.port, 2);
        const QByteArray said[] = {listener.conclusion(phone), listener.refusal(phone), listener.ack(phone),
                                   listener.ack(Caller{0x77}), listener.induction(phone)};
        const SrtStreamRoute::Action action = route.fromListener(said[word], listener.port, 3);
        QCOMPARE(action.to, toCaller ? To::Caller : To::Nobody);
        if (toCaller)
            QCOMPARE(action.datagram, said[word]);
        QCOMPARE(action.event, event);
        QCOMPARE(route.state(), state);
    }

    void aCallerThatNeverConcludes()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x44dd};
        const quint32 cookie = induct(route, phone, 1000);
        QCOMPARE(route.nextTickMs(), 1000 + SrtStreamRoute::callerPatienceMs);
        QVERIFY(nothing(route.tick(1000 + SrtStreamRoute::callerPatienceMs - 1)));
        QCOMPARE(route.state(), State::Inducted);
        const SrtStreamRoute::Action gaveUp = route.tick(1000 + SrtStreamRoute::callerPatienceMs);
        QCOMPARE(gaveUp.to, To::Nobody);
        QCOMPARE(gaveUp.event, Event::CallerSilent);
        QCOMPARE(route.state(), State::Idle);
        QCOMPARE(route.nextTickMs(), qint64(-1));
        // Forgotten: its conclusion now finds no answer it was given.
        QVERIFY(nothing(route.fromCaller(phone.conclusion(cookie), 6000)));
        QCOMPARE(route.chosenPort(), quint16(0));
    }

    void aListenerThatNeverAnswersTheProbe()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x55ee};
        const QByteArray conclusion = phone.conclusion(induct(route, phone), srtStreamIdExtension("cam2"));
        QCOMPARE(route.fromCaller(conclusion, 0).datagram, phone.induction());
        // Sent again as a caller would, then given up.
        qint64 now = 0;
        for (int attempt = 2; attempt <= SrtStreamRoute::probeAttempts; ++attempt) {
            QVERIFY(nothing(route.tick(now + SrtStreamRoute::probeRetryMs - 1)));
            now += SrtStreamRoute::probeRetryMs;
            QCOMPARE(route.nextTickMs(), now);
            const SrtStreamRoute::Action again = route.tick(now);
            QCOMPARE(again.to, To::Listener);
            QCOMPARE(again.port, cam2Port);
            QCOMPARE(again.datagram, phone.induction());
        }
        now += SrtStreamRoute::probeRetryMs;
        const SrtStreamRoute::Action gaveUp = route.tick(now);
        QCOMPARE(gaveUp.to, To::Nobody);
        QCOMPARE(gaveUp.event, Event::ListenerSilent);
        QCOMPARE(route.state(), State::ListenerSilent);
        QVERIFY(nothing(route.tick(now + 1)));

        // The caller still repeats its conclusion: a listener opened again
        // meanwhile is probed afresh, and takes it.
        const Listener reopened{cam2Port, 0x5151};
        now += 100;
        const SrtStreamRoute::Action probe = route.fromCaller(conclusion, now);
        QCOMPARE(probe.to, To::Listener);
        QCOMPARE(probe.datagram, phone.induction());
        QCOMPARE(route.fromListener(reopened.induction(phone), reopened.port, now + 1).datagram,
                 rewritten(conclusion, reopened.cookie));
        QCOMPARE(route.fromListener(reopened.conclusion(phone), reopened.port, now + 2).event, Event::Connected);
    }

    // A listener opened again gets the probe at once, whenever the route
    // still waits for its answer; the repeats count on from there.
    void redialsAListenerOpenedAgain()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x77aa};
        QVERIFY(nothing(route.redial(0)));
        const QByteArray conclusion = phone.conclusion(induct(route, phone), srtStreamIdExtension("cam2"));
        QVERIFY(nothing(route.redial(0)));
        route.fromCaller(conclusion, 0);
        for (const qint64 now : {qint64(100), qint64(120)}) {
            const SrtStreamRoute::Action again = route.redial(now);
            QCOMPARE(again.to, To::Listener);
            QCOMPARE(again.port, cam2Port);
            QCOMPARE(again.datagram, phone.induction());
            QCOMPARE(route.nextTickMs(), now + SrtStreamRoute::probeRetryMs);
        }
        // Given up on, then opened again.
        qint64 now = 120;
        while (route.state() == State::Probing)
            route.tick(now += SrtStreamRoute::probeRetryMs);
        QCOMPARE(route.state(), State::ListenerSilent);
        QCOMPARE(route.redial(now + 1).datagram, phone.induction());
        QCOMPARE(route.state(), State::Probing);

        const Listener reopened{cam2Port, 0x6161};
        QCOMPARE(route.fromListener(reopened.induction(phone), reopened.port, now + 2).datagram,
                 rewritten(conclusion, reopened.cookie));
        QVERIFY(nothing(route.redial(now + 3)));
        QCOMPARE(route.fromListener(reopened.conclusion(phone), reopened.port, now + 4).event,
                 Event::Connected);
        QVERIFY(nothing(route.redial(now + 5)));
    }

    void aSilentListenerIsForgottenOnceTheCallerGivesUp()
    {
        SrtStreamRoute route(ports);
        const Caller phone{0x66ff};
        const QByteArray conclusion = phone.conclusion(induct(route, phone));
        route.fromCaller(conclusion, 0);
        qint64 now = 0;
        while (route.state() == State::Probing)
            route.tick(now += SrtStreamRoute::probeRetryMs);
        QCOMPARE(route.state(), State::ListenerSilent);
        // The caller's last conclusion went out at 0.
        QCOMPARE(route.nextTickMs(), SrtStreamRoute::callerPatienceMs);
        QVERIFY(nothing(route.tick(SrtStreamRoute::callerPatienceMs)));
        QCOMPARE(route.state(), State::Idle);
        QVERIFY(nothing(route.fromCaller(conclusion, SrtStreamRoute::callerPatienceMs + 1)));
    }

    void twoCallersForOneCamera()
    {
        SrtStreamRoute first(ports), second(ports);
        const Caller phone1{0x1001}, phone2{0x2002};
        // The one listener bakes a cookie for each route's socket.
        const Listener forFirst{cam2Port, 0xaaaa}, forSecond{cam2Port, 0xbbbb};
        const QByteArray cam2 = srtHandshakeRequest() + srtStreamIdExtension("cam2");
        const quint32 cookie1 = induct(first, phone1);
        const quint32 cookie2 = induct(second, phone2);
        QCOMPARE(first.fromCaller(phone1.conclusion(cookie1, cam2), 1).port, cam2Port);
        QCOMPARE(second.fromCaller(phone2.conclusion(cookie2, cam2), 1).port, cam2Port);
        // Each route hears only its own caller's answers.
        QVERIFY(nothing(first.fromListener(forSecond.induction(phone2), forSecond.port, 2)));
        QCOMPARE(cookieOf(first.fromListener(forFirst.induction(phone1), cam2Port, 2).datagram), forFirst.cookie);
        QCOMPARE(cookieOf(second.fromListener(forSecond.induction(phone2), cam2Port, 2).datagram),
                 forSecond.cookie);
        QCOMPARE(first.fromListener(forFirst.conclusion(phone1), cam2Port, 3).event, Event::Connected);
        QCOMPARE(second.fromListener(forSecond.conclusion(phone2), cam2Port, 3).event, Event::Connected);
        QCOMPARE(first.chosenPort(), second.chosenPort());

        // Each route keys its cookies with a secret of its own: one's
        // cookie opens nothing in the other, even for the same socket id.
        SrtStreamRoute third(ports), fourth(ports);
        const quint32 thirdsCookie = induct(third, phone1);
        QVERIFY(thirdsCookie != induct(fourth, phone1));
        QVERIFY(nothing(fourth.fromCaller(phone1.conclusion(thirdsCookie), 1)));
        QCOMPARE(fourth.state(), State::Inducted);
    }

    void theSameAppAfterARestart()
    {
        SrtStreamRoute route(ports);
        const Caller before{0x0bef0e}, after{0x0af7e5};
        const Listener cam2{cam2Port, 0x1234}, cam3{5013, 0x4321};
        QVERIFY(connectThrough(route, before, cam2, srtStreamIdExtension("cam2")));
        // A new caller socket's induction starts over.
        const quint32 cookie = induct(route, after, 100);
        QVERIFY(cookie != 0);
        QCOMPARE(route.state(), State::Inducted);
        QCOMPARE(route.chosenPort(), quint16(0));
        // The old connection's words no longer pass either way, nor, once
        // the new one runs to another camera, what the old listener says.
        QVERIFY(nothing(route.fromCaller(before.data(7), 101)));
        QVERIFY(nothing(route.fromListener(cam2.ack(before), cam2.port, 101)));
        QVERIFY(connectThrough(route, after, cam3, srtStreamIdExtension("cam3")));
        QCOMPARE(route.chosenPort(), cam3.port);
        QVERIFY(nothing(route.fromListener(cam2.ack(before), cam2.port, 200)));
        QCOMPARE(route.fromListener(cam3.ack(after), cam3.port, 200).to, To::Caller);
    }

    void malformedOrOutOfTurn_data()
    {
        QTest::addColumn<bool>("probing"); // else only inducted
        QTest::addColumn<quint16>("fromPort"); // the listener's; 0: from the caller
        QTest::addColumn<QByteArray>("datagram");
        const Caller phone{0x99};
        const Listener listener{cam2Port, 0x4242};
        const QByteArray sid = srtStreamIdExtension("cam2");
        // The cookie the route under test gives this caller: each case
        // below fails on one point only.
        SrtStreamRoute twin(ports, fixedSecret);
        const quint32 cookie = induct(twin, phone);
        const auto caller = [](const char *name, const QByteArray &datagram) {
            QTest::newRow(name) << false << quint16(0) << datagram;
        };
        caller("empty", QByteArray());
        caller("one byte", QByteArray(1, '\x80'));
        caller("a bare header", control(srt::ControlType::Handshake, 0));
        caller("an induction cut short", Caller{0x98}.induction().chopped(1));
        caller("an induction from socket 0", Caller{0}.induction());
        caller("a conclusion cut short", phone.conclusion(cookie).left(srt::handshakeSize - 4));
        caller("an extension running past the end", phone.conclusion(cookie, sid.chopped(4)));
        caller("bytes after the extensions", phone.conclusion(cookie, sid + QByteArray(2, '\0')));
        caller("a conclusion without the route's cookie", phone.conclusion(cookie + 1, sid));
        caller("a conclusion of an unanswered caller", Caller{0x98}.conclusion(cookie, sid));
        caller("a handshake to a socket",
               handshake(7, quint32(srt::HandshakeType::Conclusion), phone.socket, cookie, sid));
        caller("data before a connection", phone.data(1));
        caller("a keepalive before a connection", control(srt::ControlType::Keepalive, 0));
        QTest::newRow("the listener before any probe") << false << cam2Port << listener.induction(phone);
        const auto probed = [](const char *name, quint16 port, const QByteArray &datagram) {
            QTest::newRow(name) << true << port << datagram;
        };
        probed("a probe answer cut short", cam2Port, listener.induction(phone).chopped(4));
        probed("a probe answer to another socket", cam2Port, listener.induction(Caller{0x98}));
        probed("a probe answer from another listener", defaultPort, listener.induction(phone));
        probed("the listener's conclusion, unasked", cam2Port, listener.conclusion(phone));
        probed("an ACK during the probe", cam2Port, listener.ack(phone));
        probed("a bare header to the caller", cam2Port, control(srt::ControlType::Handshake, 0x99));
    }
    void malformedOrOutOfTurn()
    {
        QFETCH(bool, probing);
        QFETCH(quint16, fromPort);
        QFETCH(QByteArray, datagram);
        SrtStreamRoute route(ports, fixedSecret);
        const Caller phone{0x99};
        const Listener listener{cam2Port, 0x4242};
        const QByteArray conclusion = phone.conclusion(induct(route, phone), srtStreamIdExtension("cam2"));
        if (probing)
            QCOMPARE(route.fromCaller(conclusion, 1).to, To::Listener);
        const State before = route.state();
        QVERIFY(nothing(fromPort ? route.fromListener(datagram, fromPort, 2) : route.fromCaller(datagram, 2)));
        QCOMPARE(route.state(), before);
        // ...and the real caller gets through as if nothing had come.
        if (!probing)
            QCOMPARE(route.fromCaller(conclusion, 3).port, cam2Port);
        QCOMPARE(route.fromListener(listener.induction(phone), listener.port, 4).datagram,
                 rewritten(conclusion, listener.cookie));
        QCOMPARE(route.fromListener(listener.conclusion(phone), listener.port, 5).event, Event::Connected);
    }
};

QTEST_GUILESS_MAIN(TestStreamRoute)
#include "tst_stream_route.moc"
