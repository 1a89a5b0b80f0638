// Callers the local SRT listener does not take. OBS's media source accepts
// one caller and then stops listening until its input is opened again, so a
// sending app that restarts, or returns after an outage, dials into silence
// for many seconds. Seeing every datagram both ways, the engine can tell
// when a caller's handshake gets no answer, and says so; what to do about it
// is the host's business.
#include "srt_control.h"
#include "srtla_engine.h"
#include "srtla_group.h"

#include <algorithm>

namespace {

// A listener on this machine answers a handshake within a millisecond or
// two; callers send it again every 250 ms.
constexpr qint64 answerWaitMs = 100;
constexpr qint64 reportSpacingMs = 5000;
// A caller that sent no induction for this long has stopped dialing.
constexpr qint64 callerGoneMs = 1000;
// A listener reopened for a caller has it connected within a second or so;
// until then a stranger dialing on and on could take it first.
constexpr qint64 callerTurnMs = 3000;
// A listener opened again listens within milliseconds, on a busy machine
// within a few hundred; after that the caller's own tries reach it as soon.
constexpr qint64 redialForMs = 1000;
constexpr int redialEveryMs = 20;

} // namespace

quint16 SrtlaEngine::listenerPortOf(const Group &group) const
{
    return group.listenerPort != 0 ? group.listenerPort : srtPort;
}

bool SrtlaEngine::mayDial(const Group &group, quint16 port, qint64 now) const
{
    const ListenerTurn turn = listenerTurns.value(port);
    return turn.untilMs < 0 || now >= turn.untilMs || group.caller.hasTurn();
}

void SrtlaEngine::endCallerTurn(quint16 port)
{
    listenerTurns[port].untilMs = -1;
    for (const GroupPointer &group : std::as_const(groups)) {
        if (listenerPortOf(*group) == port)
            group->caller.endTurn();
    }
}

void SrtlaEngine::awaitListenerAnswer()
{
    // The timer may be set far out for a caller held back by a live stream.
    if (!callerTimer.isActive() || callerTimer.remainingTime() > answerWaitMs)
        callerTimer.start(int(answerWaitMs));
}

void SrtlaEngine::noteListenerRefused(Group &group)
{
    // No need to wait: nothing listens on the port at all. Judged from the
    // event loop, not from inside the read that found the error.
    if (group.caller.portRefused())
        callerTimer.start(0);
}

bool SrtlaEngine::isSameSenderBack(const Group &caller, const Group &silent)
{
    // An app that restarts comes back as a new group over the networks it
    // had, and sends nothing on the old one any more. Phones that share an
    // address (a venue's Wi-Fi, a carrier's NAT) look alike only while the
    // other one is silent since before this one registered, and only when
    // this one uses no network the silent one did not.
    if (caller.paths.isEmpty() || silent.lastActivityMs >= caller.createdMs)
        return false;
    for (auto path = caller.paths.cbegin(); path != caller.paths.cend(); ++path) {
        const QHostAddress &address = path.key().address;
        const bool known = std::any_of(silent.paths.cbegin(), silent.paths.cend(),
                                       [&](const Path &link) { return link.endpoint.address == address; });
        if (!known)
            return false;
    }
    return true;
}

qint64 SrtlaEngine::listenerHeldUntilMs(const Group &caller, qint64 now) const
{
    // Only the listener can say that a stream is live: it holds a stalled
    // stream as long as a flowing one, and nobody else may take its place
    // until it lets that stream go by itself. Each camera's listener holds
    // its own.
    qint64 until = -1;
    const quint16 port = listenerPortOf(caller);
    for (const GroupPointer &other : groups) {
        if (other.data() == &caller || listenerPortOf(*other) != port || !other->caller.holds(now) ||
            isSameSenderBack(caller, *other))
            continue;
        until = qMax(until, other->caller.latestListenerWordMs() + CallerSession::listenerQuietMs);
    }
    return until;
}

void SrtlaEngine::checkWaitingCallers()
{
    // What waits in the sockets counts: a live stream's latest datagrams, a
    // listener's answer that came while this thread was busy, and its
    // keepalives to a stalled stream, unread while the thread was busy for
    // longer than a hold lasts.
    readClientDatagrams();
    QList<QByteArray> waiting;
    QList<QByteArray> toRead;
    for (const GroupPointer &group : std::as_const(groups)) {
        if (group->caller.isWaiting())
            waiting.append(group->id);
        if (group->caller.isWaiting() || group->caller.latestListenerWordMs() >= 0)
            toRead.append(group->id);
    }
    for (const QByteArray &id : std::as_const(toRead))
        readSrtDatagrams(id);

    const qint64 now = elapsedMs();
    qint64 nextDueMs = -1;
    QList<GroupPointer> unanswered;
    for (const QByteArray &id : std::as_const(waiting)) {
        const auto found = groups.constFind(id);
        if (found == groups.cend() || !found.value()->caller.isWaiting())
            continue; // gone, or answered meanwhile
        Group &group = *found.value();
        const CallerSession &session = group.caller;
        const qint64 dueMs = session.waitingSinceMs() + answerWaitMs;
        if (session.state() != CallerSession::State::PortRefused && now < dueMs) {
            nextDueMs = nextDueMs < 0 ? dueMs : qMin(nextDueMs, dueMs);
            continue;
        }
        // The listener holds another sender's stream: this caller waits its
        // turn, and that stream must not be cut. Looked at again when the
        // listener may have let it go, while the caller dials on.
        const qint64 heldUntilMs = listenerHeldUntilMs(group, now);
        if (heldUntilMs >= 0 && now - session.lastInductionMs() <= callerGoneMs) {
            nextDueMs = nextDueMs < 0 ? heldUntilMs + 1 : qMin(nextDueMs, heldUntilMs + 1);
            continue;
        }
        group.caller.endWait();
        if (heldUntilMs < 0)
            unanswered.append(found.value());
    }
    if (nextDueMs >= 0)
        callerTimer.start(int(nextDueMs - now));
    // Each listener on its own: a camera's caller reopens only its source.
    QHash<quint16, QList<GroupPointer>> unansweredByPort;
    for (const GroupPointer &group : std::as_const(unanswered))
        unansweredByPort[listenerPortOf(*group)].append(group);
    for (auto port = unansweredByPort.cbegin(); port != unansweredByPort.cend(); ++port) {
        ListenerTurn &turn = listenerTurns[port.key()];
        if (turn.lastReportMs >= 0 && now - turn.lastReportMs < reportSpacingMs)
            continue;
        turn.lastReportMs = now;
        endCallerTurn(port.key());
        for (const GroupPointer &group : port.value())
            group->caller.giveTurn();
        listenerTurns[port.key()].untilMs = now + callerTurnMs;
        if (port.key() == srtPort)
            emit callerUnanswered();
        else
            emit cameraCallerUnanswered(port.key());
    }
}

void SrtlaEngine::listenerReopened(quint16 port)
{
    const qint64 now = elapsedMs();
    bool any = false;
    for (const GroupPointer &group : std::as_const(groups)) {
        // Only the callers the listener was opened for, still dialing.
        const CallerSession &session = group->caller;
        if (listenerPortOf(*group) != port || !session.hasTurn() || session.lastInductionMs() < 0
            || now - session.lastInductionMs() > callerGoneMs)
            continue;
        group->caller.redialUntil(now + redialForMs);
        any = true;
    }
    if (!any)
        return;
    redialTimer.start(redialEveryMs);
    redialListeners();
}

void SrtlaEngine::redialListeners()
{
    const qint64 now = elapsedMs();
    bool more = false;
    const QList<GroupPointer> redialing = groups.values();
    for (const GroupPointer &group : redialing) {
        if (!group->caller.isRedialing(now))
            continue;
        more = true;
        // An answer waiting unread ends the redial.
        readSrtDatagrams(group->id);
        if (group->route) {
            performRoute(*group, group->route->redial(now), now);
        } else if (group->caller.redial(now)) {
            awaitListenerAnswer();
            forwardToSrt(*group, group->caller.latestInduction());
        }
    }
    if (!more)
        redialTimer.stop();
}
