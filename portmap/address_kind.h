#pragma once

#include <QHostAddress>

namespace portmap {

// An IPv4 address a phone on the internet could reach: not private
// (RFC 1918), not shared carrier space (100.64.0.0/10), not loopback,
// link-local or unspecified. Documentation ranges count as public, so
// that the lab's router looks like a real one.
bool isPublicIpv4(const QHostAddress &address);

// A global unicast IPv6 address of this machine that peers outside can
// reach: not link-local, not unique-local, not temporary (privacy addresses
// change under a running mapping). Null when there is none.
QHostAddress ownGlobalIpv6();

// Global, not link-local or unique-local.
bool isGlobalIpv6(const QHostAddress &address);

// The address of this machine that packets to `peer` leave from now, as
// the routing table picks it, without a scope; null when there is no route.
// Sends nothing.
QHostAddress localAddressToward(const QHostAddress &peer);

} // namespace portmap
