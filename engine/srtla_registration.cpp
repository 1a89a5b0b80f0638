// Sender registration: REG1 makes a group, REG2 adds a link to it.
#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"

#include <QRandomGenerator64>

namespace {

void fillRandomTail(QByteArray &id)
{
    auto *random = QRandomGenerator64::global();
    for (int i = srtla::senderKeySize; i < srtla::groupIdSize; ++i)
        id[i] = char(random->generate() & 0xff);
}

} // namespace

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

    QByteArray id = key;
    id.resize(srtla::groupIdSize);
    do {
        fillRandomTail(id);
    } while (groups.contains(id));

    auto group = GroupPointer::create();
    group->id = id;
    group->senderKey = key;
    group->registeredFrom = source;
    group->lastAddress = source;
    group->hasLastAddress = false;
    group->lastActivityMs = elapsedMs();
    group->createdMs = group->lastActivityMs;
    group->traffic.startAt(group->createdMs);

    registrationIndex.insert(source, id);
    senderKeyIndex.insert(key, id);
    groups.insert(id, group);

    sendToEndpoint(srtla::makeRegister2(id), source);
    emit logMessage(tr("REG1 | Neue Gruppe %1 von %2:%3")
                        .arg(shortGroupId(id), hostText(source.address))
                        .arg(source.port));
}

void SrtlaEngine::handleRegister2(const QByteArray &datagram, const Endpoint &source)
{
    const QByteArray id(datagram.constData() + 2, srtla::groupIdSize);

    const auto found = groups.constFind(id);
    if (found == groups.cend()) {
        sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterNoGroup), source);
        return;
    }
    const auto owner = pathIndex.constFind(source);
    if (owner != pathIndex.cend() && owner.value() != id) {
        sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterError), source);
        return;
    }

    const GroupPointer group = found.value();
    const qint64 now = elapsedMs();
    if (!group->paths.contains(source)) {
        if (!group->hasLinks) {
            // Beyond the limit a sender is told no rather than accepted and
            // then left without a socket towards the listener.
            if (linkedGroups >= linkedGroupLimit) {
                sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegisterError), source);
                return;
            }
            group->hasLinks = true;
            ++linkedGroups;
        }
        Path path{source, now, {}, now, ++group->linksJoined, {}};
        path.traffic.startAt(now);
        group->paths.insert(source, path);
        pathIndex.insert(source, id);
        emit logMessage(tr("REG3 | Weg %1:%2 verbunden, Gruppe %3")
                            .arg(hostText(source.address))
                            .arg(source.port)
                            .arg(shortGroupId(id)));
    }
    group->lastActivityMs = now;
    group->lastAddress = source;
    sendToEndpoint(srtla::makeTypeOnly(srtla::typeRegister3), source);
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
    if (group->hasLinks)
        --linkedGroups;
    for (auto path = group->paths.cbegin(); path != group->paths.cend(); ++path)
        pathIndex.remove(path.key());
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
