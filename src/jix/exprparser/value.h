// The dynamically typed values that expressions produce.
//
// A Value is small and cheap to copy. Scalars are held inline. Texts, objects, arrays and records
// either refer to data somebody else keeps (the evaluation environment, a parsed expression) or
// share ownership of data made during evaluation (a fromJSON result, a format() text), so that
// reading `github.ref` or `steps.build.outputs` copies nothing.
//
// Lifetime: a value that refers into an evaluation environment stays valid while that
// environment's data is alive and unchanged. Detach() gives a copy that owns everything.
// Thread safety: a Value is immutable; copies may be used from several threads, provided the
// data they refer to is not written meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jix/exprparser/function_ref.h"

namespace jix::exprparser {

// The kinds of values. Error messages name them with KindName.
enum class Kind : uint8_t {
  kNull,       // "invalid"
  kBool,       // "bool"
  kInt,        // "int": signed 64-bit
  kFloat,      // "float64": IEEE double, NaN and infinities included
  kString,     // "string": UTF-8 text
  kObject,     // "map": text → value
  kArray,      // "slice": ordered values
  kReference,  // "ptr": refers to a record or an object (the github, job and jobs contexts)
  kRecord,     // "struct": fixed named fields (a step result, a needs entry, ...)
};

// The word error messages print for a kind ("invalid", "bool", "int", "float64", "string",
// "map", "slice", "ptr", "struct").
std::string_view KindName(Kind kind);

class Value;
struct CompositeOps;

// Called once per entry of an object or field of a record; returning false stops the walk.
using EntryVisitor = FunctionRef<bool(std::string_view key, const Value& value)>;

class Value {
 public:
  Value() noexcept : kind_(Kind::kNull), i_(0), n_(0) {}

  static Value Null() { return Value(); }
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Float(double v);
  // A text the value owns.
  static Value Str(std::string text);
  // A text kept alive by `owner` (or by the caller, when `owner` is empty).
  static Value StrRef(std::string_view text, std::shared_ptr<const void> owner = nullptr);
  // A JSON value the value owns. Integers stay integers; numbers beyond int64 become floats.
  static Value Json(nlohmann::json value);
  // A JSON value kept alive by `owner` (or by the caller, when `owner` is empty).
  static Value JsonRef(const nlohmann::json& value, std::shared_ptr<const void> owner = nullptr);
  // An array of the given values.
  static Value Array(std::vector<Value> items);
  // A composite value read through `ops` (see composite.h). `kind` is kObject, kArray or
  // kRecord as `ops` says, or kReference for a reference to such data. A null `data` stands for
  // an object or array that was never filled: it reads as empty and is written as JSON null.
  static Value Composite(Kind kind, const void* data, const CompositeOps* ops,
                         std::shared_ptr<const void> owner = nullptr);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat; }

  // REQUIRES: the value is of the matching kind.
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  double float_value() const { return f_; }
  std::string_view string_value() const { return {s_, n_}; }

  // The referenced record or object for a reference; the value itself otherwise.
  Value Deref() const;
  // Objects (keys ignore case) and records (JSON name, then member name ignoring case), after
  // following a reference: the value under `name`; false when there is none or the value is
  // of another kind.
  bool Lookup(std::string_view name, Value* out) const;
  // Objects in key order and records in field order (under the JSON name, else the member
  // name), after following a reference. Other kinds have no entries.
  void ForEach(EntryVisitor visit) const;
  // Arrays: the number of elements and one element. Other kinds have none.
  size_t size() const;
  Value at(size_t index) const;
  // For objects and arrays: true when the data was never filled (written as JSON null).
  bool absent() const { return is_composite() && data_ == nullptr; }

  // A deep copy that owns all its data and shares none: texts are copied, and objects, arrays,
  // records and references become owned JSON (records and references as objects under their
  // JSON names), however their elements were held.
  Value Detach() const;

  // Composite internals, for the interpreter and the record adapters.
  const void* data() const { return data_; }
  const CompositeOps* ops() const { return ops_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  bool is_composite() const {
    return kind_ == Kind::kObject || kind_ == Kind::kArray || kind_ == Kind::kReference ||
           kind_ == Kind::kRecord;
  }

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    double f_;
    const char* s_;
    const void* data_;
  };
  union {
    size_t n_;
    const CompositeOps* ops_;
  };
  std::shared_ptr<const void> owner_;
};

// The value as a self-contained JSON value: records and references become objects under their
// JSON names, step statuses their texts, absent objects and arrays null. NaN and infinities
// become JSON floats (nlohmann writes them as null).
nlohmann::json ToJson(const Value& value);

}  // namespace jix::exprparser
