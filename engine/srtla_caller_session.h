#pragma once

#include <QByteArray>
#include <QtGlobal>

// What a group's SRT caller and the local SRT listener have said to each
// other, read off the datagrams the engine relays both ways: whether the
// caller dials, whether the listener took it (only then does the rest of
// the group's traffic reach the listener) and whether the listener still
// holds a connection with the group.
//
// Every word is matched to its connection by socket id. The caller names
// its own in its handshakes, and the listener addresses all it sends that
// connection to it; what an older connection of the same group still gets
// keeps that connection's hold alive and does nothing else. The engine
// feeds the events in and acts on what they return; the states and their
// transitions are all here.
class CallerSession
{
public:
    enum class State {
        // No caller, or its connection ended or was refused: only the
        // caller's connection requests reach the listener.
        Idle,
        // The caller's induction waits for the listener's answer.
        Dialing,
        // ...and the listener's port refused the group's datagrams:
        // nothing listens there.
        PortRefused,
        // The listener answered the induction, as any listening SRT socket
        // answers anyone's; the caller's conclusion is still to be taken.
        Inducted,
        // The listener took the caller, with its conclusion answer or a
        // word to the caller's socket: all of the group's traffic passes.
        Connected,
    };

    // What a word of the listener changed, for the engine to act on.
    enum class Outcome {
        Nothing,
        // The caller is connected: its turn, if it had one, is over.
        Connected,
        // The listener refused the caller.
        Refused,
        // The listener let the connection it held go.
        Released,
    };

    // Two and a half keepalive periods: a late keepalive on a busy machine
    // must not end a stream's hold on the listener.
    static constexpr qint64 listenerQuietMs = 2500;

    State state() const { return current; }

    // A connection request of the caller (a handshake to socket 0). True
    // when a wait for the listener's answer begins with it.
    bool callerRequested(const QByteArray &handshake, qint64 now);
    // The caller's Shutdown, passed on to the listener. True when it ended
    // the listener's hold: the caller let the connection go itself.
    bool callerShutDown(const QByteArray &shutdown);
    // The listener's port refused one of the group's datagrams. True when
    // that settles a wait: nothing listens at all.
    bool portRefused();
    // A datagram of the listener to the group.
    Outcome listenerSaid(const QByteArray &datagram, qint64 now);
    // The engine has judged the wait.
    void endWait();

    // The listener was opened again for this caller: while the engine
    // redials, it hands the caller's latest induction on itself, at once and
    // until the listener answers, instead of waiting for the caller's next
    // try a quarter of a second on.
    void redialUntil(qint64 untilMs) { redialEndMs = untilMs; }
    bool isRedialing(qint64 now) const { return now < redialEndMs; }
    // The caller's latest induction goes to the listener once more: true,
    // with the wait for its answer begun, while it is still unanswered.
    bool redial(qint64 now);
    const QByteArray &latestInduction() const { return lastInduction; }
    // An induction of the caller's own that the engine keeps from the
    // listener while it redials, noted as the caller's latest: the engine
    // sends it itself, or the listener's answer to a redial is on its way.
    // A second answer to one induction makes SRT's caller give up.
    bool takesOver(const QByteArray &request, qint64 now);

    // Whether all of the group's traffic may reach the listener.
    bool passesAll() const { return current == State::Connected; }
    bool isWaiting() const { return current == State::Dialing || current == State::PortRefused; }
    qint64 waitingSinceMs() const { return waitSinceMs; }
    qint64 lastInductionMs() const { return latestInductionMs; }

    // The listener holds a connection with this group, live or stalled: it
    // acknowledges a stream as it comes, and while the sender is silent it
    // sends a keepalive a second until its peer idle time-out, when it shuts
    // the connection down. What a sender sends says nothing of it: anyone
    // may send anything to the port.
    bool holds(qint64 now) const { return listenerWordMs >= 0 && now - listenerWordMs <= listenerQuietMs; }
    // When the listener last said something to the connection it holds;
    // -1 while it holds none.
    qint64 latestListenerWordMs() const { return listenerWordMs; }
    // The listener has taken a caller of this group at some time.
    bool wasTaken() const { return taken; }

    // The listener opened again for this caller is its to take first.
    bool hasTurn() const { return turn; }
    void giveTurn() { turn = true; }
    void endTurn() { turn = false; }

    // Moves every time it holds `ms` into the past, as if that much time had
    // passed: for the fuzzer and the benchmark, which do not wait.
    void shiftTimes(qint64 ms);

private:
    void connect(quint32 callerSocket, quint32 listenerSocket);
    void keepInduction(const QByteArray &handshake);
    // The connection the listener held is over.
    void release();

    State current = State::Idle;
    // The caller's own socket id, from its latest request; 0 before any.
    quint32 callerSocketId = 0;
    // The connection the listener holds, by the caller's socket id, and the
    // listener's own socket id for it, which the caller's words carry.
    quint32 heldSocketId = 0;
    quint32 listenerSocketId = 0;
    qint64 waitSinceMs = -1;
    qint64 latestInductionMs = -1;
    // A copy of the caller's latest induction; when the listener last
    // answered one; until when the engine redials.
    QByteArray lastInduction;
    qint64 inductedMs = -1;
    qint64 redialEndMs = -1;
    qint64 listenerWordMs = -1;
    bool turn = false;
    bool taken = false;
};
