/*
 * Tests the outbound-address helpers: IsGlobalUnicast decides whether an address is usable,
 * PickInterfaceAddress chooses among the addresses of interfaces, and ProbeOutboundAddress asks
 * the routing table for a destination.
 */
#include "jix/common/outbound_ip.h"

#include <gtest/gtest.h>

namespace jix::common {
namespace {

TEST(OutboundIP, GlobalUnicast) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"192.0.2.10", true},
      {"10.1.2.3", true},
      {"172.17.0.1", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"127.8.9.1", false},
      {"169.254.3.4", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:db8::5", true},
      {"fd00::1", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.0.2.1", true},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGlobalUnicast(c.addr), c.want) << c.addr;
}

TEST(OutboundIP, InterfaceOrdering) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> in;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"only unusable addresses",
       {{"lo", "127.0.0.1"}, {"lo", "::1"}, {"eth0", "fe80::1"}, {"eth0", "169.254.1.1"}},
       std::nullopt},
      {"exactly one global address", {{"lo", "127.0.0.1"}, {"wlan0", "192.0.2.7"}}, "192.0.2.7"},
      {"e-interfaces first", {{"wlan0", "192.0.2.1"}, {"enp3s0", "192.0.2.200"}}, "192.0.2.200"},
      {"ipv4 before ipv6 on e-interfaces",
       {{"eth0", "2001:db8::1"}, {"eth1", "192.0.2.9"}},
       "192.0.2.9"},
      {"e beats ipv4", {{"wlan0", "192.0.2.1"}, {"eth0", "2001:db8::1"}}, "2001:db8::1"},
      {"same interface by address text",
       {{"eth0", "192.0.2.9"}, {"eth0", "192.0.2.10"}},
       "192.0.2.10"},
      {"then by interface name", {{"eth1", "192.0.2.1"}, {"eth0", "192.0.2.50"}}, "192.0.2.50"},
      {"non-e interfaces by name",
       {{"wlan0", "192.0.2.1"}, {"docker0", "172.17.0.1"}},
       "172.17.0.1"},
      {"ipv4 first among non-e", {{"br0", "2001:db8::1"}, {"wlan0", "10.0.0.2"}}, "10.0.0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickInterfaceAddress(c.in), c.want) << c.name;
}

TEST(OutboundIP, ProbeUsesTheRoutingTableOnly) {
  // A loopback destination keeps the probe on this machine; a connected UDP socket sends
  // nothing anyway.
  EXPECT_EQ(ProbeOutboundAddress("127.0.0.1"), "127.0.0.1");
  // A destination that does not parse as an address gives no result instead of an error.
  EXPECT_EQ(ProbeOutboundAddress("no address"), std::nullopt);
}

}  // namespace
}  // namespace jix::common
