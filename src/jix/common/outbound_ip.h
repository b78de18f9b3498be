// Discovery of the address other machines can use to reach this host (for servers the runner
// starts for its jobs, such as the cache server).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace jix::common {

// The host's outbound address as text ("192.0.2.10", "2001:db8::5"), or nullopt when no
// usable address was found. First asks the routing table which local address would reach the
// public internet (a UDP connect sends no packet); without such a route, picks among the
// global unicast addresses of the network interfaces (see PickInterfaceAddress).
std::optional<std::string> GetOutboundIP();

// One address of one network interface.
struct InterfaceAddress {
  std::string interface;  // "eth0"
  std::string address;    // text form, "192.0.2.10" or "2001:db8::5"
};

// The local address the kernel would use to send to `probe_ip` port 80, found with an
// unsent UDP connect; nullopt when there is no route or the text is not an address.
std::optional<std::string> ProbeOutboundAddress(const std::string& probe_ip);

// True for addresses Go calls global unicast: not unspecified, loopback, multicast,
// link-local or the IPv4 broadcast address. Private ranges count as global unicast.
bool IsGlobalUnicast(const std::string& address);

// Picks the preferred address among `candidates`, ignoring those that are not global unicast:
// interfaces whose name begins with "e" first, then IPv4 before IPv6, then by interface name
// and, on one interface, by the address text. nullopt when none qualifies.
std::optional<std::string> PickInterfaceAddress(std::vector<InterfaceAddress> candidates);

}  // namespace jix::common
