#include "hmac_sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <vector>

struct HmacSha256::State
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Kept to make the hash object again should one MAC fail halfway.
    std::vector<unsigned char> key;

    void dropHash()
    {
        if (hash)
            BCryptDestroyHash(hash);
        hash = nullptr;
    }

    bool makeHash()
    {
        dropHash();
        // Reusable: each finished MAC leaves the object ready for the next
        // one under the same key, with no new object and no hashing of the
        // key.
        if (BCryptCreateHash(algorithm, &hash, nullptr, 0, key.data(), ULONG(key.size()),
                             BCRYPT_HASH_REUSABLE_FLAG)
            < 0)
            hash = nullptr;
        return hash != nullptr;
    }
};

HmacSha256::HmacSha256() : state(std::make_unique<State>())
{
    if (BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)
        < 0)
        state->algorithm = nullptr;
}

HmacSha256::~HmacSha256()
{
    state->dropHash();
    if (state->algorithm)
        BCryptCloseAlgorithmProvider(state->algorithm, 0);
}

bool HmacSha256::setKey(const unsigned char *key, std::size_t keySize)
{
    state->dropHash();
    state->key.assign(key, key + keySize);
    if (!state->algorithm || keySize > ULONG_MAX)
        return false;
    return state->makeHash();
}

bool HmacSha256::sign(const unsigned char *data, std::size_t dataSize, unsigned char (&out)[size])
{
    if (!state->hash || dataSize > ULONG_MAX)
        return false;
    unsigned char result[size];
    if (BCryptHashData(state->hash, const_cast<PUCHAR>(data), ULONG(dataSize), 0) < 0
        || BCryptFinishHash(state->hash, result, ULONG(size), 0) < 0) {
        // What the object holds now is unknown: the next MAC starts afresh.
        state->makeHash();
        return false;
    }
    std::copy(result, result + size, out);
    return true;
}
