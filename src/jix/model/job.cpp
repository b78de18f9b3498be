/*
 * Implements the Job accessors that read raw YAML fields on demand (needs, runs-on, container,
 * secrets, env). They accept the alternative shapes each field allows and turn decode failures
 * into empty or absent results, which decodeNode reports through its hook. The file also
 * classifies `uses` as a local or remote reusable workflow with hand-written matchers for the two
 * patterns in the comments, and keeps continue-on-error so that a false setting outlasts later
 * true ones.
 */
#include <algorithm>

#include "base/format.h"
#include "jix/model/decode_records.h"
#include "jix/model/workflow.h"

namespace jix::model {

using base::yaml::Kind;
using base::yaml::Node;

namespace {

// The node with aliases resolved, or nullptr for null and for no node at all.
const Node* Present(const Node& n) { return decode::Unwrap(n); }

// A scalar becomes a one-item list and a sequence a list of texts; null, a mapping or a failed
// decode all give an empty list.
std::vector<std::string> ScalarOrList(const Node& raw) {
  const Node* n = Present(raw);
  if (n == nullptr) return {};
  if (n->kind == Kind::kScalar) {
    std::string one;
    if (!decodeNode(*n, &one)) return {};
    return {one};
  }
  if (n->kind == Kind::kSequence) {
    std::vector<std::string> all;
    if (!decodeNode(*n, &all)) return {};
    return all;
  }
  return {};
}

// `.yml` or `.yaml` at position i of s.
size_t YamlExtensionAt(std::string_view s, size_t i) {
  // compare clamps its count at the end of s, so a dot near the end compares a shorter piece and
  // fails; i is always a found position, hence in range.
  if (s.compare(i, 4, ".yml") == 0) return 4;
  if (s.compare(i, 5, ".yaml") == 0) return 5;
  return 0;
}

// \.(ya?ml)(?:$|@)
bool HasWorkflowFileName(std::string_view s) {
  // Every dot is tried: "a.b.yml" matches at the second dot, "ci.yml@v1" matches, "ci.yml.bak"
  // does not.
  for (size_t i = s.find('.'); i != std::string_view::npos; i = s.find('.', i + 1)) {
    size_t len = YamlExtensionAt(s, i);
    if (len != 0 && (i + len == s.size() || s[i + len] == '@')) return true;
  }
  return false;
}

// ^[^.](.+?/){2,}.+\.ya?ml@ — a first character that is no dot, then at least two path
// segments that each end in "/", then a non-empty file name ending in .yml@ or .yaml@. "." does
// not match a line feed.
bool IsRemoteWorkflowReference(std::string_view s) {
  if (s.empty() || s[0] == '.') return false;
  // Position 0 is matched by the first-character rule, not by ".", so the line-feed search starts
  // at 1; npos means none, and no index exceeds it.
  size_t newline = s.find('\n', 1);
  // The earliest choices for the two slashes leave the most room for the file name.
  size_t first = s.find('/', 2);
  if (first == std::string_view::npos) return false;
  size_t second = s.find('/', first + 2);
  if (second == std::string_view::npos) return false;
  for (size_t i = s.find('.', second + 2); i != std::string_view::npos; i = s.find('.', i + 1)) {
    if (i > newline) return false;
    size_t len = YamlExtensionAt(s, i);
    // Unlike HasWorkflowFileName, the extension must be followed by '@':
    // "org/repo/.github/workflows/ci.yml@main" matches, "org/repo/ci.yml" does not.
    if (len != 0 && i + len < s.size() && s[i + len] == '@') return true;
  }
  return false;
}

}  // namespace

std::optional<std::map<std::string, std::string>> EnvironmentFromNode(const Node& raw) {
  const Node* n = Present(raw);
  std::map<std::string, std::string> env;
  // A list or scalar gives an empty map; only a mapping that fails to decode, such as one holding
  // a list value, gives absent.
  if (n == nullptr || n->kind != Kind::kMapping) return env;
  if (!decodeNode(*n, &env)) return std::nullopt;
  return env;
}

std::vector<std::string> RunsOnFromNode(const Node& raw) {
  const Node* n = Present(raw);
  // Without a mapping, runs-on is a single label or a list of labels.
  if (n == nullptr || n->kind != Kind::kMapping) return ScalarOrList(raw);
  RunsOnGroup group;
  if (!decodeNode(*n, &group)) return {};
  std::vector<std::string> labels = ScalarOrList(group.Labels);
  // The group comes after the labels: {group: g, labels: [a]} gives [a, g].
  if (!group.Group.empty()) labels.push_back(group.Group);
  return labels;
}

std::vector<std::string> Job::Needs() const { return ScalarOrList(RawNeeds); }

std::vector<std::string> Job::RunsOn() const { return RunsOnFromNode(RawRunsOn); }

std::optional<ContainerSpec> Job::Container() const {
  const Node* n = Present(RawContainer);
  if (n == nullptr) return std::nullopt;
  // The raw scalar text is taken as the image ("node:18" sets Image only) without going through
  // the decoder.
  if (n->kind == Kind::kScalar) {
    ContainerSpec spec;
    spec.Image = n->value;
    return spec;
  }
  // A sequence or other shape gives absent.
  if (n->kind != Kind::kMapping) return std::nullopt;
  ContainerSpec spec;
  if (!decodeNode(*n, &spec)) return std::nullopt;
  return spec;
}

std::optional<std::map<std::string, std::string>> Job::Secrets() const {
  const Node* n = Present(RawSecrets);
  // The scalar "inherit" is not a mapping and gives absent here; InheritSecrets reports that case.
  if (n == nullptr || n->kind != Kind::kMapping) return std::nullopt;
  std::map<std::string, std::string> secrets;
  if (!decodeNode(*n, &secrets)) return std::nullopt;
  return secrets;
}

bool Job::InheritSecrets() const {
  const Node* n = Present(RawSecrets);
  return n != nullptr && n->kind == Kind::kScalar && n->value == "inherit";
}

std::optional<std::map<std::string, std::string>> Job::Environment() const {
  return EnvironmentFromNode(Env);
}

std::pair<JobType, base::Error> Job::Type() const {
  if (Uses.empty()) return {JobTypeDefault, {}};
  // The extension test comes first; a "./" path is local even without '@', and never matches the
  // remote form since it starts with a dot.
  if (HasWorkflowFileName(Uses)) {
    if (Uses.starts_with("./")) return {JobTypeReusableWorkflowLocal, {}};
    if (IsRemoteWorkflowReference(Uses)) return {JobTypeReusableWorkflowRemote, {}};
  }
  return {JobTypeInvalid,
          base::Errorf("`uses` key references invalid workflow path '%s'. Must start with './' "
                       "if it's a local workflow, or must start with '<org>/<repo>/' and include "
                       "an '@' if it's a remote workflow",
                       Uses)};
}

void Job::SetContinueOnError(bool flag) {
  // A false setting is sticky: the calls true, false, true leave ContinueOnError false.
  if (!flag) {
    ContinueOnError = false;
    hasFirmFailure = true;
    return;
  }
  if (!hasFirmFailure) ContinueOnError = true;
}

std::string Job::NeedsResult() const {
  // A failed job marked continue-on-error reports success to the jobs that need it; other results
  // pass through unchanged.
  if (Result == "failure" && ContinueOnError) return "success";
  return Result;
}

std::string_view ToString(JobType type) {
  switch (type) {
    case JobTypeDefault:
      return "default";
    case JobTypeReusableWorkflowLocal:
      return "local-reusable-workflow";
    case JobTypeReusableWorkflowRemote:
      return "remote-reusable-workflow";
    // JobTypeInvalid and any other value give "unknown".
    default:
      return "unknown";
  }
}

}  // namespace jix::model
