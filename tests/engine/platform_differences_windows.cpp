#include "platform_differences.h"

#include <windows.h>

// Windows limits sockets by memory, not by a per-process count.
DescriptorLimit::DescriptorLimit(int) {}

DescriptorLimit::~DescriptorLimit() = default;

bool receiveBufferUncapped()
{
    return true;
}

quint64 countedBytesOfOversizedDatagram(int)
{
    constexpr quint64 engineSlotBytes = 2048;
    return engineSlotBytes + 1;
}

bool udpRefusalsReported()
{
    // Wine's ntdll has an export of its own that Windows' lacks.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}
