// The texts of the wine transport's line protocol, written as hex so that a
// line holds any bytes: the Linux side (tests/online/https_client_wine_bridge.cpp)
// and the Windows side (winhttp_transport_host.cpp) both use these.

#pragma once

#include <string>

namespace tavirel::hex_text {

// "-" stands for the empty text, so that no field of a line is empty.
inline std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    if (bytes.empty())
        return "-";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

inline std::string fromHex(const std::string &hex)
{
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace tavirel::hex_text
