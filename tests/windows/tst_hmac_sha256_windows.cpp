// The group ids' seal on Windows (CNG's reusable HMAC-SHA256): the RFC 4231
// answers, each MAC under a key starting from the key alone, and a new key
// taking the old one's place.

#include "hmac_sha256.h"
#include "windows_check.h"

#include <cstring>
#include <string>

using namespace windows_check;

namespace {

std::string hexOf(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string signed_(HmacSha256 &mac, const std::string &data)
{
    unsigned char out[HmacSha256::size];
    if (!mac.sign(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out))
        return "(failed)";
    return hexOf(out, sizeof out);
}

bool keyed(HmacSha256 &mac, const std::string &key)
{
    return mac.setKey(reinterpret_cast<const unsigned char *>(key.data()), key.size());
}

struct Case
{
    const char *what;
    std::string key;
    std::string data;
    const char *mac;
};

} // namespace

int main()
{
    const Case cases[] = {
        {"RFC 4231, case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231, case 2: a key shorter than the MAC", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231, case 6: a key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };

    HmacSha256 unkeyed;
    unsigned char out[HmacSha256::size] = {1};
    check(!unkeyed.sign(reinterpret_cast<const unsigned char *>("data"), 4, out) && out[0] == 1,
          "no MAC without a key");

    // One object through every case: each new key replaces the last one.
    HmacSha256 mac;
    for (const Case &c : cases) {
        check(keyed(mac, c.key), c.what);
        check(signed_(mac, c.data) == c.mac, c.what);
        check(signed_(mac, c.data) == c.mac, "the same MAC the second time under the key");
    }
    std::printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
