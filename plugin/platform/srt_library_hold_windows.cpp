// The loaded libsrt is found among the process's modules by its exported
// srt_startup. A libsrt linked statically into ffmpeg's DLL exports nothing:
// then nothing is held.

#include "srt_library_hold.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <vector>

namespace {

using SrtCall = int (*)();

// Touched only by the module's entry points, on OBS's main thread.
HMODULE library = nullptr;
SrtCall cleanup = nullptr;

template<typename Call>
Call exported(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace

namespace srt_library_hold {

bool take()
{
    if (library)
        return true;
    HANDLE process = GetCurrentProcess();
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!K32EnumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                               &needed))
        return false;
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    for (HMODULE module : modules) {
        auto startup = exported<SrtCall>(module, "srt_startup");
        auto release = exported<SrtCall>(module, "srt_cleanup");
        if (!startup || !release)
            continue;
        // Our own reference on the module keeps it mapped while we hold it.
        HMODULE pinned = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(startup)), &pinned))
            continue;
        if (startup() < 0) {
            FreeLibrary(pinned);
            continue;
        }
        library = pinned;
        cleanup = release;
        return true;
    }
    return false;
}

void release()
{
    if (!library)
        return;
    cleanup();
    FreeLibrary(library);
    library = nullptr;
    cleanup = nullptr;
}

} // namespace srt_library_hold
