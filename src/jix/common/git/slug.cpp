// Reading the owner/name slug of a repository from its remote URL.

#include <regex>
#include <string>

#include "jix/common/git/git.h"

namespace jix::common::git {
namespace {

// Longer URLs are not matched at all: the regular expression engine recurses per character.
constexpr size_t kMaxSlugURL = 1024;

const std::regex& CodeCommitURL() {
  static const std::regex re(
      R"(^(?:https?|ssh)://(?:[^@/]+@)?git-codecommit\.[^./]+\.amazonaws\.com/v1/repos/(.+)$)");
  return re;
}

const std::regex& PublicHTTPURL() {
  static const std::regex re(R"(^https?://.*github\.com/(.+)/(.+?)(?:\.git)?$)");
  return re;
}

const std::regex& PublicSSHURL() {
  static const std::regex re(R"(github\.com[:/](.+)/(.+?)(?:\.git)?$)");
  return re;
}

// The instance address as a literal inside a regular expression.
std::string QuoteMeta(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool OwnerAndName(const std::string& url, const std::regex& re, std::string* slug) {
  std::smatch m;
  try {
    if (!std::regex_search(url, m, re)) return false;
  } catch (const std::regex_error&) {
    return false;  // too complex to match: treated as no match
  }
  *slug = m[1].str() + "/" + m[2].str();
  return true;
}

}  // namespace

GitSlug findGitSlug(std::string_view url_view, std::string_view instance) {
  std::string url(url_view);
  if (url.size() > kMaxSlugURL) return {"", url};
  std::smatch m;
  try {
    if (std::regex_match(url, m, CodeCommitURL())) return {"CodeCommit", m[1].str()};
  } catch (const std::regex_error&) {
  }

  std::string slug;
  if (OwnerAndName(url, PublicHTTPURL(), &slug) || OwnerAndName(url, PublicSSHURL(), &slug)) {
    return {"GitHub", slug};
  }
  if (instance == kPublicActionHost) return {"", url};

  if (!instance.empty()) {
    std::string host = QuoteMeta(instance);
    try {
      const std::regex http("^https?://" + host + R"(/(.+)/(.+?)(?:\.git)?$)");
      const std::regex ssh(host + R"([:/](.+)/(.+?)(?:\.git)?$)");
      if (OwnerAndName(url, http, &slug) || OwnerAndName(url, ssh, &slug)) {
        return {"GitHubEnterprise", slug};
      }
    } catch (const std::regex_error&) {
      // An address that still does not compile cannot match anything.
    }
  }
  return {"", url};
}

}  // namespace jix::common::git
