// How the interpreter reads objects, arrays and records in place. Each kind of data the
// environment can hold (JSON, text maps, the engine's result records) has one CompositeOps
// table; a Value pairs a pointer to the data with its table, so no data is copied to be read.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "jix/exprparser/text.h"
#include "jix/exprparser/value.h"

namespace jix::exprparser {

// One field of a record: its JSON name ("" when it has none), its member name and its reader.
// `self` is the record's value; readers pass its owner on to what they return.
struct FieldInfo {
  std::string_view json_name;
  std::string_view member_name;
  Value (*get)(const void* record, const Value& self);
};

// The operations of one kind of composite data. `data` may be null for objects and arrays that
// were never filled; every operation treats it as empty.
struct CompositeOps {
  Kind kind;  // kObject, kArray or kRecord
  // Objects and records: the entry named `name`; false when there is none.
  bool (*lookup)(const void* data, std::string_view name, const Value& self, Value* out);
  // Objects and records: every entry in order until `visit` returns false.
  void (*for_each)(const void* data, const Value& self, EntryVisitor visit);
  // Arrays: the number of elements and one element.
  size_t (*size)(const void* data);
  Value (*at)(const void* data, size_t index, const Value& self);
  // Records: the fields, in definition order.
  std::span<const FieldInfo> fields;
};

// Record operations over `self.ops()->fields`: a field whose JSON name equals `name` exactly,
// failing that one whose member name equals it ignoring case.
bool RecordLookup(const void* data, std::string_view name, const Value& self, Value* out);
void RecordForEach(const void* data, const Value& self, EntryVisitor visit);

// A JSON node as a value whose owner is `owner`.
Value FromJsonNode(const nlohmann::json& node, const std::shared_ptr<const void>& owner);

extern const CompositeOps kJsonObjectOps;
extern const CompositeOps kJsonArrayOps;
extern const CompositeOps kValueArrayOps;  // data: const std::vector<Value>*

// Operations for std::map<std::string, Mapped>, its elements read by ToValue.
template <class Mapped, Value (*ToValue)(const Mapped&, const Value& self)>
struct MapOps {
  using Map = std::map<std::string, Mapped>;

  static bool Lookup(const void* data, std::string_view name, const Value& self, Value* out) {
    if (data == nullptr) return false;
    const Map& map = *static_cast<const Map*>(data);
    // Names that fit the small-string buffer are looked up exactly first without allocating;
    // which of several keys differing only in case is found is not promised anyway.
    if (name.size() <= kSmallString) {
      if (auto it = map.find(std::string(name)); it != map.end()) {
        *out = ToValue(it->second, self);
        return true;
      }
    }
    for (const auto& [key, value] : map) {
      if (text::EqualFold(key, name)) {
        *out = ToValue(value, self);
        return true;
      }
    }
    return false;
  }

  static void ForEach(const void* data, const Value& self, EntryVisitor visit) {
    if (data == nullptr) return;
    for (const auto& [key, value] : *static_cast<const Map*>(data)) {
      if (!visit(key, ToValue(value, self))) return;
    }
  }

  static constexpr size_t kSmallString = 15;
  static constexpr CompositeOps kOps = {Kind::kObject, &Lookup, &ForEach, nullptr, nullptr, {}};
};

}  // namespace jix::exprparser
