#include "libsrt_hold.h"

#include "libsrt_version.h"

namespace tavirel::plugin::libsrt_hold {

namespace {

// Touched only by the module's entry points, on OBS's main thread.
std::vector<LoadedLibsrt> held;

} // namespace

int take(std::vector<LoadedLibsrt> libraries)
{
    if (!held.empty())
        return int(held.size());
    for (LoadedLibsrt &library : libraries) {
        // A libsrt that stops counting once its collector runs would let the
        // first input's cleanup take our reference anyway; and one started
        // from here would crash OBS at exit in such a build.
        if (!library.startup || !library.cleanup || libsrtClosesEverySource(library.version))
            continue;
        if (library.startup() < 0)
            continue;
        held.push_back(std::move(library));
    }
    return int(held.size());
}

void release()
{
    for (const LoadedLibsrt &library : held)
        library.cleanup();
    held.clear();
}

} // namespace tavirel::plugin::libsrt_hold
