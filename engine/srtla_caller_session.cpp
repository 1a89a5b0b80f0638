#include "srtla_caller_session.h"

#include "srt_control.h"

namespace {

// Longer than the answer to an induction takes to reach a caller over a
// phone's links: a repeat that comes sooner crossed it on the way.
constexpr qint64 answerOnItsWayMs = 250;

} // namespace

bool CallerSession::callerRequested(const QByteArray &handshake, qint64 now)
{
    const quint32 socket = srt::readHandshakeSocket(handshake).value_or(0);
    const bool induction = srt::readHandshakeType(handshake) == srt::HandshakeType::Induction;
    // Only a new caller's induction ends a connection: a connected caller
    // repeats its conclusion when the answer got lost, and anything else
    // shaped as a request must not cut a live stream.
    if (current == State::Connected && (!induction || socket == callerSocketId))
        return false;
    callerSocketId = socket;
    // The induction is a caller's first word: the wait is for its answer.
    if (!induction)
        return false;
    latestInductionMs = now;
    keepInduction(handshake);
    if (isWaiting())
        return false;
    current = State::Dialing;
    waitSinceMs = now;
    return true;
}

bool CallerSession::callerShutDown(const QByteArray &shutdown)
{
    if (heldSocketId == 0)
        return false;
    const quint32 destination = srt::readDestinationSocket(shutdown).value_or(0);
    if (listenerSocketId != 0 && destination != listenerSocketId)
        return false;
    release();
    return true;
}

bool CallerSession::portRefused()
{
    if (current != State::Dialing)
        return false;
    current = State::PortRefused;
    return true;
}

CallerSession::Outcome CallerSession::listenerSaid(const QByteArray &datagram, qint64 now)
{
    const std::optional<quint32> destination = srt::readDestinationSocket(datagram);
    if (!destination || *destination == 0)
        return Outcome::Nothing;
    const quint32 to = *destination;

    if (srt::isHandshake(datagram)) {
        // Answers to a caller before this one count for nothing.
        if (to != callerSocketId)
            return Outcome::Nothing;
        const std::optional<srt::HandshakeType> type = srt::readHandshakeType(datagram);
        if (!type)
            return Outcome::Nothing;
        if (*type == srt::HandshakeType::Induction) {
            // The listener is there; whether it takes the caller, its
            // answer to the conclusion tells.
            if (isWaiting()) {
                current = State::Inducted;
                waitSinceMs = -1;
                inductedMs = now;
            }
            return Outcome::Nothing;
        }
        if (*type == srt::HandshakeType::Conclusion) {
            if (current == State::Connected)
                return Outcome::Nothing;
            connect(to, srt::readHandshakeSocket(datagram).value_or(0));
            return Outcome::Connected;
        }
        if (srt::isRefusal(*type)) {
            current = State::Idle;
            waitSinceMs = -1;
            return Outcome::Refused;
        }
        return Outcome::Nothing;
    }

    if (srt::isControl(datagram, srt::ControlType::Shutdown)) {
        if (to != heldSocketId)
            return Outcome::Nothing;
        release();
        return Outcome::Released;
    }

    // Acknowledgements while a stream flows, keepalives through a stall.
    if (to == callerSocketId) {
        listenerWordMs = now;
        if (current == State::Connected) {
            heldSocketId = to;
            return Outcome::Nothing;
        }
        connect(to, 0);
        return Outcome::Connected;
    }
    if (to == heldSocketId)
        listenerWordMs = now;
    return Outcome::Nothing;
}

void CallerSession::endWait()
{
    if (isWaiting())
        current = State::Idle;
    waitSinceMs = -1;
}

bool CallerSession::redial(qint64 now)
{
    if (!isRedialing(now) || lastInduction.isEmpty() || current == State::Inducted
        || current == State::Connected)
        return false;
    if (!isWaiting()) {
        current = State::Dialing;
        waitSinceMs = now;
    }
    return true;
}

bool CallerSession::takesOver(const QByteArray &request, qint64 now)
{
    if (!isRedialing(now) || srt::readHandshakeType(request) != srt::HandshakeType::Induction)
        return false;
    const quint32 socket = srt::readHandshakeSocket(request).value_or(0);
    if (socket == callerSocketId) {
        if (current == State::Connected)
            return false;
        // Later than that, the answer got lost: the caller asks again.
        if (current == State::Inducted && now - inductedMs >= answerOnItsWayMs)
            return false;
    } else if (current == State::Inducted || current == State::Connected) {
        // A new dial: what the listener said was for the one before.
        current = State::Idle;
    }
    callerSocketId = socket;
    latestInductionMs = now;
    keepInduction(request);
    return true;
}

void CallerSession::keepInduction(const QByteArray &handshake)
{
    // The engine hands in views of its read buffers; a repeat is the same.
    if (handshake != lastInduction)
        lastInduction = QByteArray(handshake.constData(), handshake.size());
}

void CallerSession::connect(quint32 callerSocket, quint32 listenerSocket)
{
    current = State::Connected;
    waitSinceMs = -1;
    heldSocketId = callerSocket;
    listenerSocketId = listenerSocket;
    taken = true;
}

void CallerSession::release()
{
    // What the listener still sent the connection before it ended, arriving
    // late, answers nobody.
    if (heldSocketId == callerSocketId) {
        callerSocketId = 0;
        if (current == State::Connected)
            current = State::Idle;
    }
    heldSocketId = 0;
    listenerSocketId = 0;
    listenerWordMs = -1;
}

void CallerSession::shiftTimes(qint64 ms)
{
    for (qint64 *time : {&waitSinceMs, &latestInductionMs, &inductedMs, &redialEndMs, &listenerWordMs}) {
        if (*time >= 0)
            *time -= ms;
    }
}
