#include "libsrt_in_process.h"

#include <windows.h>

#include <psapi.h>

namespace tavirel::plugin {

std::vector<int> loadedLibsrtVersions()
{
    HANDLE process = GetCurrentProcess();
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    // A module loaded between two calls makes the list longer: ask again.
    for (;;) {
        const auto size = DWORD(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(process, modules.data(), size, &needed))
            return {};
        if (needed <= size)
            break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));

    std::vector<int> versions;
    for (HMODULE module : modules) {
        // Only the module's own exports: one entry per library.
        using GetVersion = int (*)();
        const auto getVersion = reinterpret_cast<GetVersion>(
            reinterpret_cast<void *>(GetProcAddress(module, "srt_getversion")));
        if (getVersion)
            versions.push_back(getVersion());
    }
    return versions;
}

} // namespace tavirel::plugin
