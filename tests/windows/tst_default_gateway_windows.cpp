// The default routers from Windows' IP helper API: each family's answer is
// empty or an address that parses (a link-local IPv6 router with its
// interface index). Under wine they come from the machine's own routes.
#include "default_gateway.h"
#include "windows_check.h"

#include <ws2tcpip.h>

#include <string>

namespace {

bool parses(int family, const std::string &text)
{
    const std::string address = text.substr(0, text.find('%'));
    unsigned char bytes[16];
    return inet_pton(family, address.c_str(), bytes) == 1;
}

} // namespace

int main()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const std::string ipv4 = portmap::defaultGatewayIpv4();
    const std::string ipv6 = portmap::defaultGatewayIpv6();
    std::printf("IPv4 router: '%s', IPv6 router: '%s'\n", ipv4.c_str(), ipv6.c_str());
    windows_check::check(ipv4.empty() || parses(AF_INET, ipv4), "the IPv4 router is empty or an address");
    windows_check::check(ipv6.empty() || parses(AF_INET6, ipv6), "the IPv6 router is empty or an address");
    windows_check::check(ipv4 != "0.0.0.0" && ipv6 != "::", "an on-link route is not taken for a router");
    WSACleanup();
    return windows_check::failures == 0 ? 0 : 1;
}
