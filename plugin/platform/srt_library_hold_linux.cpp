// The loaded libsrt is found among the process's shared objects by its
// exported srt_startup, whatever its build is called (libsrt-gnutls.so.1.5,
// libsrt-openssl.so.1.5, libsrt.so.1.5).

#include "srt_library_hold.h"

#include <cstring>

#include <dlfcn.h>
#include <link.h>

namespace {

using SrtCall = int (*)();

// Touched only by the module's entry points, on OBS's main thread.
void *library = nullptr;
SrtCall cleanup = nullptr;

int visit(dl_phdr_info *info, size_t, void *)
{
    const char *name = info->dlpi_name;
    if (!name || !std::strstr(name, "libsrt"))
        return 0;
    // Adds a reference to the object already loaded, so that it stays
    // mapped while we hold it; loads nothing new.
    void *handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return 0;
    auto startup = reinterpret_cast<SrtCall>(dlsym(handle, "srt_startup"));
    auto release = reinterpret_cast<SrtCall>(dlsym(handle, "srt_cleanup"));
    if (!startup || !release || startup() < 0) {
        dlclose(handle);
        return 0;
    }
    library = handle;
    cleanup = release;
    return 1;
}

} // namespace

namespace srt_library_hold {

bool take()
{
    if (!library)
        dl_iterate_phdr(visit, nullptr);
    return library != nullptr;
}

void release()
{
    if (!library)
        return;
    cleanup();
    dlclose(library);
    library = nullptr;
    cleanup = nullptr;
}

} // namespace srt_library_hold
