/*
 * Checks CallerSession by feeding it the packets a caller and a listener would send, without
 * sockets and with the time given as plain milliseconds. A sequence is a list of steps, each a
 * word and a socket id, and a helper turns each step into its packet and the matching session
 * call. One table checks where a sequence leaves the session, another which inductions it keeps
 * back during a redial, and a last test checks what the calls report. Order matters throughout,
 * since each step acts on the state left by the earlier ones.
 */
#include "srt_control.h"
#include "srtla_caller_session.h"
#include "srtla_packets.h"

#include <QTest>

namespace {

using State = CallerSession::State;

// The listener's own socket id, which its answers name.
constexpr quint32 listenerId = 0x4c000001;
// Three different ids, so that a packet meant for one cannot match another: the caller that dials
// first, a caller that dials after it, and a socket that belongs to neither.
constexpr quint32 first = 0x1111;
constexpr quint32 second = 0x2222;
constexpr quint32 older = 0x42;

enum class Word {
    CallerInduction,
    CallerConclusion,
    // To the listener's socket given.
    CallerShutdown,
    // The listener's packets are addressed to the caller's socket, and its handshakes also name
    // listenerId as their sender.
    ListenerInduction,
    ListenerConclusion,
    ListenerRefusal,
    ListenerAck,
    ListenerKeepalive,
    ListenerShutdown,
    // This and the next are events, not packets; their socket goes unused and is written as 0.
    PortRefused,
    WaitJudged,
};

struct Step
{
    Word word;
    // The caller's socket for the caller's handshakes and the listener's
    // words; the listener's for the caller's Shutdown.
    quint32 socket;
};

// A bare header of four words, 16 bytes, with the destination socket last.
QByteArray control(srt::ControlType type, quint32 destination)
{
    QByteArray packet;
    for (const quint32 word : {0x80000000u | quint32(type) << 16, 0u, 0u, destination})
        srtla::appendBe32(packet, word);
    return packet;
}

// The type is a plain number rather than the enum, so that a refusal's reason code fits the same
// field. Header, eight words and 16 zero bytes make 64 bytes.
QByteArray handshake(quint32 type, quint32 destination, quint32 ownSocket)
{
    QByteArray packet = control(srt::ControlType::Handshake, destination);
    for (const quint32 word : {5u, 0u, 0u, 1500u, 8192u, type, ownSocket, 0u})
        srtla::appendBe32(packet, word);
    packet.append(16, '\0');
    return packet;
}

// Only the listener's words yield an outcome. For the others the call's own result is dropped and
// Nothing comes back, so a test that needs that result calls the session directly.
CallerSession::Outcome apply(CallerSession &session, const Step &step, qint64 now)
{
    using HS = srt::HandshakeType;
    switch (step.word) {
    case Word::CallerInduction:
        session.callerRequested(handshake(quint32(HS::Induction), 0, step.socket), now);
        break;
    case Word::CallerConclusion:
        session.callerRequested(handshake(quint32(HS::Conclusion), 0, step.socket), now);
        break;
    case Word::CallerShutdown:
        session.callerShutDown(control(srt::ControlType::Shutdown, step.socket));
        break;
    case Word::ListenerInduction:
        return session.listenerSaid(handshake(quint32(HS::Induction), step.socket, listenerId), now);
    case Word::ListenerConclusion:
        return session.listenerSaid(handshake(quint32(HS::Conclusion), step.socket, listenerId), now);
    case Word::ListenerRefusal:
        // A reason code in place of a handshake type makes this a refusal.
        return session.listenerSaid(handshake(1003, step.socket, listenerId), now);
    case Word::ListenerAck:
        // An ACK carries at least one word after its header, here zero.
        return session.listenerSaid(control(srt::ControlType::Ack, step.socket) + QByteArray(4, '\0'), now);
    case Word::ListenerKeepalive:
        return session.listenerSaid(control(srt::ControlType::Keepalive, step.socket), now);
    case Word::ListenerShutdown:
        return session.listenerSaid(control(srt::ControlType::Shutdown, step.socket), now);
    case Word::PortRefused:
        session.portRefused();
        break;
    case Word::WaitJudged:
        session.endWait();
        break;
    }
    return CallerSession::Outcome::Nothing;
}

} // namespace

// The test tables store their cells as QVariant, which needs the type known to Qt's meta-object
// system.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(CallerSession::State)

class TestCallerSession : public QObject
{
    Q_OBJECT

private slots:
    // Where a group's caller stands after what it and the listener said.
    void followsTheWordsOfBothSides_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<State>("state");
        // All of the group's traffic passes; the listener holds a connection
        // with it; the listener took one of its callers at some time.
        QTest::addColumn<bool>("passesAll");
        QTest::addColumn<bool>("holds");
        QTest::addColumn<bool>("taken");

        const Step induction{Word::CallerInduction, first};
        const Step conclusion{Word::CallerConclusion, first};
        const Step inducted{Word::ListenerInduction, first};
        const Step taken{Word::ListenerConclusion, first};
        const Step ack{Word::ListenerAck, first};
        // The closing ACK matters: without it, as in the row that ends at the conclusion's answer,
        // the session is Connected but holds is still false.
        const QList<Step> connected{induction, inducted, conclusion, taken, ack};
        // Takes the steps by value, so that appending leaves the shared list unchanged for the
        // next row.
        const auto then = [](QList<Step> steps, std::initializer_list<Step> more) {
            steps.append(more);
            return steps;
        };

        QTest::newRow("nothing yet") << QList<Step>{} << State::Idle << false << false << false;
        QTest::newRow("an induction") << QList<Step>{induction} << State::Dialing << false << false << false;
        // A refused port does not end the wait: the test below expects isWaiting for this state
        // too.
        QTest::newRow("an induction the port refused")
            << QList<Step>{induction, {Word::PortRefused, 0}} << State::PortRefused << false << false << false;
        // Ending the wait leads back to Idle, unlike a refused port.
        QTest::newRow("an induction judged unanswered")
            << QList<Step>{induction, {Word::WaitJudged, 0}} << State::Idle << false << false << false;
        // Any listening SRT socket answers anyone's induction.
        QTest::newRow("an induction answer") << QList<Step>{induction, inducted} << State::Inducted << false << false
                                             << false;
        // Only the conclusion's answer makes the session pass everything; the induction's answer
        // in the row above does not.
        QTest::newRow("an induction, then a conclusion answer")
            << QList<Step>{induction, inducted, conclusion, taken} << State::Connected << true << false << true;
        QTest::newRow("a conclusion answered without an induction")
            << QList<Step>{conclusion, taken} << State::Connected << true << false << true;
        // A listener's packet to the waiting caller's socket proves the connection, even if the
        // conclusion's answer was never seen.
        QTest::newRow("a word to the caller's socket")
            << QList<Step>{induction, ack} << State::Connected << true << true << true;
        // The answer has to name the caller that is waiting; one for another socket leaves the
        // dial as it was.
        QTest::newRow("a conclusion answer to another caller")
            << QList<Step>{induction, {Word::ListenerConclusion, older}} << State::Dialing << false << false << false;
        QTest::newRow("a keepalive to another socket")
            << QList<Step>{induction, {Word::ListenerKeepalive, older}} << State::Dialing << false << false << false;
        QTest::newRow("a stream") << connected << State::Connected << true << true << true;
        QTest::newRow("the caller repeats its conclusion")
            << then(connected, {conclusion}) << State::Connected << true << true << true;
        // Of requests from a new socket only an induction starts a new dial, as the rows with the
        // second caller show. This conclusion changes nothing.
        QTest::newRow("a request from another socket, not an induction")
            << then(connected, {{Word::CallerConclusion, second}}) << State::Connected << true << true << true;
        // The listener never took this caller, so taken stays false, whereas it stays true after a
        // shutdown.
        QTest::newRow("the listener refuses")
            << QList<Step>{induction, inducted, conclusion, {Word::ListenerRefusal, first}} << State::Idle << false
            << false << false;
        QTest::newRow("the listener shuts the connection down")
            << then(connected, {{Word::ListenerShutdown, first}}) << State::Idle << false << false << true;
        QTest::newRow("another connection's shutdown")
            << then(connected, {{Word::ListenerShutdown, older}}) << State::Connected << true << true << true;
        // The caller addresses its shutdown to the listener's socket, an id the session can know
        // from the listener's handshakes.
        QTest::newRow("the caller hangs up")
            << then(connected, {{Word::CallerShutdown, listenerId}}) << State::Idle << false << false << true;
        // A late ACK must not revive the connection, although the same ACK does connect a caller
        // that is still dialing.
        QTest::newRow("the caller hangs up, the listener's last ACK comes after")
            << then(connected, {{Word::CallerShutdown, listenerId}, ack}) << State::Idle << false << false << true;
        QTest::newRow("the listener shuts down, its last ACK comes after")
            << then(connected, {{Word::ListenerShutdown, first}, ack}) << State::Idle << false << false << true;
        QTest::newRow("the caller's shutdown to another listener socket")
            << then(connected, {{Word::CallerShutdown, older}}) << State::Connected << true << true << true;
        // The app's SRT caller dials again on the same links: the old
        // connection holds the listener until the listener lets it go.
        QTest::newRow("a new caller while the old connection is held")
            << then(connected, {{Word::CallerInduction, second}}) << State::Dialing << false << true << true;
        // State follows the new caller and holds the old connection, so the old one's shutdown
        // clears holds while the dial goes on.
        QTest::newRow("...the old connection's shutdown")
            << then(connected, {{Word::CallerInduction, second}, {Word::ListenerShutdown, first}}) << State::Dialing
            << false << false << true;
        // The new caller counts as connected at once, without the old connection having been shut
        // down.
        QTest::newRow("...the new caller taken")
            << then(connected, {{Word::CallerInduction, second}, {Word::ListenerConclusion, second}})
            << State::Connected << true << true << true;
    }
    void followsTheWordsOfBothSides()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(State, state);
        QFETCH(bool, passesAll);
        QFETCH(bool, holds);
        QFETCH(bool, taken);
        CallerSession session;
        // Every step happens at 1000, and holds is asked about that same moment, so the listener's
        // quiet time plays no part here.
        for (const Step &step : std::as_const(steps))
            apply(session, step, 1000);
        QCOMPARE(session.state(), state);
        QCOMPARE(session.passesAll(), passesAll);
        QCOMPARE(session.holds(1000), holds);
        QCOMPARE(session.wasTaken(), taken);
        // Derived from the state rather than given a column: Inducted, with an answer already
        // there, is no longer waiting.
        QCOMPARE(session.isWaiting(), state == State::Dialing || state == State::PortRefused);
    }

    // A listener opened again at 300 ms, redialed until 1300 ms, for a
    // caller whose induction at 0 went unanswered: which of the caller's
    // own inductions the engine keeps from it, and whether it redials on.
    void keepsTheCallersInductionsWhileRedialing_data()
    {
        // The last three inputs describe one request sent after the redial began: from which
        // socket, whether it is a conclusion, and when. The two results are whether it is kept
        // from the listener and whether redialing continues a millisecond later.
        QTest::addColumn<bool>("answeredAt310");
        QTest::addColumn<quint32>("socket");
        QTest::addColumn<bool>("conclusion");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("redialsOn");

        QTest::newRow("the caller dials on, unanswered")
            << false << first << false << qint64(320) << true << true;
        // At 400 the answer is 90 ms old and may still be on its way to the caller, so the repeat
        // is kept back; the redial itself is over.
        QTest::newRow("a repeat that crosses the answer")
            << true << first << false << qint64(400) << true << false;
        // At 600, 290 ms after the answer, the repeat is let through so that the listener can
        // answer again. Where the limit lies between 90 and 290 ms is not fixed by these rows.
        QTest::newRow("a repeat once the answer got lost")
            << true << first << false << qint64(600) << false << false;
        // The answer at 310 was for the first socket. The second has none yet, so its induction is
        // kept and redialed.
        QTest::newRow("a new dial after the answer")
            << true << second << false << qint64(400) << true << true;
        // A conclusion is let through, even at a time when a repeated induction would be kept.
        QTest::newRow("a conclusion") << true << first << true << qint64(400) << false << false;
        // The end time itself no longer belongs to the redial: at exactly 1300 the induction
        // passes.
        QTest::newRow("after the redial") << false << first << false << qint64(1300) << false << false;
    }
    void keepsTheCallersInductionsWhileRedialing()
    {
        QFETCH(bool, answeredAt310);
        QFETCH(quint32, socket);
        QFETCH(bool, conclusion);
        QFETCH(qint64, at);
        QFETCH(bool, kept);
        QFETCH(bool, redialsOn);
        CallerSession session;
        apply(session, {Word::CallerInduction, first}, 0);
        // Ends the first wait, so that the state check after redial shows it going from Idle back
        // to Dialing.
        session.endWait();
        session.redialUntil(1300);
        QVERIFY(session.redial(300));
        QCOMPARE(session.state(), State::Dialing);
        if (answeredAt310)
            apply(session, {Word::ListenerInduction, first}, 310);

        const auto type = conclusion ? srt::HandshakeType::Conclusion : srt::HandshakeType::Induction;
        const QByteArray request = handshake(quint32(type), 0, socket);
        // Has to come before redial, because keeping a request can change the answer: at 400, with
        // the first socket answered, redialing stops for its repeat but goes on for the second
        // socket.
        QCOMPARE(session.takesOver(request, at), kept);
        QCOMPARE(session.redial(at + 1), redialsOn);
        // What was kept becomes the induction to redial, byte for byte.
        if (kept)
            QCOMPARE(session.latestInduction(), request);
    }

    // What the engine is told to act on.
    void tellsTheEngineWhatChanged()
    {
        CallerSession session;
        // Returns true when a wait begins, and false for the repeat at 350, which moves
        // lastInductionMs but leaves waitingSinceMs at 100.
        QVERIFY(session.callerRequested(handshake(quint32(srt::HandshakeType::Induction), 0, first), 100));
        // Dialing on is the same wait.
        QVERIFY(!session.callerRequested(handshake(quint32(srt::HandshakeType::Induction), 0, first), 350));
        QCOMPARE(session.waitingSinceMs(), 100);
        QCOMPARE(session.lastInductionMs(), 350);
        // Reports the change only once; a second refusal during the same wait returns false.
        QVERIFY(session.portRefused());
        QVERIFY(!session.portRefused());
        QCOMPARE(apply(session, {Word::ListenerAck, older}, 400), CallerSession::Outcome::Nothing);
        // Connected is reported once, when the caller is taken; the repeated answer yields
        // Nothing.
        QCOMPARE(apply(session, {Word::ListenerConclusion, first}, 400), CallerSession::Outcome::Connected);
        QCOMPARE(apply(session, {Word::ListenerConclusion, first}, 400), CallerSession::Outcome::Nothing);
        QCOMPARE(apply(session, {Word::ListenerAck, first}, 500), CallerSession::Outcome::Nothing);
        // The listener last spoke at 500. The quiet time includes its last millisecond, and one
        // more ends the hold.
        QVERIFY(session.holds(500 + CallerSession::listenerQuietMs));
        QVERIFY(!session.holds(501 + CallerSession::listenerQuietMs));
        QVERIFY(!session.callerShutDown(control(srt::ControlType::Shutdown, older)));
        // Asking holds about a later time did not end the connection, so the shutdown still finds
        // one to release.
        QCOMPARE(apply(session, {Word::ListenerShutdown, first}, 600), CallerSession::Outcome::Released);
        // The right listener socket this time, but the connection is already gone, so there is
        // nothing to report.
        QVERIFY(!session.callerShutDown(control(srt::ControlType::Shutdown, listenerId)));
        // Its last words answer nobody; a new caller's refusal counts.
        QCOMPARE(apply(session, {Word::ListenerRefusal, first}, 700), CallerSession::Outcome::Nothing);
        // A new dial is needed before a refusal can count, since the session was Idle after the
        // shutdown.
        apply(session, {Word::CallerInduction, second}, 700);
        QCOMPARE(apply(session, {Word::ListenerRefusal, second}, 700), CallerSession::Outcome::Refused);
    }
};

QTEST_GUILESS_MAIN(TestCallerSession)
#include "tst_caller_session.moc"
