/*
 * Holds the process-wide hook for nodes that fail to decode and describes YAML nodes for messages.
 * It also provides the decode helpers that turn base::yaml nodes into strings, booleans, integers,
 * raw nodes and records. Each Into helper returns an empty Failure on success, and a null or
 * absent node gives the zero value instead of failing. A Failure carries a line, a column, a key
 * path that Within extends as it passes up through Record, and the problem text. ToError renders
 * the Failure as a base::Error with a DecodeError detail.
 */
#include "jix/model/decode.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"

namespace jix::model {

namespace {

using base::yaml::Kind;
using base::yaml::Node;

struct HookSlot {
  // The mutex guards only the stored hook. Readers take a copy under the lock, so the hook itself
  // runs without the lock held.
  std::mutex mu;
  DecodeNodeErrorHook hook = DefaultDecodeNodeErrorHook();
};

HookSlot& Slot() {
  static HookSlot* slot = new HookSlot;  // never destroyed: hooks may run during exit
  return *slot;
}

}  // namespace

DecodeNodeErrorHook DefaultDecodeNodeErrorHook() {
  // The default hook logs through the standard logger, naming the node with DescribeNode.
  return [](std::string_view target_type, const base::Error& err, const Node& node) {
    base::log::StdEntry().Errorf("Failed to decode node %v into %s: %v", DescribeNode(node),
                                 target_type, err);
  };
}

DecodeNodeErrorHook OnDecodeNodeError() {
  HookSlot& s = Slot();
  std::lock_guard lock(s.mu);
  return s.hook;
}

DecodeNodeErrorHook SetOnDecodeNodeError(DecodeNodeErrorHook hook) {
  HookSlot& s = Slot();
  std::lock_guard lock(s.mu);
  // After the swap, `hook` holds the previous hook, so a caller can later restore it.
  std::swap(s.hook, hook);
  return hook;
}

std::string DescribeNode(const Node& node) {
  const Node& n = node.Resolve();
  std::string text(n.kind == Kind::kDocument ? "document" : n.EffectiveTag());
  if (n.kind == Kind::kNone) text = "<none>";
  if (n.kind == Kind::kScalar) {
    text += " " + base::Quote(n.value.size() > 40 ? n.value.substr(0, 37) + "..." : n.value);
  }
  // The position is added only when the node's line is known, that is, greater than zero.
  if (n.line > 0) text += base::Sprintf(" at line %d, column %d", n.line, n.column);
  return text;
}

namespace decode {

namespace {

// Reads the "line N: " that the YAML library puts in front of its messages.
Failure FromLibrary(const base::Error& err) {
  Failure f;
  std::string_view m = err.message();
  if (m.starts_with("line ")) {
    std::string_view rest = m.substr(5);
    int line = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    std::string_view tail(end, rest.data() + rest.size() - end);
    if (ec == std::errc() && tail.starts_with(": ")) {
      f.line = line;
      f.problem = std::string(tail.substr(2));
      return f;
    }
  }
  f.problem = std::string(m);
  return f;
}

Failure At(const Node& n, std::string problem) {
  Failure f;
  f.line = n.line;
  f.column = n.column;
  f.problem = std::move(problem);
  return f;
}

}  // namespace

// Keys are prepended as the failure passes up through the records. "[2]" inside "steps" becomes
// "steps[2]", and that inside "runs" becomes "runs.steps[2]".
Failure& Failure::Within(std::string_view key) {
  if (path.empty()) {
    path = std::string(key);
  } else if (path.front() == '[') {
    path = std::string(key) + path;
  } else {
    path = std::string(key) + "." + path;
  }
  return *this;
}

base::Error ToError(const Failure& f, std::string_view file, bool yaml_prefix) {
  std::string msg;
  // A verbatim failure gets no prefix in its message, but the detail is still filled in
  // completely.
  if (!f.verbatim) {
    if (!file.empty()) msg += std::string(file) + ": ";
    if (yaml_prefix) msg += "yaml: ";
    if (f.line > 0) msg += base::Sprintf("line %d: ", f.line);
    if (f.column > 0) msg += base::Sprintf("column %d: ", f.column);
    if (!f.path.empty()) msg += f.path + ": ";
  }
  msg += f.problem;
  auto detail = std::make_shared<DecodeError>();
  detail->file = std::string(file);
  detail->line = f.line;
  detail->column = f.column;
  detail->path = f.path;
  detail->problem = f.problem;
  return base::Error::WithDetail(std::move(msg), std::move(detail));
}

namespace {

// How a node's value is named in messages: "a list", "the text \"x\"", "the integer 5", ...
std::string DescribeValue(const Node& n) {
  if (n.kind == Kind::kSequence) return "a list";
  if (n.kind == Kind::kMapping) return "a mapping";
  std::string_view tag = n.EffectiveTag();
  // Long texts are cut to keep messages to one readable line.
  std::string shown = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
  if (tag == base::yaml::kNullTag) return "null";
  if (tag == base::yaml::kIntTag) return "the integer " + shown;
  if (tag == base::yaml::kFloatTag) return "the number " + shown;
  if (tag == base::yaml::kBoolTag) return "the boolean " + shown;
  if (tag == base::yaml::kStrTag) return "the text " + base::Quote(shown);
  return "a value tagged " + std::string(tag);
}

}  // namespace

Failure CannotUnmarshal(const Node& n, std::string_view expected) {
  return At(n, "expected " + std::string(expected) + ", got " + DescribeValue(n));
}

const Node* Unwrap(const Node& node) {
  const Node* n = node.Content();
  // Absent nodes, kNone nodes and null-tagged scalars all give nullptr, so callers treat an
  // explicit null the same as a missing value.
  if (n == nullptr || n->kind == Kind::kNone) return nullptr;
  if (n->kind == Kind::kScalar && n->EffectiveTag() == base::yaml::kNullTag) return nullptr;
  return n;
}

Failure Into(const Node& n, std::string* out) {
  const Node* u = Unwrap(n);
  if (u == nullptr) {
    out->clear();
    return {};
  }
  if (u->kind != Kind::kScalar) return CannotUnmarshal(*u, "a string");
  *out = u->value;
  return {};
}

Failure Into(const Node& n, bool* out) {
  const Node* u = Unwrap(n);
  if (u == nullptr) {
    *out = false;
    return {};
  }
  auto v = base::yaml::DecodeBool(*u);
  if (!v) return CannotUnmarshal(*u, "true or false");
  *out = *v;
  return {};
}

Failure Into(const Node& n, int64_t* out) {
  const Node* u = Unwrap(n);
  if (u == nullptr) {
    *out = 0;
    return {};
  }
  auto v = base::yaml::DecodeInt64(*u);
  if (!v) return CannotUnmarshal(*u, "an integer");
  *out = *v;
  return {};
}

Failure Into(const Node& n, Node* out) {
  // A document with children gives its first child; anything else is used as it is. The resolved
  // node is what gets stored.
  const Node& r = n.kind == Kind::kDocument && !n.children.empty() ? n.children[0] : n;
  *out = r.Resolve();
  return {};
}

Failure Record(const Node& n, std::string_view into,
               const std::function<Failure(std::string_view key, const Node& value)>& field) {
  const Node* m = Unwrap(n);
  // A null or absent record is not an error. `field` is never called, so the target's fields keep
  // their values.
  if (m == nullptr) return {};
  if (m->kind != Kind::kMapping) return CannotUnmarshal(*m, into);

  // Duplicate keys are found here rather than by the library so that the message can point
  // at the second key's column.
  bool has_merge = false;
  // Small mappings (nearly all of them) are checked pairwise, which allocates nothing.
  constexpr size_t kPairwiseLimit = 32;
  // Up to 32 children (16 pairs) are compared pairwise; larger mappings use the hash map, which
  // stays empty otherwise.
  bool pairwise = m->children.size() <= kPairwiseLimit;
  std::unordered_map<std::string_view, int> seen;
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const Node& k = m->children[i].Resolve();
    // Merge keys are left out of the duplicate check. Their value must be a mapping or a list made
    // only of mappings.
    if (base::yaml::IsMergeKey(k)) {
      has_merge = true;
      const Node& v = m->children[i + 1].Resolve();
      bool ok = v.kind == Kind::kMapping;
      if (v.kind == Kind::kSequence) {
        ok = std::all_of(v.children.begin(), v.children.end(),
                         [](const Node& item) { return item.Resolve().kind == Kind::kMapping; });
      }
      if (!ok) return At(v, "map merge requires map or sequence of maps as the value");
      continue;
    }
    if (k.kind != Kind::kScalar) return CannotUnmarshal(k, "a string");
    int first_line = -1;
    if (pairwise) {
      for (size_t j = 0; j < i; j += 2) {
        const Node& earlier = m->children[j].Resolve();
        if (earlier.kind == Kind::kScalar && earlier.value == k.value &&
            !base::yaml::IsMergeKey(earlier)) {
          first_line = earlier.line;
          break;
        }
      }
    } else if (auto [it, inserted] = seen.try_emplace(k.value, k.line); !inserted) {
      first_line = it->second;
    }
    if (first_line >= 0) {
      return At(k, base::Sprintf("mapping key %q already defined at line %d", k.value, first_line));
    }
  }

  auto visit = [&](const Node& key, const Node& value) -> Failure {
    const Node& k = key.Resolve();
    if (k.kind != Kind::kScalar) return CannotUnmarshal(k, "a string");
    // A null key reaches `field` as an empty name.
    std::string_view name = Unwrap(k) == nullptr ? std::string_view() : k.value;
    if (Failure f = field(name, value)) return f.Within(name);
    return {};
  };
  // Without merge keys, the pairs are visited directly in document order.
  if (!has_merge) {
    for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
      if (Failure f = visit(m->children[i], m->children[i + 1])) return f;
    }
    return {};
  }
  // With merge keys, the library's MapPairs expands them. Its errors carry only a "line N:"
  // prefix, which FromLibrary turns back into a line number.
  auto pairs = base::yaml::MapPairs(*m, into);
  if (!pairs) return FromLibrary(pairs.error());
  for (const base::yaml::KeyValue& kv : *pairs) {
    if (Failure f = visit(*kv.key, *kv.value)) return f;
  }
  return {};
}

}  // namespace decode

}  // namespace jix::model
