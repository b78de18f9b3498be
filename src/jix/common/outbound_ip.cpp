/*
 * Finds an address of this host that other machines can use. GetOutboundIP first asks the kernel
 * which local address a connected UDP socket to a fixed public address would use. If no such route
 * exists, it lists every interface address with getifaddrs, turns each IPv4 or IPv6 entry into
 * text with AddressText, and lets PickInterfaceAddress drop the non-global ones and rank the rest.
 * IsGlobalUnicast does the filtering by hand on the address bits, and it handles IPv4-mapped IPv6
 * addresses by checking the embedded IPv4 address.
 */
#include "jix/common/outbound_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

namespace jix::common {
namespace {

// Any stable public address will do: only the kernel's routing decision matters, and a
// connected UDP socket sends nothing.
constexpr const char* kProbeAddress = "8.8.8.8";
constexpr uint16_t kProbePort = 80;

bool IsIPv4(const std::string& address) {
  in_addr a4;
  return ::inet_pton(AF_INET, address.c_str(), &a4) == 1;
}

// Only IPv4 and IPv6 entries give text; other families, such as link-layer entries from
// getifaddrs, give nullopt and are skipped. INET6_ADDRSTRLEN is large enough for either form.
std::optional<std::string> AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::string(buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::string(buf);
  }
  return std::nullopt;
}

// Closes a descriptor on every path.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    // A negative descriptor, as from a failed socket call, is left alone.
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ProbeOutboundAddress(const std::string& probe_ip) {
  sockaddr_storage dst{};
  socklen_t dst_len = 0;
  int family = AF_INET;
  // The text is tried first as IPv4 and then as IPv6, each time laid over the same zeroed storage.
  // dst_len then tells connect which form was filled in; text that is neither gives nullopt.
  if (auto* in = reinterpret_cast<sockaddr_in*>(&dst);
      ::inet_pton(AF_INET, probe_ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(kProbePort);
    dst_len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&dst);
             ::inet_pton(AF_INET6, probe_ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kProbePort);
    dst_len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::nullopt;
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  FdCloser closer(fd);
  // Connecting a UDP socket only fixes the route and sends nothing. A host with no route to the
  // target fails here. Afterwards, getsockname reports the local address the kernel chose.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), dst_len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return std::nullopt;
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&local));
}

bool IsGlobalUnicast(const std::string& address) {
  in_addr a4;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    uint32_t a = ntohl(a4.s_addr);
    if (a == 0 || a == 0xFFFFFFFFu) return false;         // unspecified, broadcast
    if ((a >> 24) == 127) return false;                   // loopback
    if ((a >> 28) == 0xE) return false;                   // multicast 224/4
    if ((a >> 16) == ((169u << 8) | 254u)) return false;  // link-local 169.254/16
    return true;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return IsGlobalUnicast(buf);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LOOPBACK(&a6)) return false;
  if (IN6_IS_ADDR_MULTICAST(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) return false;
  return true;
}

std::optional<std::string> PickInterfaceAddress(std::vector<InterfaceAddress> candidates) {
  std::erase_if(candidates, [](const InterfaceAddress& c) { return !IsGlobalUnicast(c.address); });
  if (candidates.empty()) return std::nullopt;
  auto key = [](const InterfaceAddress& c) {
    bool ethernet_like = !c.interface.empty() && c.interface[0] == 'e';
    // false sorts first, so negate the properties that should come first.
    return std::make_tuple(!ethernet_like, !IsIPv4(c.address), std::cref(c.interface),
                           std::cref(c.address));
  };
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return best->address;
}

std::optional<std::string> GetOutboundIP() {
  // The probe's answer is returned as it comes, without the global-unicast filter that the
  // fallback applies.
  if (auto addr = ProbeOutboundAddress(kProbeAddress)) return addr;

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> candidates;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Interfaces without an address, such as some tunnels, have a null ifa_addr and are skipped.
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    if (auto text = AddressText(ifa->ifa_addr)) {
      candidates.push_back({ifa->ifa_name, std::move(*text)});
    }
  }
  ::freeifaddrs(list);
  return PickInterfaceAddress(std::move(candidates));
}

}  // namespace jix::common
