// Who gets a place: the bounds on links and groups, and which group gives
// way to a newcomer when one is reached.
#include "srtla_engine.h"
#include "srtla_group.h"

namespace {

// A real sender bonds a handful of links.
constexpr int linksPerGroup = 16;

// Of the groups the listener never answered, the one silent the longest:
// it is the likeliest to be a stranger's or a sender that went away. A
// group the listener answered carries, or carried, a stream and never gives
// way.
class Stalest
{
public:
    explicit Stalest(const Group *spared) : spared(spared) {}
    void consider(const Group &candidate)
    {
        if (&candidate == spared || candidate.caller.wasTaken())
            return;
        if (!found || candidate.lastActivityMs < found->lastActivityMs)
            found = &candidate;
    }
    const Group *group() const { return found; }

private:
    const Group *spared;
    const Group *found = nullptr;
};

} // namespace

void SrtlaEngine::setGroupTableLimit(int limit)
{
    groupTableLimit = limit;
}

bool SrtlaEngine::makeRoomForLink(const Group *group, const Endpoint &source)
{
    if (group && group->paths.size() >= linksPerGroup)
        return false;
    const quint64 network = NetworkShare::networkOf(source.address);
    const bool newToNetwork = !group || !networkShare.hasGroup(network, group->id);
    if (newToNetwork && networkShare.groups(network).size() >= NetworkShare::groupsPerNetwork
        && !giveWayInNetwork(network, group))
        return false;
    while (networkShare.links(network) >= NetworkShare::linksPerNetwork) {
        if (!giveWayInNetwork(network, group))
            return false;
    }
    return group || groups.size() < groupLimit || giveWayInTable();
}

bool SrtlaEngine::giveWayInNetwork(quint64 network, const Group *spared)
{
    Stalest stalest(spared);
    for (const NetworkShare::Member &member : networkShare.groups(network)) {
        if (const GroupPointer candidate = groups.value(member.groupId))
            stalest.consider(*candidate);
    }
    return giveWay(stalest.group());
}

bool SrtlaEngine::giveWayInTable()
{
    // A scan of the whole table, up to 4096 groups: some tens of
    // microseconds, paid only by a REG2 that brings a valid, fresh id while
    // the table is full, and each such REG2 needs a REG1 answered to an
    // address the sender holds.
    Stalest stalest(nullptr);
    for (const GroupPointer &candidate : std::as_const(groups))
        stalest.consider(*candidate);
    return giveWay(stalest.group());
}

bool SrtlaEngine::giveWay(const Group *group)
{
    if (!group)
        return false;
    const QByteArray id = group->id;
    removeGroup(id, tr("Platz für einen neuen Sender"));
    return true;
}
