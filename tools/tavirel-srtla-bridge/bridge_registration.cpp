// Registration without blocking: REG1 for the group, REG2 per link, retried
// every second until answered; keepalives; and the probing of silent links
// that finds out when the receiver has forgotten the group.
#include "srtla_bridge.h"
#include "srtla_packets.h"

namespace {

constexpr qint64 retryMs = 1000;
constexpr qint64 keepaliveMs = 1000;
// Three missed keepalive echoes.
constexpr qint64 silenceMs = 3000;
// A REG_NGP this soon after a new id answers a REG2 with the id before it.
constexpr qint64 staleAnswerMs = 500;

bool due(qint64 last, qint64 now, qint64 interval)
{
    return last < 0 || now - last >= interval;
}

} // namespace

void SrtlaBridge::registerGroup()
{
    for (int link = 0; link < linkCount(); ++link) {
        if (sender.isLinkOpen(link)) {
            sender.send(link, SrtlaSender::makeRegister1(senderKey));
            lastRegister1Ms = clock.elapsed();
            return;
        }
    }
    lastRegister1Ms = clock.elapsed();
    say(QStringLiteral("bridge: no open link to register the group on"));
}

void SrtlaBridge::registerLink(int link)
{
    sender.send(link, srtla::makeRegister2(currentId));
    links[size_t(link)].lastRegisterMs = clock.elapsed();
}

void SrtlaBridge::forgetRegistrations()
{
    currentId.clear();
    for (LinkState &state : links)
        state.registered = false;
    allRegistered = false;
}

void SrtlaBridge::restart()
{
    say(QStringLiteral("bridge: restart, REG1 with the same key"));
    forgetRegistrations();
    registerGroup();
}

void SrtlaBridge::onAnswer(int link, SrtlaSender::Answer answer)
{
    switch (answer) {
    case SrtlaSender::Answer::Register2:
        // A REG2 for an id we already use is the answer to a repeated REG1
        // that got lost on the way back; a new id means a new group.
        if (sender.groupId().startsWith(senderKey) && sender.groupId() != currentId)
            onGroupRegistered();
        break;
    case SrtlaSender::Answer::Register3:
        if (!currentId.isEmpty())
            onLinkRegistered(link);
        break;
    case SrtlaSender::Answer::RegisterNoGroup:
        // Late answers for an earlier id say nothing about the current one; a
        // true REG_NGP comes again with the next REG2 retry.
        if (!currentId.isEmpty() && clock.elapsed() - groupRegisteredMs >= staleAnswerMs) {
            say(QStringLiteral("bridge: link %1: receiver does not know the group, registering a new one")
                    .arg(link));
            forgetRegistrations();
            registerGroup();
        }
        break;
    case SrtlaSender::Answer::RegisterError:
        links[size_t(link)].registered = false;
        allRegistered = false;
        say(QStringLiteral("bridge: link %1 %2 refused (REG_ERR)").arg(link).arg(linkName(link)));
        break;
    case SrtlaSender::Answer::None:
        break;
    }
}

void SrtlaBridge::onGroupRegistered()
{
    forgetRegistrations();
    currentId = sender.groupId();
    groupRegisteredMs = clock.elapsed();
    // The head is the key, as the receiver logs it; the tail tells groups apart.
    say(QStringLiteral("bridge: group registered %1 (id ends %2)")
            .arg(QString::fromLatin1(currentId.left(6).toHex()),
                 QString::fromLatin1(currentId.right(3).toHex())));
    for (int link = 0; link < linkCount(); ++link) {
        if (sender.isLinkOpen(link))
            registerLink(link);
    }
}

void SrtlaBridge::onLinkRegistered(int link)
{
    LinkState &state = links[size_t(link)];
    // Only real traffic ends a silence, so that an idle link under passive
    // probing reports it once, not after every REG3.
    state.lastReceivedMs = clock.elapsed();
    if (!state.registered) {
        state.registered = true;
        say(QStringLiteral("bridge: link %1 %2 registered").arg(link).arg(linkName(link)));
    }
    if (!allRegistered && allOpenLinksRegistered()) {
        allRegistered = true;
        int open = 0;
        for (int i = 0; i < linkCount(); ++i)
            open += sender.isLinkOpen(i) ? 1 : 0;
        say(QStringLiteral("bridge: all %1 links registered").arg(open));
    }
}

bool SrtlaBridge::allOpenLinksRegistered() const
{
    for (int link = 0; link < linkCount(); ++link) {
        if (sender.isLinkOpen(link) && !links[size_t(link)].registered)
            return false;
    }
    return true;
}

void SrtlaBridge::housekeeping()
{
    if (dark)
        return;
    const qint64 now = clock.elapsed();
    if (currentId.isEmpty()) {
        if (due(lastRegister1Ms, now, retryMs))
            registerGroup();
        return;
    }
    for (int link = 0; link < linkCount(); ++link) {
        if (!sender.isLinkOpen(link))
            continue;
        LinkState &state = links[size_t(link)];
        if (!state.registered) {
            allRegistered = false;
            if (due(state.lastRegisterMs, now, retryMs))
                registerLink(link);
            continue;
        }
        if (!options.passiveProbe && due(state.lastKeepaliveMs, now, keepaliveMs)) {
            sender.sendKeepalive(link);
            state.lastKeepaliveMs = now;
            ++state.keepalives;
        }
        // A receiver that restarted drops our traffic without a word; only a
        // REG2 makes it say REG_NGP.
        if (now - state.lastReceivedMs > silenceMs && due(state.lastRegisterMs, now, retryMs)) {
            if (!state.silent) {
                state.silent = true;
                say(QStringLiteral("bridge: link %1 silent, sending REG2 again").arg(link));
            }
            registerLink(link);
        }
    }
}
