#include "libsrt_in_process.h"

#include <windows.h>

#include <psapi.h>

namespace tavirel::plugin {

namespace {

template<typename Call>
Call exported(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace

std::vector<LoadedLibsrt> loadedLibsrts()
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

    std::vector<LoadedLibsrt> found;
    for (HMODULE module : modules) {
        // Only the module's own exports: one entry per library.
        const auto getVersion = exported<LoadedLibsrt::Call>(module, "srt_getversion");
        if (!getVersion)
            continue;
        // Our own reference on the module keeps it mapped while we hold it.
        HMODULE pinned = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(getVersion)), &pinned))
            continue;
        LoadedLibsrt library;
        library.version = getVersion();
        library.startup = exported<LoadedLibsrt::Call>(pinned, "srt_startup");
        library.cleanup = exported<LoadedLibsrt::Call>(pinned, "srt_cleanup");
        library.pin = std::shared_ptr<void>(pinned, [](void *pin) { FreeLibrary(static_cast<HMODULE>(pin)); });
        found.push_back(std::move(library));
    }
    return found;
}

} // namespace tavirel::plugin
