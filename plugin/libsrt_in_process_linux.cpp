#include "libsrt_in_process.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>

namespace tavirel::plugin {

namespace {

using GetVersion = int (*)();

int collectName(dl_phdr_info *info, size_t, void *data)
{
    // The main program and the vDSO come without a file name.
    if (info->dlpi_name && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
    return 0;
}

} // namespace

std::vector<int> loadedLibsrtVersions()
{
    // Names first, dlopen after: the walk holds the loader's lock.
    std::vector<std::string> names;
    dl_iterate_phdr(&collectName, &names);

    std::vector<GetVersion> seen;
    std::vector<int> versions;
    for (const std::string &name : names) {
        // RTLD_NOLOAD: a handle to what is there, or none; never a load.
        void *handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
        if (!handle)
            continue;
        // dlsym searches the library's dependencies too, so libavformat
        // finds its libsrt's function: count each function once.
        auto getVersion = reinterpret_cast<GetVersion>(dlsym(handle, "srt_getversion"));
        if (getVersion && std::find(seen.begin(), seen.end(), getVersion) == seen.end()) {
            seen.push_back(getVersion);
            versions.push_back(getVersion());
        }
        dlclose(handle);
    }
    return versions;
}

} // namespace tavirel::plugin
