#include "libsrt_in_process.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>

namespace tavirel::plugin {

namespace {

int collectName(dl_phdr_info *info, size_t, void *data)
{
    // The main program and the vDSO come without a file name.
    if (info->dlpi_name && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
    return 0;
}

template<typename Call>
Call symbol(void *handle, const char *name)
{
    return reinterpret_cast<Call>(dlsym(handle, name));
}

} // namespace

std::vector<LoadedLibsrt> loadedLibsrts()
{
    // Names first, dlopen after: the walk holds the loader's lock.
    std::vector<std::string> names;
    dl_iterate_phdr(&collectName, &names);

    std::vector<LoadedLibsrt> found;
    std::vector<LoadedLibsrt::Call> seen;
    for (const std::string &name : names) {
        // RTLD_NOLOAD: a handle to what is there, or none; never a load.
        void *handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
        if (!handle)
            continue;
        // dlsym searches the library's dependencies too, so libavformat
        // finds its libsrt's function: count each function once, and pin
        // the library that has it, not the one that led to it.
        const auto getVersion = symbol<LoadedLibsrt::Call>(handle, "srt_getversion");
        dlclose(handle);
        Dl_info owner{};
        if (!getVersion || std::find(seen.begin(), seen.end(), getVersion) != seen.end()
            || !dladdr(reinterpret_cast<void *>(getVersion), &owner) || !owner.dli_fname)
            continue;
        seen.push_back(getVersion);
        void *pinned = dlopen(owner.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
        if (!pinned)
            continue;
        LoadedLibsrt library;
        library.version = getVersion();
        library.startup = symbol<LoadedLibsrt::Call>(pinned, "srt_startup");
        library.cleanup = symbol<LoadedLibsrt::Call>(pinned, "srt_cleanup");
        library.pin = std::shared_ptr<void>(pinned, [](void *pin) { dlclose(pin); });
        found.push_back(std::move(library));
    }
    return found;
}

} // namespace tavirel::plugin
