#pragma once

// HMAC-SHA256 under one key, by the system's own library (libcrypto, or
// Windows' CNG): it seals the group id every REG1 is answered with, so a
// flood of forged REG1 costs one MAC each. Qt's portable SHA-256 took 4 us a
// MAC, libcrypto's 0.5 us, which left a 2-core machine room for the app's
// stream beside 50 000 forged REG1 a second. Free of Qt, so that its
// Windows part is tried under wine on its own.

#include <cstddef>
#include <memory>

class HmacSha256
{
public:
    static constexpr std::size_t size = 32;

    HmacSha256();
    ~HmacSha256();
    HmacSha256(const HmacSha256 &) = delete;
    HmacSha256 &operator=(const HmacSha256 &) = delete;

    // False when the library refused it; sign() fails until a key is taken.
    bool setKey(const unsigned char *key, std::size_t keySize);
    // The MAC of `data` under the key into `out`; false, and `out` left
    // alone, when the library failed.
    bool sign(const unsigned char *data, std::size_t dataSize, unsigned char (&out)[size]);

private:
    struct State;
    std::unique_ptr<State> state;
};
