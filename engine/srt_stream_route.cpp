#include "srt_stream_route.h"

#include "srt_control.h"
#include "srtla_group_cookie.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

#include <utility>

using To = SrtStreamRoute::Action::To;

SrtStreamRoute::SrtStreamRoute(StreamPorts ports, const QByteArray &cookieSecret)
    : ports(std::move(ports)), secret(cookieSecret.isEmpty() ? GroupCookie::randomSecret() : cookieSecret)
{
}

SrtStreamRoute::Action SrtStreamRoute::fromCaller(const QByteArray &datagram, qint64 nowMs)
{
    // The stream's own traffic costs one look at the header.
    const bool request = srt::isConnectionRequest(datagram);
    if (current == State::Connected && !request)
        return toListener(datagram);
    if (!request || !srt::isWholeHandshake(datagram))
        return {};
    const quint32 socket = *srt::readHandshakeSocket(datagram);
    const srt::HandshakeType type = *srt::readHandshakeType(datagram);
    if (type == srt::HandshakeType::Induction)
        return callerInduction(datagram, socket, nowMs);
    // A conclusion counts only with the cookie this route gave that caller.
    if (type == srt::HandshakeType::Conclusion && caller.socket != 0 && socket == caller.socket
        && srt::readHandshakeCookie(datagram) == caller.ownCookie)
        return callerConclusion(datagram, nowMs);
    return {};
}

SrtStreamRoute::Action SrtStreamRoute::callerInduction(const QByteArray &induction, quint32 socket, qint64 now)
{
    // Nothing could be addressed to socket 0.
    if (socket == 0)
        return {};
    if (socket == caller.socket) {
        // The caller repeats its induction when the answer got lost; a copy
        // that comes late over a slower link, once the caller is past it,
        // gets none.
        if (current != State::Inducted)
            return {};
        caller.wordMs = now;
        return toCaller(srt::inductionAnswer(induction, caller.ownCookie));
    }
    // Another caller, or the same app after a restart: start over.
    reset();
    current = State::Inducted;
    caller.socket = socket;
    caller.ownCookie = cookieFor(socket);
    // Kept past the call: the engine hands in views of its read buffers.
    caller.induction = QByteArray(induction.constData(), induction.size());
    caller.wordMs = now;
    return toCaller(srt::inductionAnswer(induction, caller.ownCookie));
}

SrtStreamRoute::Action SrtStreamRoute::callerConclusion(const QByteArray &conclusion, qint64 now)
{
    caller.wordMs = now;
    switch (current) {
    case State::Inducted:
    case State::ListenerSilent:
        caller.streamId = srt::readStreamId(conclusion);
        caller.port = ports.portFor(caller.streamId);
        caller.conclusion = QByteArray(conclusion.constData(), conclusion.size());
        caller.probesSent = 0;
        current = State::Probing;
        return probe(now);
    case State::Probing:
        // Goes out once the listener's cookie is known.
        caller.conclusion = QByteArray(conclusion.constData(), conclusion.size());
        return {};
    case State::Concluding:
    case State::Connected:
        // A repeat: the listener's answer is still to come, or got lost.
        return toListener(srt::withHandshakeCookie(conclusion, caller.listenerCookie));
    case State::Idle:
        break;
    }
    return {};
}

SrtStreamRoute::Action SrtStreamRoute::fromListener(const QByteArray &datagram, quint16 fromPort, qint64 nowMs)
{
    if (fromPort != caller.port || fromPort == 0)
        return {};
    if (current == State::Connected)
        return toCaller(datagram);
    // Until then only what the listener says to this caller counts.
    if (srt::readDestinationSocket(datagram) != caller.socket)
        return {};
    if (!srt::isHandshake(datagram)) {
        // The listener talks to the caller: it took it, and its answer to
        // the conclusion got lost or comes later.
        if (current != State::Concluding)
            return {};
        current = State::Connected;
        return toCaller(datagram, Event::Connected);
    }
    if (!srt::isWholeHandshake(datagram))
        return {};
    const srt::HandshakeType type = *srt::readHandshakeType(datagram);
    const bool dialing = current == State::Probing || current == State::Concluding;
    if (srt::isRefusal(type) && dialing) {
        reset();
        return toCaller(datagram, Event::Refused);
    }
    if (type == srt::HandshakeType::Induction && current == State::Probing) {
        // The answer to the probe is the route's, not the caller's: the
        // caller holds the route's cookie and is past its induction.
        caller.listenerCookie = *srt::readHandshakeCookie(datagram);
        current = State::Concluding;
        caller.concludingSinceMs = nowMs;
        return toListener(srt::withHandshakeCookie(caller.conclusion, caller.listenerCookie));
    }
    if (type == srt::HandshakeType::Conclusion && current == State::Concluding) {
        current = State::Connected;
        return toCaller(datagram, Event::Connected);
    }
    return {};
}

SrtStreamRoute::Action SrtStreamRoute::tick(qint64 nowMs)
{
    const qint64 due = nextTickMs();
    if (due < 0 || nowMs < due)
        return {};
    switch (current) {
    case State::Inducted:
        reset();
        return Action{To::Nobody, 0, {}, Event::CallerSilent};
    case State::Probing:
        if (caller.probesSent < probeAttempts)
            return probe(nowMs);
        current = State::ListenerSilent;
        return Action{To::Nobody, 0, {}, Event::ListenerSilent};
    case State::Concluding:
        current = State::ListenerSilent;
        return Action{To::Nobody, 0, {}, Event::ListenerSilent};
    case State::ListenerSilent:
        // The caller has stopped repeating its conclusion: it gave up.
        reset();
        return {};
    case State::Idle:
    case State::Connected:
        break;
    }
    return {};
}

SrtStreamRoute::Action SrtStreamRoute::redial(qint64 nowMs)
{
    if (current != State::Probing && current != State::ListenerSilent)
        return {};
    current = State::Probing;
    caller.probeMs = nowMs;
    return toListener(caller.induction);
}

qint64 SrtStreamRoute::nextTickMs() const
{
    switch (current) {
    case State::Inducted:
    case State::ListenerSilent:
        return caller.wordMs + callerPatienceMs;
    case State::Probing:
        return caller.probeMs + probeRetryMs;
    case State::Concluding:
        return caller.concludingSinceMs + callerPatienceMs;
    case State::Idle:
    case State::Connected:
        break;
    }
    return -1;
}

SrtStreamRoute::Action SrtStreamRoute::probe(qint64 now)
{
    ++caller.probesSent;
    caller.probeMs = now;
    return toListener(caller.induction);
}

SrtStreamRoute::Action SrtStreamRoute::toListener(const QByteArray &datagram, Event event) const
{
    return Action{To::Listener, caller.port, datagram, event};
}

SrtStreamRoute::Action SrtStreamRoute::toCaller(const QByteArray &datagram, Event event)
{
    return Action{To::Caller, 0, datagram, event};
}

quint32 SrtStreamRoute::cookieFor(quint32 socket) const
{
    QByteArray message(4, Qt::Uninitialized);
    qToBigEndian(socket, message.data());
    const QByteArray mac = QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256);
    return qFromBigEndian<quint32>(mac.constData());
}

void SrtStreamRoute::reset()
{
    current = State::Idle;
    caller = {};
}
