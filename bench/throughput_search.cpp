#include "throughput_search.h"

namespace bench {

namespace {

constexpr double floodDps = 4e6;

bool clean(const RunResult &run)
{
    return run.lost() == 0 && run.sendFailures == 0 && !run.senderLimited();
}

} // namespace

SearchResult findZeroLoss(Relay &relay, const PathSockets &paths, CountingListener &listener,
                          const SearchPlan &plan)
{
    SearchResult search;
    auto runAt = [&](double dps, double seconds) {
        LoadPlan load;
        load.datagramsPerSecond = dps;
        load.seconds = seconds;
        search.runs.push_back(runLoad(relay, paths, listener, load));
        return search.runs.back();
    };

    const RunResult flood = runAt(floodDps, plan.floodSeconds);
    search.floodDps = double(flood.received) / plan.floodSeconds;
    // The low end is not tried first: the deciding runs below step down
    // from it should no step have passed.
    double low = 0.7 * search.floodDps;
    double high = 1.05 * search.floodDps;
    for (int step = 0; step < plan.steps; ++step) {
        const double middle = (low + high) / 2;
        if (clean(runAt(middle, plan.stepSeconds)))
            low = middle;
        else
            high = middle;
    }
    for (int tries = 0; tries < 4; ++tries, low *= 0.95) {
        const RunResult confirm = runAt(low, plan.seconds);
        if (clean(confirm)) {
            search.best = confirm;
            search.found = true;
            break;
        }
    }
    return search;
}

} // namespace bench
