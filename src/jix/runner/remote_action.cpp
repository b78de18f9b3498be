/*
 * Parses a step's `uses` text into owner, repository, path and ref, optionally behind an http,
 * https or ssh host, and builds the address a remote action is cloned from. The token decision
 * compares the clone URL's lower-cased host and port with the hosts of two configured instance
 * addresses, which may be written without a scheme.
 */
#include "jix/runner/remote_action.h"

#include <cctype>
#include <regex>

#include "jix/runner/config.h"

namespace jix::runner {

namespace {

// The authority of a URL: whether it carries user information, and its host with port,
// lower-cased. nullopt when the text is not an absolute URL with an authority.
struct urlAuthority {
  bool has_user = false;
  std::string host;
};

std::optional<urlAuthority> parseAuthority(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  urlAuthority out;
  // rfind takes the last "@", so a password that itself contains "@" stays out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_user = true;
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
    out.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool hasHTTPScheme(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// The host of an instance address, which may be written without a scheme.
std::string instanceHost(std::string_view instance) {
  if (instance.empty()) return "";
  std::string url =
      hasHTTPScheme(instance) ? std::string(instance) : "https://" + std::string(instance);
  auto authority = parseAuthority(url);
  return authority ? authority->host : "";
}

}  // namespace

std::string remoteAction::CloneURL(std::string_view default_url) const {
  std::string base = URL;
  if (base.empty()) {
    base = std::string(default_url);
    if (!hasHTTPScheme(base) && !base.starts_with("/")) base = "https://" + base;
  }
  return base + "/" + Org + "/" + Repo;
}

std::optional<remoteAction> parseAction(std::string_view text) {
  // Group 1 is the owner, 2 the repo, 4 the optional path (which may hold slashes) and 6 the ref:
  // "actions/checkout/sub@v4" gives path "sub" and ref "v4". An empty ref, as in "o/r@", is
  // rejected below.
  static const std::regex kPattern("^([^/@]+)/([^/@]+)(/([^@]*))?(@(.*))?$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, kPattern)) return std::nullopt;
  if (!m[6].matched || m[6].length() == 0) return std::nullopt;
  return remoteAction{.Org = m[1].str(), .Repo = m[2].str(), .Path = m[4].str(), .Ref = m[6].str()};
}

std::optional<remoteAction> newRemoteAction(std::string_view uses) {
  for (std::string_view scheme : {"https://", "http://", "ssh://"}) {
    if (!uses.starts_with(scheme)) continue;
    std::string_view rest = uses.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto action = parseAction(rest.substr(slash + 1));
    if (!action) return std::nullopt;
    action->URL = std::string(scheme) + std::string(rest.substr(0, slash));
    return action;
  }
  return parseAction(uses);
}

bool shouldCloneURLUseToken(std::string_view instance, std::string_view trusted_instance,
                            std::string_view clone_url) {
  auto target = parseAuthority(clone_url);
  if (!target || target->has_user || target->host.empty()) return false;
  // Ports take part in the comparison: an instance "forge.example" does not match a clone URL at
  // "forge.example:3000".
  for (std::string_view candidate : {instance, trusted_instance}) {
    std::string host = instanceHost(candidate);
    if (!host.empty() && host == target->host) return true;
  }
  return false;
}

std::string getGitCloneToken(const Config& config, std::string_view clone_url) {
  if (!shouldCloneURLUseToken(config.GitHubInstance, config.trustedActionInstance(), clone_url)) {
    return "";
  }
  return config.GetToken();
}

std::string safeFilename(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '-';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace jix::runner
