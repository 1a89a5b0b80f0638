#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <optional>

// Which local SRT listener takes a caller, by the stream id its conclusion
// names, exactly as written: one listener per camera, the default one for
// every other caller.
struct StreamPorts
{
    quint16 defaultPort = 0;
    QHash<QString, quint16> byStreamId;

    quint16 portFor(const std::optional<QString> &streamId) const
    {
        return streamId ? byStreamId.value(*streamId, defaultPort) : defaultPort;
    }
};

// Puts one SRT caller through to the listener its stream id names. The id
// comes only with the caller's conclusion, and the conclusion must carry the
// cookie of the listener that takes it (libsrt drops a wrong one without a
// word), so the route answers the caller's induction itself, and once the
// conclusion names the listener, sends it the caller's induction to learn
// that listener's cookie and writes it into the conclusion and each repeat.
// The probe's answer never reaches the caller. From the listener's answer
// to the conclusion on, every datagram passes unchanged both ways.
//
// Knows no socket: each call says what to send where, and the caller of the
// route sends it, to the listener from the socket that carries the stream.
class SrtStreamRoute
{
public:
    enum class State {
        // No caller, or it ended, was refused or gave up.
        Idle,
        // The caller has the route's cookie; its conclusion is awaited.
        Inducted,
        // The chosen listener was sent the caller's induction.
        Probing,
        // ...answered it, and has the conclusion with its own cookie.
        Concluding,
        // The listener took the caller: everything passes.
        Connected,
        // The listener answered neither the probe nor the conclusion; a
        // repeat of the caller's conclusion tries it again.
        ListenerSilent,
    };

    // What a call changed that the engine may want to tell.
    enum class Event {
        None,
        Connected,
        // The listener refused the caller; the refusal went to the caller.
        Refused,
        ListenerSilent,
        // The caller never brought its conclusion.
        CallerSilent,
    };

    struct Action
    {
        enum class To { Nobody, Caller, Listener };
        To to = To::Nobody;
        // The listener's port, when the datagram goes to a listener.
        quint16 port = 0;
        // Shares the bytes of the datagram handed in when it passes as it
        // came: no copy on the way through.
        QByteArray datagram;
        Event event = Event::None;
    };

    // A caller repeats a handshake that got no answer every 250 ms.
    static constexpr qint64 probeRetryMs = 250;
    // A listener on this machine answers in a millisecond; four tries make
    // a lost datagram no failure and still leave the caller, which gives up
    // 3 s after its first induction, time for a listener opened again.
    static constexpr int probeAttempts = 4;
    // SRT's connect time-out (3 s), and a second for slow links: by then a
    // caller waiting for an answer has given up.
    static constexpr qint64 callerPatienceMs = 4000;

    // `cookieSecret` keys the cookies this route issues; without one the
    // route draws its own.
    explicit SrtStreamRoute(StreamPorts ports, const QByteArray &cookieSecret = {});

    Action fromCaller(const QByteArray &datagram, qint64 nowMs);
    // A datagram from the listener on port `fromPort`: only the chosen one
    // is heard, and after a restart towards another camera the old one's
    // last words are not.
    Action fromListener(const QByteArray &datagram, quint16 fromPort, qint64 nowMs);
    // Probe repeats and time-outs; due at nextTickMs().
    Action tick(qint64 nowMs);
    // The chosen listener was opened again: the probe once more, now, while
    // the listener has still to answer it. Uses none of the probe's
    // attempts; its repeats count from here.
    Action redial(qint64 nowMs);

    State state() const { return current; }
    // When tick() has something to do; -1 when nothing is pending.
    qint64 nextTickMs() const;
    // The listener's port the caller's stream goes to; 0 until its
    // conclusion chose one.
    quint16 chosenPort() const { return caller.port; }
    // The stream id the caller's conclusion named, if any.
    const std::optional<QString> &streamId() const { return caller.streamId; }

private:
    Action callerInduction(const QByteArray &induction, quint32 socket, qint64 now);
    Action callerConclusion(const QByteArray &conclusion, qint64 now);
    Action probe(qint64 now);
    Action toListener(const QByteArray &datagram, Event event = Event::None) const;
    static Action toCaller(const QByteArray &datagram, Event event = Event::None);
    quint32 cookieFor(quint32 socket) const;
    void reset();

    // What the route knows of the caller it puts through; forgotten as a
    // whole when it starts over.
    struct Caller
    {
        quint32 socket = 0;
        // The route's cookie for it, and the chosen listener's.
        quint32 ownCookie = 0;
        quint32 listenerCookie = 0;
        // Its induction, which probes the listener, and latest conclusion.
        QByteArray induction;
        QByteArray conclusion;
        quint16 port = 0;
        std::optional<QString> streamId;
        int probesSent = 0;
        // Its latest handshake the route took, the latest probe, and the
        // first conclusion the listener was sent.
        qint64 wordMs = -1;
        qint64 probeMs = -1;
        qint64 concludingSinceMs = -1;
    };

    StreamPorts ports;
    QByteArray secret;
    State current = State::Idle;
    Caller caller;
};
