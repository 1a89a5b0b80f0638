// UTF-8 to and from the UTF-16 of the Windows API (its ...W calls), for the
// Windows-only code of the dock and of the HTTPS transport.

#pragma once

#include <windows.h>

#include <string>

namespace wide_text {

inline std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

inline std::string narrow(const wchar_t *wide, size_t count)
{
    if (count == 0)
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, int(count), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, int(count), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

} // namespace wide_text
