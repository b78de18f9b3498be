/*
 * Parses image references with regular expressions built from the grammar pieces below, then
 * normalises them the way the Docker client does. ParseAnyReference first recognises bare ids and
 * digests, ParseNormalizedNamed adds the docker.io domain and the library/ namespace, and
 * ParseReference does the final match and the split into domain, path, tag and digest. Reference's
 * methods rebuild text from those four fields.
 */
#include "jix/container/docker_reference.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "base/format.h"
#include "base/strings.h"

namespace jix::container::docker {
namespace {

// Limits domain plus path only; tag and digest are not counted.
constexpr size_t kNameTotalLengthMax = 255;
// Longer texts are refused before any regular expression sees them: std::regex recurses per
// character and could exhaust the stack on a hostile input.
constexpr size_t kMaxReferenceText = 1024;

// The grammar of the distribution reference format.
const std::string kAlnum = "[a-z0-9]+";
// Between alphanumeric runs: one dot, one or two underscores, or any run of dashes.
const std::string kSeparator = "(?:[._]|__|[-]+)";
const std::string kPathComponent = kAlnum + "(?:" + kSeparator + kAlnum + ")*";
const std::string kDomainComponent = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
const std::string kIPv6 = "\\[(?:[a-fA-F0-9:]+)\\]";
const std::string kDomainName = kDomainComponent + "(?:\\." + kDomainComponent + ")*";
const std::string kDomainAndPort = "(?:" + kDomainName + "|" + kIPv6 + ")(?::[0-9]+)?";
// At most 128 characters, the first of them a word character.
const std::string kTag = "[\\w][\\w.-]{0,127}";
// Algorithm, colon and at least 32 hex digits; exact digest lengths are enforced only by
// StrictDigestRegexp.
const std::string kDigest =
    "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][0-9a-fA-F]{32,}";
const std::string kRemoteName = kPathComponent + "(?:/" + kPathComponent + ")*";
const std::string kNamePat = "(?:" + kDomainAndPort + "/)?" + kRemoteName;

// Each regex is a function-local static, compiled once on first use with thread-safe
// initialisation.
const std::regex& ReferenceRegexp() {
  // Group 1 is the name, 2 the tag, 3 the digest, e.g. "ubuntu:22.04" gives name "ubuntu" and tag
  // "22.04".
  static const std::regex re("^(" + kNamePat + ")(?::(" + kTag + "))?(?:@(" + kDigest + "))?$");
  return re;
}
const std::regex& AnchoredNameRegexp() {
  static const std::regex re("^(?:(" + kDomainAndPort + ")/)?(" + kRemoteName + ")$");
  return re;
}
const std::regex& IdentifierRegexp() {
  static const std::regex re("^[a-f0-9]{64}$");
  return re;
}
const std::regex& StrictDigestRegexp() {
  static const std::regex re("^(sha256:[a-f0-9]{64}|sha384:[a-f0-9]{96}|sha512:[a-f0-9]{128})$");
  return re;
}

}  // namespace

std::string Reference::Name() const {
  if (Path.empty()) return "";
  return Domain.empty() ? Path : Domain + "/" + Path;
}

std::string Reference::String() const {
  std::string s = Name();
  if (!Tag.empty()) s += ":" + Tag;
  // A digest-only reference has no name, so its digest stands alone without "@".
  if (!Digest.empty()) s += s.empty() ? Digest : "@" + Digest;
  return s;
}

std::string Reference::FamiliarName() const {
  if (Domain != kDefaultDomain) return Name();
  constexpr std::string_view kLibrary = "library/";
  // Only a single-component library path is shortened: "library/ubuntu" becomes "ubuntu", while
  // "library/a/b" stays whole.
  if (Path.rfind(kLibrary, 0) == 0 && Path.find('/', kLibrary.size()) == std::string::npos) {
    return Path.substr(kLibrary.size());
  }
  return Path;
}

base::Result<Reference> ParseReference(std::string_view s) {
  // Length is checked before any regex runs; each parse entry point opens with the same guard.
  if (s.size() > kMaxReferenceText) return base::Fail(base::Error::New("invalid reference format"));
  std::string text(s);
  std::smatch m;
  if (!std::regex_match(text, m, ReferenceRegexp())) {
    if (text.empty())
      return base::Fail(base::Error::New("repository name must have at least one component"));
    std::string lower = base::AsciiLower(text);
    // A text that would match once lower-cased gets the more specific lowercase message.
    if (std::regex_match(lower, ReferenceRegexp())) {
      return base::Fail(base::Error::New("repository name must be lowercase"));
    }
    return base::Fail(base::Error::New("invalid reference format"));
  }
  std::string name = m[1].str();
  if (name.size() > kNameTotalLengthMax) {
    return base::Fail(base::Errorf("repository name must not be more than %d characters",
                                   static_cast<int>(kNameTotalLengthMax)));
  }
  Reference ref;
  ref.Tag = m[2].str();
  ref.Digest = m[3].str();
  std::smatch nm;
  // The optional domain group is tried first, so "foo/bar" splits into Domain "foo" and Path
  // "bar"; normalised callers always put a domain in front.
  if (std::regex_match(name, nm, AnchoredNameRegexp())) {
    ref.Domain = nm[1].str();
    ref.Path = nm[2].str();
  } else {
    ref.Path = name;
  }
  return ref;
}

base::Result<Reference> ParseNormalizedNamed(std::string_view s) {
  if (s.size() > kMaxReferenceText) return base::Fail(base::Error::New("invalid reference format"));
  std::string text(s);
  if (std::regex_match(text, IdentifierRegexp())) {
    return base::Fail(base::Errorf(
        "invalid repository name (%s), cannot specify 64-byte hexadecimal strings", text));
  }
  // Split the domain off the way the Docker client does: the first component is a domain only
  // when it looks like one (has "." or ":", is "localhost", or has upper-case letters).
  std::string domain, remainder;
  size_t i = text.find('/');
  std::string first = i == std::string::npos ? "" : text.substr(0, i);
  // E.g. "myhost:5000/app" has a ":", so myhost:5000 is the domain; "foo/bar" has no marker and
  // stays on docker.io; "Foo/bar" counts as a domain because of its capital letter.
  if (i == std::string::npos || (first.find_first_of(".:") == std::string::npos &&
                                 first != "localhost" && base::AsciiLower(first) == first)) {
    domain = kDefaultDomain;
    remainder = text;
  } else {
    domain = first;
    remainder = text.substr(i + 1);
  }
  // index.docker.io is folded into docker.io before the library rule, so both get the same
  // namespace.
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  // "ubuntu" becomes "library/ubuntu", and "ubuntu:22.04" becomes "library/ubuntu:22.04" because
  // the tag stays attached.
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = "library/" + remainder;
  }
  // Only the text before the first ":" is checked for case, so an upper-case tag such as ":Latest"
  // passes here.
  std::string remote_name = remainder.substr(0, remainder.find(':'));
  if (base::AsciiLower(remote_name) != remote_name) {
    return base::Fail(base::Errorf(
        "invalid reference format: repository name (%s) must be lowercase", remote_name));
  }
  auto ref = ParseReference(domain + "/" + remainder);
  if (!ref) return ref;
  if (ref->Path.empty()) return base::Fail(base::Error::New("invalid reference format"));
  return ref;
}

base::Result<Reference> ParseAnyReference(std::string_view s) {
  if (s.size() > kMaxReferenceText) return base::Fail(base::Error::New("invalid reference format"));
  std::string text(s);
  // A bare 64-digit hex id becomes a sha256 digest; this check comes before ParseNormalizedNamed,
  // which would refuse it.
  if (std::regex_match(text, IdentifierRegexp())) return Reference{.Digest = "sha256:" + text};
  if (std::regex_match(text, StrictDigestRegexp())) return Reference{.Digest = text};
  return ParseNormalizedNamed(s);
}

}  // namespace jix::container::docker
