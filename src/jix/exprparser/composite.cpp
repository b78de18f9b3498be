/*
 * Implements the CompositeOps tables through which the interpreter reads JSON objects and arrays,
 * vectors of values and engine records without copying them. FromJsonNode turns one JSON node into
 * a Value: booleans and numbers are copied into the value, while texts, objects and arrays point
 * into the node and carry the given owner. Object and array values are paired with kJsonObjectOps
 * or kJsonArrayOps, whose callbacks call FromJsonNode again for each child they hand out, passing
 * on the same owner. Record lookup and iteration walk the field table stored in the value's own
 * ops, so one pair of functions serves every record type.
 */
#include "jix/exprparser/composite.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace jix::exprparser {
namespace {

using nlohmann::json;

// An exact key match through find is tried first; only when it misses are all keys scanned with
// EqualFold. So an exact key wins over a key that differs only in case.
bool JsonObjectLookup(const void* data, std::string_view name, const Value& self, Value* out) {
  if (data == nullptr) return false;
  const json& object = *static_cast<const json*>(data);
  if (auto it = object.find(name); it != object.end()) {
    *out = FromJsonNode(*it, self.owner());
    return true;
  }
  // When several keys differ only in case from `name`, the first one in the object's iteration
  // order is returned.
  for (const auto& [key, value] : object.items()) {
    if (text::EqualFold(key, name)) {
      *out = FromJsonNode(value, self.owner());
      return true;
    }
  }
  return false;
}

// Stops as soon as `visit` returns false; each entry is converted with FromJsonNode only when it
// is reached.
void JsonObjectForEach(const void* data, const Value& self, EntryVisitor visit) {
  if (data == nullptr) return;
  for (const auto& [key, value] : static_cast<const json*>(data)->items()) {
    if (!visit(key, FromJsonNode(value, self.owner()))) return;
  }
}

size_t JsonArraySize(const void* data) {
  return data == nullptr ? 0 : static_cast<const json*>(data)->size();
}

// `index` must be below JsonArraySize; the interpreter's callers loop or check against size()
// before calling.
Value JsonArrayAt(const void* data, size_t index, const Value& self) {
  return FromJsonNode((*static_cast<const json*>(data))[index], self.owner());
}

size_t ValueArraySize(const void* data) {
  return data == nullptr ? 0 : static_cast<const std::vector<Value>*>(data)->size();
}

// Elements are already values and are returned as stored, so `self` and its owner are not needed.
Value ValueArrayAt(const void* data, size_t index, const Value& self) {
  return (*static_cast<const std::vector<Value>*>(data))[index];
}

}  // namespace

// Objects get only lookup and for_each, arrays only size and at; the other slots stay null and the
// field span empty.
const CompositeOps kJsonObjectOps = {Kind::kObject, &JsonObjectLookup, &JsonObjectForEach,
                                     nullptr,       nullptr,           {}};
const CompositeOps kJsonArrayOps = {Kind::kArray,   nullptr,      nullptr,
                                    &JsonArraySize, &JsonArrayAt, {}};
const CompositeOps kValueArrayOps = {Kind::kArray,    nullptr,       nullptr,
                                     &ValueArraySize, &ValueArrayAt, {}};

Value FromJsonNode(const json& node, const std::shared_ptr<const void>& owner) {
  switch (node.type()) {
    case json::value_t::boolean:
      return Value::Bool(node.get<bool>());
    case json::value_t::number_integer:
      return Value::Int(node.get<int64_t>());
    // Unsigned values up to INT64_MAX stay integers; larger ones become floats, so 2^63 reads as
    // the float 9223372036854775808.
    case json::value_t::number_unsigned: {
      const auto u = node.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Int(static_cast<int64_t>(u));
      }
      return Value::Float(static_cast<double>(u));
    }
    case json::value_t::number_float:
      return Value::Float(node.get<double>());
    case json::value_t::string:
      // The text is not copied: the value points at the node's string, and `owner` keeps the tree
      // that holds it alive.
      return Value::StrRef(node.get_ref<const std::string&>(), owner);
    case json::value_t::object:
      return Value::Composite(Kind::kObject, &node, &kJsonObjectOps, owner);
    case json::value_t::array:
      return Value::Composite(Kind::kArray, &node, &kJsonArrayOps, owner);
    // Any other node type, JSON null among them, gives the default Value.
    default:
      return Value();
  }
}

// Two passes over the same table: first JSON names, matched exactly; then member names, matched
// with EqualFold. For the github record, "event_name" matches in the first pass, while "EVENTNAME"
// misses it and matches member "EventName" in the second. Fields with an empty JSON name are
// skipped in the first pass.
bool RecordLookup(const void* data, std::string_view name, const Value& self, Value* out) {
  const auto fields = self.ops()->fields;
  for (const FieldInfo& field : fields) {
    if (!field.json_name.empty() && field.json_name == name) {
      *out = field.get(data, self);
      return true;
    }
  }
  for (const FieldInfo& field : fields) {
    if (text::EqualFold(field.member_name, name)) {
      *out = field.get(data, self);
      return true;
    }
  }
  return false;
}

void RecordForEach(const void* data, const Value& self, EntryVisitor visit) {
  for (const FieldInfo& field : self.ops()->fields) {
    // The visible key is the JSON name when there is one, else the member name, as with "Outputs"
    // of a called workflow's result.
    const std::string_view key = field.json_name.empty() ? field.member_name : field.json_name;
    if (!visit(key, field.get(data, self))) return;
  }
}

}  // namespace jix::exprparser
