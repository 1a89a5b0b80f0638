#include "mapping_worker.h"

#include "address_kind.h"
#include "retry_schedule.h"

#include <algorithm>
#include <chrono>
#include <future>

namespace portmap {
namespace {

// How often an open mapping is looked at: a router that restarted has it
// back within this and a request or two.
constexpr int checkMs = 5000;
// Every request: NAT-PMP's and PCP's three tries.
constexpr int requestMs = 1750;
// Taking the port back at the stop; a quit cuts it shorter.
constexpr int removalMs = 2000;

} // namespace

MappingWorker::MappingWorker(quint32 leaseSeconds, std::vector<std::unique_ptr<RouterProtocol>> protocols,
                             bool ipv6)
    : lease(leaseSeconds), ipv6(ipv6), protocols(std::move(protocols))
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { current ? watch() : seek(); });
}

MappingWorker::~MappingWorker() = default;

void MappingWorker::open(quint16 newPort)
{
    takeBack();
    port = newPort;
    unmappedSince.start();
    retryMs = 0;
    seek();
}

std::vector<bool> MappingWorker::discoverAll()
{
    std::vector<bool> found(protocols.size(), false);
    // A pinhole only for a machine that has an address the world can reach.
    if (protocols.empty() || (ipv6 && ownGlobalIpv6().isNull()))
        return found;
    // Side by side: SSDP waits out its second, a silent NAT-PMP or PCP
    // server its three tries.
    std::vector<std::future<bool>> looks;
    for (size_t i = 1; i < protocols.size(); ++i) {
        RouterProtocol *protocol = protocols[i].get();
        looks.push_back(std::async(std::launch::async,
                                   [this, protocol] { return protocol->discover(budget(requestMs)); }));
    }
    found[0] = protocols[0]->discover(budget(requestMs));
    for (size_t i = 1; i < protocols.size(); ++i)
        found[i] = looks[i - 1].get();
    return found;
}

void MappingWorker::seek()
{
    if (port == 0 || quit.begun())
        return;
    seekStarted.start();
    const std::vector<bool> found = discoverAll();
    MappingAttempt outcome = MappingAttempt::noAnswer();
    MappingAttempt refusal = MappingAttempt::noAnswer();
    for (size_t i = 0; i < protocols.size() && !quit.begun(); ++i) {
        if (!found[i])
            continue;
        const MappingAttempt attempt = protocols[i]->map(port, lease, budget(requestMs));
        // A refusal without a reason: a router behind carrier NAT may say
        // more over another protocol.
        if (attempt.outcome == MappingAttempt::Outcome::Refused && attempt.inconclusive) {
            refusal = attempt;
            continue;
        }
        if (attempt.outcome == MappingAttempt::Outcome::NoAnswer)
            continue;
        outcome = attempt;
        if (attempt.outcome == MappingAttempt::Outcome::Mapped)
            current = protocols[i].get();
        break;
    }
    if (outcome.outcome == MappingAttempt::Outcome::NoAnswer &&
        refusal.outcome == MappingAttempt::Outcome::Refused)
        outcome = refusal;
    if (!current) {
        report(outcome);
        retryLater();
        return;
    }
    externalAddress = outcome.externalAddress;
    renewAt = renewalFor(outcome.lifetime);
    lastReport = QStringLiteral("mapped");
    emit mapped(port, current->name(), externalAddress);
    scheduleWatch();
}

void MappingWorker::report(const MappingAttempt &outcome)
{
    QString said;
    switch (outcome.outcome) {
    case MappingAttempt::Outcome::NoPublicAddress:
        said = QStringLiteral("no public address");
        break;
    case MappingAttempt::Outcome::Refused:
        said = QStringLiteral("refused ") + outcome.reason;
        break;
    case MappingAttempt::Outcome::NoAnswer:
        // After a loss its line has said that a new try is under way.
        said = lastReport.isEmpty() ? QStringLiteral("nobody") : lastReport;
        break;
    case MappingAttempt::Outcome::Mapped:
        return;
    }
    if (said == lastReport)
        return;
    lastReport = said;
    switch (outcome.outcome) {
    case MappingAttempt::Outcome::NoPublicAddress:
        emit noPublicAddress();
        break;
    case MappingAttempt::Outcome::Refused:
        emit refused(port, outcome.reason);
        break;
    case MappingAttempt::Outcome::NoAnswer:
        emit nobodyAnswered(port);
        break;
    case MappingAttempt::Outcome::Mapped:
        break;
    }
}

void MappingWorker::watch()
{
    if (!current || quit.begun())
        return;
    if (renewAt.hasExpired()) {
        const MappingAttempt again = current->map(port, lease, budget(requestMs));
        switch (again.outcome) {
        case MappingAttempt::Outcome::Mapped:
            renewAt = renewalFor(again.lifetime);
            noteExternalAddress(again.externalAddress);
            scheduleWatch();
            return;
        case MappingAttempt::Outcome::NoAnswer:
            loseMapping(Loss::Silent, {});
            return;
        case MappingAttempt::Outcome::Refused:
            loseMapping(Loss::Refused, again.reason);
            return;
        case MappingAttempt::Outcome::NoPublicAddress:
            loseMapping(Loss::Missing, {});
            return;
        }
    }
    const MappingCheck look = current->check(budget(requestMs));
    switch (look.verdict) {
    case MappingCheck::Verdict::Held:
        if (!look.address.isEmpty())
            noteExternalAddress(look.address);
        scheduleWatch();
        return;
    case MappingCheck::Verdict::Silent:
        loseMapping(Loss::Silent, {});
        return;
    case MappingCheck::Verdict::Restarted:
        loseMapping(Loss::Restarted, {});
        return;
    case MappingCheck::Verdict::Missing:
        loseMapping(Loss::Missing, {});
        return;
    case MappingCheck::Verdict::Moved:
        loseMapping(Loss::Moved, look.address);
        return;
    }
}

QDeadlineTimer MappingWorker::renewalFor(quint32 lifetime)
{
    // Half the lease, as NAT-PMP and PCP advise; a permanent mapping
    // (lifetime 0) is never due.
    if (lifetime == 0)
        return QDeadlineTimer(QDeadlineTimer::Forever);
    return QDeadlineTimer(std::max<qint64>(1000, qint64(lifetime) * 500));
}

void MappingWorker::noteExternalAddress(const QString &address)
{
    // The provider's reconnect: the same mapping under a new address.
    if (address == externalAddress)
        return;
    externalAddress = address;
    emit mapped(port, current->name(), externalAddress);
}

void MappingWorker::loseMapping(Loss why, const QString &detail)
{
    emit lost(port, why, detail);
    current = nullptr;
    lastReport = QStringLiteral("lost");
    unmappedSince.start();
    retryMs = 0;
    // At once: a router that answers has the mapping back now, one that
    // does not is asked again in a few seconds.
    seek();
}

void MappingWorker::scheduleWatch()
{
    const qint64 untilRenewal = renewAt.isForever() ? checkMs : renewAt.remainingTime();
    timer.start(std::chrono::milliseconds(std::clamp<qint64>(untilRenewal, 0, checkMs)));
}

void MappingWorker::retryLater()
{
    if (quit.begun())
        return;
    retryMs = RetrySchedule::nextDelayMs(unmappedSince.elapsed(), retryMs);
    // From the start of the look that failed: the silent protocols' waits
    // count towards it.
    timer.start(std::chrono::milliseconds(std::max<qint64>(0, retryMs - seekStarted.elapsed())));
}

void MappingWorker::close()
{
    takeBack();
    emit closed();
}

void MappingWorker::takeBack()
{
    timer.stop();
    if (current) {
        current->remove(budget(removalMs));
        current = nullptr;
        emit removed(port);
    }
    port = 0;
    lastReport.clear();
}

} // namespace portmap
