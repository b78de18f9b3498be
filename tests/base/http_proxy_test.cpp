#include "base/http_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace base::http {
namespace {

TEST(HttpProxy, ProxyFor) {
  // no_proxy mixes a domain, a dot-prefixed domain with spaces around it, a CIDR range, a bare
  // IPv4 address, a host with a port and a bracketed IPv6 address.
  const ProxyConfig env{.http_proxy = "http://proxy:3128",
                        .https_proxy = "secure-proxy:3129",
                        .no_proxy =
                            "internal.example, .corp.example ,10.0.0.0/8,"
                            "192.168.1.5,api.example:8443,[fd00::1]"};
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://forge.example/api", "http://proxy:3128"},
      {"HTTP://forge.example/api", "http://proxy:3128"},
      {"https://forge.example/api", "http://secure-proxy:3129"},
      // Loopback is always direct.
      {"http://localhost:8080/x", ""},
      {"http://LOCALHOST/x", ""},
      {"http://127.0.0.1:1234/x", ""},
      {"http://127.9.9.9/x", ""},
      {"http://[::1]:80/x", ""},
      // NO_PROXY: a domain and its subdomains, a leading dot for subdomains only.
      {"http://internal.example/x", ""},
      {"http://git.internal.example/x", ""},
      {"http://notinternal.example/x", "http://proxy:3128"},
      {"http://corp.example/x", ""},
      {"http://a.corp.example/x", ""},
      // Addresses and ranges.
      {"http://10.1.2.3/x", ""},
      {"http://11.1.2.3/x", "http://proxy:3128"},
      {"http://192.168.1.5:9000/x", ""},
      {"http://192.168.1.6/x", "http://proxy:3128"},
      {"http://[fd00::1]/x", ""},
      // A port in an entry must match.
      {"https://api.example:8443/x", ""},
      {"https://api.example/x", "http://secure-proxy:3129"},
      // Other schemes get no proxy.
      {"ftp://forge.example/x", ""},
      {"no scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(env.ProxyFor(c.url), c.want) << c.url;

  // "*" in no_proxy sends every host direct even with http_proxy set; a default ProxyConfig also
  // gives an empty answer.
  const ProxyConfig all_direct{.http_proxy = "p:1", .https_proxy = "", .no_proxy = "*"};
  EXPECT_EQ(all_direct.ProxyFor("http://forge.example/"), "");
  EXPECT_EQ(ProxyConfig{}.ProxyFor("http://forge.example/"), "");
}

TEST(HttpProxy, FromEnvironmentPrefersUpperCase) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // Both spellings of each variable are saved first, so the environment is put back exactly as it
  // was, set or unset.
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  setenv("https_proxy", "http://lower:2", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "example.org", 1);
  ProxyConfig c = ProxyConfig::FromEnvironment();
  // The environment is restored right after the one call, before any check can stop the test.
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      unsetenv(s.name.c_str());
    }
  }
  // HTTP_PROXY wins over http_proxy, the empty HTTPS_PROXY falls through to https_proxy, and with
  // NO_PROXY unset the lower-case no_proxy is used.
  EXPECT_EQ(c.http_proxy, "http://upper:1");
  EXPECT_EQ(c.https_proxy, "http://lower:2");
  EXPECT_EQ(c.no_proxy, "example.org");
}

}  // namespace
}  // namespace base::http
