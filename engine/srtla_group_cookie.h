#pragma once

#include "platform/hmac_sha256.h"
#include "srtla_records.h"

#include <QByteArray>

#include <optional>

// The receiver's half of a group id, made so that a REG1 stores nothing:
// anyone may send REG1 from any number of forged sources, and only a sender
// that received the answer can bring the id back in a REG2. The half says
// when and to whom it was issued, sealed with a secret of this run:
//   0..7     issue time, microseconds of the engine's clock, big-endian
//   8..23    the REG1's source address, IPv4 as v4-mapped IPv6
//   24..25   its port, big-endian
//   26..95   random bytes: two ids issued alike still differ
//   96..127  HMAC-SHA256(secret, sender key || bytes 0..95)
class GroupCookie
{
public:
    // How long an id may wait for its first REG2: as long as a group without
    // links lived when a REG1 made one (8 s, and a sweep's 2 s).
    static constexpr qint64 lifetimeUs = 10'000'000;
    static constexpr int secretSize = 32;

    struct Contents
    {
        qint64 issuedUs = 0;
        Endpoint source;
    };

    GroupCookie();

    // Ids sealed with the previous secret no longer pass.
    void setSecret(const QByteArray &secret);
    static QByteArray randomSecret();

    // Writes the receiver's half of `id`, whose first 128 bytes are the
    // sender key; `id` must be a full group id.
    void issue(QByteArray &id, const Endpoint &source, qint64 issuedUs);

    // What the id says, when this secret sealed it no more than lifetimeUs
    // before `nowUs` and not after it.
    std::optional<Contents> check(const QByteArray &id, qint64 nowUs);

private:
    // The seal over the sender key and the first 96 bytes of the half; false
    // when the MAC could not be made, and an id sealed so never passes.
    bool seal(const char *id, unsigned char (&out)[HmacSha256::size]);

    // Kept and reused: a REG1 costs one MAC and no set-up of a hash.
    HmacSha256 mac;
};
