// Sender registration: REG1 is answered with a group id and stores nothing,
// the first REG2 that brings the id back makes the group, and each REG2
// adds a link to it.
#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"

void SrtlaEngine::handleRegister1(const QByteArray &datagram, const Endpoint &source)
{
    const QByteArray key(datagram.constData() + 2, srtla::senderKeySize);

    // No two groups share a key, so there is at most one to replace.
    const auto sameSender = senderKeyIndex.constFind(key);
    if (sameSender != senderKeyIndex.cend()) {
        const QByteArray previous = sameSender.value();
        removeGroup(previous, tr("Neue Sitzung desselben Senders"));
    }

    const auto registered = registrationIndex.constFind(source);
    if (registered != registrationIndex.cend()) {
        const QByteArray previous = registered.value();
        removeGroup(previous, tr("Neu-Registrierung"));
    }

    const QByteArray id = issueGroupId(key, source);
    sendToEndpoint(srtla::makeRegister2(id), source);
    emit logMessage(tr("REG1 | Neue Gruppe %1 von %2:%3")
                        .arg(shortGroupId(id), hostText(source.address))
                        .arg(source.port));
}

QByteArray SrtlaEngine::issueGroupId(const QByteArray &key, const Endpoint &source)
{
    lastIssuedUs = qMax(clock.nsecsElapsed() / 1000, lastIssuedUs + 1);
    QByteArray id = key;
    id.resize(srtla::groupIdSize);
    cookie.issue(id, source, lastIssuedUs);
    return id;
}

qint64 SrtlaEngine::cookieClockUs() const
{
    // Never behind an id issued: those may run a little ahead of the clock.
    return qMax(clock.nsecsElapsed() / 1000, lastIssuedUs);
}

void SrtlaEngine::handleRegister2(const QByteArray &datagram, const Endpoint &source)
{
    const QByteArray id(datagram.constData() + 2, srtla::groupIdSize);

    GroupPointer group = groups.value(id);
    std::optional<GroupCookie::Contents> issued;
    if (!group) {
        issued = acceptCookie(id);
        if (!issued) {
            sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterNoGroup), source);
            return;
        }
    }
    const auto owner = pathIndex.constFind(source);
    if (owner != pathIndex.cend() && owner.value() != id) {
        sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterError), source);
        return;
    }

    const qint64 now = elapsedMs();
    if (!group || !group->paths.contains(source)) {
        // Beyond the bounds a sender is told no rather than accepted and
        // then left without a socket towards the listener.
        if (!makeRoomForLink(group.get(), source)) {
            sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterError), source);
            return;
        }
        if (!group)
            group = createGroup(id, *issued, now);
        addPath(*group, source, now);
        emit logMessage(tr("REG3 | Weg %1:%2 verbunden, Gruppe %3")
                            .arg(hostText(source.address))
                            .arg(source.port)
                            .arg(shortGroupId(id)));
    }
    group->lastActivityMs = now;
    group->lastAddress = source;
    sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegister3), source);
}

std::optional<GroupCookie::Contents> SrtlaEngine::acceptCookie(const QByteArray &id)
{
    const qint64 nowUs = cookieClockUs();
    const std::optional<GroupCookie::Contents> issued = cookie.check(id, nowUs);
    const QByteArrayView key(id.constData(), srtla::senderKeySize);
    if (!issued || removedGroups.refuses(key, issued->issuedUs, nowUs))
        return std::nullopt;

    // The latest REG1 wins, as it does when it comes after the group is
    // made: of two ids of one sender, or issued to one endpoint, the later
    // one stays, whichever comes back first.
    const GroupPointer sameSender = groups.value(senderKeyIndex.value(key.toByteArray()));
    const GroupPointer sameSource = groups.value(registrationIndex.value(issued->source));
    for (const GroupPointer &other : {sameSender, sameSource}) {
        if (other && other->issuedUs > issued->issuedUs)
            return std::nullopt;
    }
    if (sameSender)
        removeGroup(sameSender->id, tr("Neue Sitzung desselben Senders"));
    if (sameSource)
        removeGroup(sameSource->id, tr("Neu-Registrierung"));
    return issued;
}

SrtlaEngine::GroupPointer SrtlaEngine::createGroup(const QByteArray &id, const GroupCookie::Contents &issued,
                                                   qint64 now)
{
    auto group = GroupPointer::create();
    group->id = id;
    group->senderKey = id.left(srtla::senderKeySize);
    group->registeredFrom = issued.source;
    group->issuedUs = issued.issuedUs;
    group->lastAddress = issued.source;
    group->hasLastAddress = false;
    group->lastActivityMs = now;
    group->createdMs = now;
    group->traffic.startAt(now);

    registrationIndex.insert(group->registeredFrom, id);
    senderKeyIndex.insert(group->senderKey, id);
    groups.insert(id, group);
    return group;
}

void SrtlaEngine::addPath(Group &group, const Endpoint &source, qint64 now)
{
    Path path{source, now, {}, now, ++group.linksJoined, {}, {}};
    path.traffic.startAt(now);
    group.paths.insert(source, path);
    pathIndex.insert(source, group.id);
    networkShare.addLink(NetworkShare::networkOf(source.address), group.id);
}

void SrtlaEngine::dropPath(Group &group, const Endpoint &endpoint)
{
    if (!group.paths.remove(endpoint))
        return;
    pathIndex.remove(endpoint);
    networkShare.removeLink(NetworkShare::networkOf(endpoint.address), group.id);
}

void SrtlaEngine::removeGroup(const QByteArray &id, const QString &reason)
{
    const auto found = groups.constFind(id);
    if (found == groups.cend())
        return;
    // Held here so the group outlives the log line even if a slot reacts to it.
    const GroupPointer group = found.value();

    registrationIndex.remove(group->registeredFrom);
    senderKeyIndex.remove(group->senderKey);
    // Its id may still be fresh: a REG2 with it must not make it again.
    removedGroups.note(group->senderKey, group->issuedUs, cookieClockUs());
    for (auto path = group->paths.cbegin(); path != group->paths.cend(); ++path) {
        pathIndex.remove(path.key());
        networkShare.removeLink(NetworkShare::networkOf(path.key().address), id);
    }
    if (group->srtSocket) {
        if (group->watchKey != 0) {
            watch.unwatch(*group->srtSocket);
            watchedGroups.remove(group->watchKey);
        }
        group->srtSocket->disconnectFromHost();
        group->srtSocket->close();
    }
    emit logMessage(tr("GRUPPE | %1 entfernt: %2").arg(shortGroupId(id), reason));
    groups.remove(id);
}
