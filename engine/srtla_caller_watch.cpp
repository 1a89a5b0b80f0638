// Callers the local SRT listener does not take. OBS's media source accepts
// one caller and then stops listening until its input is opened again, so a
// sending app that restarts, or returns after an outage, dials into silence
// for many seconds. Seeing every datagram both ways, the engine can tell
// when a caller's handshake gets no answer, and says so; what to do about it
// is the host's business.
#include "srt_control.h"
#include "srtla_engine.h"
#include "srtla_group.h"

namespace {

// A listener on this machine answers a handshake within a millisecond or
// two; callers send it again every 250 ms.
constexpr qint64 answerWaitMs = 100;
// A stream's sender sends every few milliseconds; this much silence on all
// of its links and it is not being fed.
constexpr qint64 fedWithinMs = 400;
constexpr qint64 reportSpacingMs = 5000;
// A caller that sent no induction for this long has stopped dialing.
constexpr qint64 callerGoneMs = 1000;
// A stream that went on after another caller began to dial was live while
// that caller waited: a pause of it is a stall of its links (a tunnel, a
// lift), not an ended app, and must not cost it the listener. That caller
// waits until SRT's peer idle time-out, when the listener has let the silent
// stream go by itself and reopening it cuts nothing.
constexpr qint64 contendedFedWithinMs = 5000;

} // namespace

void SrtlaEngine::noteCallerHandshake(Group &group, const QByteArray &datagram, qint64 now)
{
    // The induction is the caller's first word; once it is answered, the
    // listener is there, whatever becomes of the conclusion.
    if (srt::readHandshakeType(datagram) != srt::HandshakeType::Induction)
        return;
    if (group.dialingSinceMs < 0 || now - group.lastInductionMs > callerGoneMs)
        group.dialingSinceMs = now;
    group.lastInductionMs = now;
    if (group.inductionSinceMs >= 0)
        return;
    group.inductionSinceMs = now;
    group.inductionRefused = false;
    // The timer may be set far out for a caller held back by a live stream.
    if (!callerTimer.isActive() || callerTimer.remainingTime() > answerWaitMs)
        callerTimer.start(int(answerWaitMs));
}

void SrtlaEngine::noteListenerRefused(Group &group)
{
    if (group.inductionSinceMs < 0 || group.inductionRefused)
        return;
    // No need to wait: nothing listens on the port at all. Judged from the
    // event loop, not from inside the read that found the error.
    group.inductionRefused = true;
    callerTimer.start(0);
}

qint64 SrtlaEngine::otherFeedEndsMs(const Group &group, qint64 now) const
{
    qint64 ends = -1;
    for (const GroupPointer &other : groups) {
        if (other.data() == &group || other->lastSrtMs < 0)
            continue;
        const qint64 within = other->lastSrtMs > group.dialingSinceMs ? contendedFedWithinMs : fedWithinMs;
        if (now - other->lastSrtMs <= within)
            ends = qMax(ends, other->lastSrtMs + within);
    }
    return ends;
}

void SrtlaEngine::checkWaitingCallers()
{
    // What waits in the sockets counts: a live stream's latest datagrams, a
    // listener's answer that came while this thread was busy.
    readClientDatagrams();
    QList<QByteArray> waiting;
    for (const GroupPointer &group : std::as_const(groups)) {
        if (group->inductionSinceMs >= 0)
            waiting.append(group->id);
    }
    for (const QByteArray &id : std::as_const(waiting))
        readSrtDatagrams(id);

    const qint64 now = elapsedMs();
    qint64 nextDueMs = -1;
    bool unanswered = false;
    for (const QByteArray &id : std::as_const(waiting)) {
        const auto found = groups.constFind(id);
        if (found == groups.cend() || found.value()->inductionSinceMs < 0)
            continue; // gone, or answered meanwhile
        Group &group = *found.value();
        const qint64 dueMs = group.inductionSinceMs + answerWaitMs;
        if (!group.inductionRefused && now < dueMs) {
            nextDueMs = nextDueMs < 0 ? dueMs : qMin(nextDueMs, dueMs);
            continue;
        }
        // The listener is busy with another sender's live stream: this
        // caller waits its turn, and that stream must not be cut. Looked at
        // again when that stream may have ended, while the caller dials on.
        const qint64 feedEndsMs = otherFeedEndsMs(group, now);
        if (feedEndsMs >= 0 && now - group.lastInductionMs <= callerGoneMs) {
            nextDueMs = nextDueMs < 0 ? feedEndsMs + 1 : qMin(nextDueMs, feedEndsMs + 1);
            continue;
        }
        group.inductionSinceMs = -1;
        group.inductionRefused = false;
        if (feedEndsMs < 0)
            unanswered = true;
    }
    if (nextDueMs >= 0)
        callerTimer.start(int(nextDueMs - now));
    if (!unanswered || (lastCallerReportMs >= 0 && now - lastCallerReportMs < reportSpacingMs))
        return;
    lastCallerReportMs = now;
    emit callerUnanswered();
}
