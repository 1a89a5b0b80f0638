/*
 * Computes HMAC-SHA256 through OpenSSL's EVP_MAC: one context, made at construction, is keyed by
 * setKey and restarted by each sign, so calls on one object must not overlap.
 */
#include "hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

struct HmacSha256::State
{
    EVP_MAC *mac = nullptr;
    EVP_MAC_CTX *context = nullptr;
    bool keyed = false;
};

HmacSha256::HmacSha256() : state(std::make_unique<State>())
{
    // A failed fetch leaves both pointers null; setKey then returns false.
    state->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (state->mac)
        state->context = EVP_MAC_CTX_new(state->mac);
}

HmacSha256::~HmacSha256()
{
    EVP_MAC_CTX_free(state->context);
    EVP_MAC_free(state->mac);
}

bool HmacSha256::setKey(const unsigned char *key, std::size_t keySize)
{
    // Cleared first, so a failed key change leaves sign() refusing instead of using the former
    // key.
    state->keyed = false;
    if (!state->context)
        return false;
    // An array, since the parameter takes a non-const pointer; length 0 makes OpenSSL measure the
    // string.
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
    state->keyed = EVP_MAC_init(state->context, key, keySize, parameters) == 1;
    return state->keyed;
}

bool HmacSha256::sign(const unsigned char *data, std::size_t dataSize, unsigned char (&out)[size])
{
    if (!state->keyed)
        return false;
    // Without a key, init starts over from the padded key kept from setKey:
    // no hashing of it again.
    unsigned char result[size];
    std::size_t length = 0;
    if (EVP_MAC_init(state->context, nullptr, 0, nullptr) != 1
        || EVP_MAC_update(state->context, data, dataSize) != 1
        || EVP_MAC_final(state->context, result, &length, sizeof result) != 1 || length != size)
        return false;
    // Copied only once all 32 bytes are there, so a failed step never leaves `out` half written.
    std::copy(result, result + size, out);
    return true;
}
