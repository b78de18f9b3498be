// Decoding of raw YAML nodes into the model's records and plain values.
//
// The documents are decoded by struct mapping: a mapping node fills a record field by field,
// keys that the document does not hold leave their field empty and keys that no field names
// are ignored. A scalar decoded into a text takes its text (so `timeout-minutes: 10` is "10"),
// null decodes to the empty value, aliases resolve and `<<` merges apply.
//
// Failures carry the position of the node that did not fit and the path of keys that led to
// it, so that a user can find the mistake in a large file.
//
// Thread safety: the decoders are pure functions. The decode-error hook may be replaced at any
// time from any thread; it is called without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace jix::model {

// Where and why a node could not be decoded. Attached to decode errors; find it with
// base::As<DecodeError>(err).
class DecodeError : public base::ErrorDetail {
 public:
  std::string file;     // file name given to the reader ("" when none)
  int line = 0;         // 1-based; 0 when the node was built in code
  int column = 0;       // 1-based
  std::string path;     // keys leading to the node, e.g. "jobs.build.steps[1].with"
  std::string problem;  // e.g. "expected a string, got a list"
};

// Called when an accessor fails to decode one of the raw nodes it reads. `target_type` names
// the type that was asked for.
using DecodeNodeErrorHook = std::function<void(std::string_view target_type, const base::Error& err,
                                               const base::yaml::Node& node)>;

// The installed hook; by default it reports
// "Failed to decode node %v into %T: %v" to the process log at error level.
DecodeNodeErrorHook OnDecodeNodeError();
// Installs `hook` (nullptr: report nothing) and returns the one it replaces.
DecodeNodeErrorHook SetOnDecodeNodeError(DecodeNodeErrorHook hook);
// The hook that is installed at start-up.
DecodeNodeErrorHook DefaultDecodeNodeErrorHook();

// A short text for a node in messages: its tag and where it was written.
std::string DescribeNode(const base::yaml::Node& node);

namespace decode {

using base::yaml::Node;

// A failure while decoding: position, key path and problem. Converted into a base::Error at
// the top by ToError.
struct Failure {
  int line = 0;
  int column = 0;
  std::string path;
  std::string problem;
  // The problem is a complete message of its own, shown without position or path.
  bool verbatim = false;

  explicit operator bool() const { return !problem.empty(); }
  // Prepends one key (or "[3]" index) to the path.
  Failure& Within(std::string_view key);
};

// "line 3: column 5: jobs.build.env: expected a mapping, got a list", optionally
// prefixed with "<file>: yaml: ", with a DecodeError detail.
base::Error ToError(const Failure& f, std::string_view file = "", bool yaml_prefix = false);

// "expected <expected>, got <the node's value>" at the node; `expected` is in words
// ("a list", "true or false").
Failure CannotUnmarshal(const Node& n, std::string_view expected);
// The node to decode: documents looked through, aliases resolved; nullptr for null or none.
const Node* Unwrap(const Node& node);

Failure Into(const Node& n, std::string* out);
Failure Into(const Node& n, bool* out);
Failure Into(const Node& n, int64_t* out);
// A raw node: kept as written (an alias is replaced by a copy of what it refers to).
Failure Into(const Node& n, Node* out);

// Calls `field(key, value)` for every entry of a mapping (with merges applied); the callback
// returns a Failure for the value, which gets the key added to its path. `into` names the
// record in messages. Null gives no entries.
Failure Record(const Node& n, std::string_view into,
               const std::function<Failure(std::string_view key, const Node& value)>& field);

template <class T>
Failure Into(const Node& n, std::vector<T>* out);
template <class T>
Failure Into(const Node& n, std::map<std::string, T>* out);
template <class T>
Failure Into(const Node& n, std::optional<T>* out);

// What a decoder expects, in the words messages use ("expected a list, got a mapping").
template <class T>
struct TypeName;
template <>
struct TypeName<std::string> {
  static std::string Get() { return "a string"; }
};
template <>
struct TypeName<bool> {
  static std::string Get() { return "true or false"; }
};
template <>
struct TypeName<int64_t> {
  static std::string Get() { return "an integer"; }
};
template <>
struct TypeName<Node> {
  static std::string Get() { return "any value"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Get() { return "a list"; }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string Get() { return "a mapping"; }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string Get() { return TypeName<T>::Get(); }
};

// A list: a sequence whose items decode into T. Null gives an empty list.
template <class T>
Failure Into(const Node& n, std::vector<T>* out) {
  out->clear();
  const Node* s = Unwrap(n);
  if (s == nullptr) return {};
  if (s->kind != base::yaml::Kind::kSequence) {
    return CannotUnmarshal(*s, TypeName<std::vector<T>>::Get());
  }
  out->reserve(s->children.size());
  for (size_t i = 0; i < s->children.size(); ++i) {
    T item{};
    if (Failure f = Into(s->children[i], &item)) return f.Within("[" + std::to_string(i) + "]");
    out->push_back(std::move(item));
  }
  return {};
}

// A map from text keys to values that decode into T. Null gives an empty map.
template <class T>
Failure Into(const Node& n, std::map<std::string, T>* out) {
  out->clear();
  return Record(n, TypeName<std::map<std::string, T>>::Get(),
                [out](std::string_view key, const Node& value) -> Failure {
                  T item{};
                  if (Failure f = Into(value, &item)) return f;
                  out->insert_or_assign(std::string(key), std::move(item));
                  return {};
                });
}

// A record that may be absent: null leaves it absent.
template <class T>
Failure Into(const Node& n, std::optional<T>* out) {
  out->reset();
  if (Unwrap(n) == nullptr) return {};
  T value{};
  if (Failure f = Into(n, &value)) return f;
  *out = std::move(value);
  return {};
}

}  // namespace decode

// Decodes `node` into `*target`. On failure calls the OnDecodeNodeError hook (when one is
// installed) and returns false; `*target` is then unspecified.
template <class T>
bool decodeNode(const base::yaml::Node& node, T* target) {
  using decode::Into;  // records are found next to their types
  decode::Failure f = Into(node, target);
  if (!f) return true;
  if (auto hook = OnDecodeNodeError()) {
    hook(decode::TypeName<T>::Get(), decode::ToError(f), node);
  }
  return false;
}

}  // namespace jix::model
