/*
 * Decides whether a request URL should go through a proxy, using the http/https proxy strings and
 * a NO_PROXY list. ProxyFor parses the URL into scheme, host and port, picks the proxy by scheme,
 * and then rules out localhost, loopback addresses and any NO_PROXY entry before returning the
 * proxy URL. Addresses are compared as 16-byte values, so IPv4 entries and hosts are matched
 * through the same code as IPv6 ones.
 */
#include "base/http_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace base::http {

namespace {

std::string Env(const char* upper, const char* lower) {
  // The upper-case name wins; an empty value counts as unset, so HTTP_PROXY="" falls through to
  // http_proxy.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), so both compare alike.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  // Any 127.x.x.x address counts as loopback; for IPv6 only ::1 does.
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

bool InPrefix(const Ip& ip, const Ip& net, int bits) {
  if (ip.v4 != net.v4) return false;
  // An IPv4 prefix length is moved past the 96-bit mapped header, e.g. /20 becomes 116: bytes 0 to
  // 13 compare whole and byte 14 with mask 0xf0.
  if (net.v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string port;  // explicit or the scheme's default
};

std::optional<Target> ParseTarget(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Target t;
  t.scheme = AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = AsciiLower(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') t.port = rest.substr(1);
  } else {
    // Without a colon rfind gives npos and substr takes the whole rest as the host.
    size_t colon = rest.rfind(':');
    t.host = AsciiLower(rest.substr(0, colon));
    if (colon != std::string_view::npos) t.port = rest.substr(colon + 1);
  }
  // With no explicit port, https defaults to 443 and every other scheme to 80, so port filters in
  // NO_PROXY compare against these numbers.
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

// Splits "host:port" or "[v6]:port" of a NO_PROXY entry; a bare IPv6 address has no port.
void SplitEntry(std::string_view entry, std::string& host, std::string& port) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    host = entry.substr(1, close == std::string_view::npos ? entry.npos : close - 1);
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      port = entry.substr(close + 2);
    }
    return;
  }
  size_t colon = entry.rfind(':');
  // Only a single colon marks host:port; an entry with several colons is a bare IPv6 address and
  // is taken whole as the host.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  } else {
    host = entry;
  }
}

bool Exempt(const Target& t, std::string_view no_proxy) {
  std::optional<Ip> ip = ParseIp(t.host);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    // Entries are trimmed of spaces and tabs and lower-cased, matching the lower-cased target
    // host; empty entries from ",," are skipped.
    std::string entry = AsciiLower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(std::string_view(entry).substr(0, slash));
      // A CIDR entry only applies when both the network and the target host parse as addresses; a
      // host name never matches a range.
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && ip && InPrefix(*ip, *net, bits)) return true;
      continue;
    }
    std::string host, port;
    SplitEntry(entry, host, port);
    if (!port.empty() && port != t.port) continue;
    if (auto eip = ParseIp(host)) {
      // Compares all 16 bytes without the family flag, so an IPv4 entry also matches the same
      // address written in its ::ffff: IPv6 form.
      if (ip && ip->bytes == eip->bytes) return true;
      continue;
    }
    // "*.example.com" is treated exactly like ".example.com".
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      // A leading-dot entry matches any subdomain and also the bare domain itself, since t.host ==
      // "example.com" passes the second test.
      if (t.host.ends_with(host) || t.host == host.substr(1)) return true;
    } else if (t.host == host || t.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Env("HTTP_PROXY", "http_proxy");
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view url) const {
  auto t = ParseTarget(url);
  // A URL without "://" cannot be classified and is sent directly.
  if (!t) return {};
  const std::string* proxy = nullptr;
  if (t->scheme == "http") {
    proxy = &http_proxy;
  } else if (t->scheme == "https") {
    proxy = &https_proxy;
  }
  // Schemes other than http and https, and a scheme whose proxy is empty, go direct.
  if (!proxy || proxy->empty()) return {};
  // Localhost and loopback addresses are checked before NO_PROXY, so no NO_PROXY value can route
  // them through a proxy.
  if (t->host == "localhost") return {};
  if (auto ip = ParseIp(t->host); ip && IsLoopback(*ip)) return {};
  if (Exempt(*t, no_proxy)) return {};
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace base::http
