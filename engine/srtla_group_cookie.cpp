/*
 * Builds and verifies the sealed half of a group id without keeping any record of the ids issued.
 * issue() writes time, address, port and random bytes in place and then signs everything before
 * the seal; check() recomputes that MAC and decodes the address only once it matches. Both go
 * through seal() with the same key, so a change to the offsets or the secret between the two calls
 * makes the id fail.
 */
#include "srtla_group_cookie.h"

#include "srtla_packets.h"

#include <QRandomGenerator64>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Offsets in the full group id.
constexpr int halfAt = srtla::senderKeySize;
constexpr int issuedAt = halfAt;
constexpr int addressAt = halfAt + 8;
constexpr int portAt = halfAt + 24;
constexpr int randomAt = halfAt + 26;
constexpr int sealAt = halfAt + 96;
constexpr int sealSize = srtla::groupIdSize - sealAt;
static_assert(sealSize == int(HmacSha256::size), "the seal is one whole MAC");

// Fills from the last byte backwards: port 40000 (0x9c40) in 2 bytes becomes 9c 40.
void writeBe(char *to, quint64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        to[i] = char(value & 0xff);
}

quint64 readBe(const char *from, int bytes)
{
    quint64 value = 0;
    // Without the quint8 cast, a byte from 0x80 up could sign-extend and overwrite the higher
    // ones.
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | quint8(from[i]);
    return value;
}

// Compared in full whatever differs: how long a check takes says nothing
// about how much of a forged seal was right.
bool sameBytes(const char *a, const char *b, int size)
{
    unsigned char difference = 0;
    for (int i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

GroupCookie::GroupCookie()
{
    setSecret(randomSecret());
}

void GroupCookie::setSecret(const QByteArray &secret)
{
    mac.setKey(reinterpret_cast<const unsigned char *>(secret.constData()), size_t(secret.size()));
}

QByteArray GroupCookie::randomSecret()
{
    QByteArray secret(secretSize, Qt::Uninitialized);
    QRandomGenerator::system()->generate(secret.begin(), secret.end());
    return secret;
}

bool GroupCookie::seal(const char *id, unsigned char (&out)[HmacSha256::size])
{
    return mac.sign(reinterpret_cast<const unsigned char *>(id), sealAt, out);
}

void GroupCookie::issue(QByteArray &id, const Endpoint &source, qint64 issuedUs)
{
    Q_ASSERT(id.size() == srtla::groupIdSize);
    char *bytes = id.data();
    writeBe(bytes + issuedAt, quint64(issuedUs), 8);
    // IPv4 v4-mapped, as toIPv6Address gives it.
    const Q_IPV6ADDR address = source.address.toIPv6Address();
    std::memcpy(bytes + addressAt, address.c, 16);
    writeBe(bytes + portAt, source.port, 2);
    // The 70 random bytes round up to 18 words, 72 bytes; the copy leaves the last two out.
    quint32 random[(sealAt - randomAt + 3) / 4];
    QRandomGenerator64::global()->fillRange(random);
    std::memcpy(bytes + randomAt, random, sealAt - randomAt);
    unsigned char sealed[HmacSha256::size];
    // Signed last: the MAC covers the sender key and the fields above, so they must be final here.
    if (!seal(bytes, sealed))
        std::fill(std::begin(sealed), std::end(sealed), 0);
    std::memcpy(bytes + sealAt, sealed, sealSize);
}

std::optional<GroupCookie::Contents> GroupCookie::check(const QByteArray &id, qint64 nowUs)
{
    if (id.size() != srtla::groupIdSize)
        return std::nullopt;
    const char *bytes = id.constData();
    const auto issuedUs = qint64(readBe(bytes + issuedAt, 8));
    // Tested before the MAC, so a stale id costs no hashing. A set top bit reads as negative; past
    // the first two tests the subtraction cannot overflow. An id issued at 5'000'000 still passes
    // at 15'000'000.
    if (issuedUs < 0 || issuedUs > nowUs || nowUs - issuedUs > lifetimeUs)
        return std::nullopt;
    unsigned char sealed[HmacSha256::size];
    if (!seal(bytes, sealed) || !sameBytes(reinterpret_cast<const char *>(sealed), bytes + sealAt, sealSize))
        return std::nullopt;

    Q_IPV6ADDR raw;
    std::memcpy(raw.c, bytes + addressAt, 16);
    QHostAddress address(raw);
    // IPv4 senders as plain IPv4, as the engine keeps their endpoints.
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address.setAddress(ipv4);
    return Contents{issuedUs, Endpoint{address, quint16(readBe(bytes + portAt, 2))}};
}
