// Proxy selection from the standard environment variables. libcurl reads some of these
// variables itself, but with rules of its own (it ignores the upper-case HTTP_PROXY and does
// not exempt loopback addresses), so the client decides here and tells libcurl explicitly.
#pragma once

#include <string>
#include <string_view>

namespace base::http {

// Which proxy to use for which request.
struct ProxyConfig {
  std::string http_proxy;   // for http:// URLs; "" = direct
  std::string https_proxy;  // for https:// URLs; "" = direct
  // Comma-separated exemptions: "*" (everything), host names ("example.com" also matches its
  // subdomains, ".example.com" only them), IP addresses and CIDR ranges, each optionally with
  // ":port".
  std::string no_proxy;

  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or their lower-case forms when the
  // upper-case one is unset or empty.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to `url`, or "" for a direct connection. Requests to
  // "localhost" and to loopback addresses never use a proxy. A proxy given without a scheme
  // is taken as http://.
  std::string ProxyFor(std::string_view url) const;
};

}  // namespace base::http
