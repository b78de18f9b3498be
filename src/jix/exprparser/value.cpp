/*
 * Builds and reads Value objects. Each factory sets the kind tag and one member of each union.
 * Owned texts, JSON and arrays are moved into a shared_ptr that becomes the value's owner, while
 * the value itself keeps only a pointer into that storage. Composite values delegate lookup,
 * iteration and element access to the CompositeOps table they carry. A reference reaches its
 * target through Deref, which rebuilds the same data under the kind its ops name. ToJson and
 * Detach turn any value into self-contained JSON, copying JSON-backed data directly and walking
 * other composites entry by entry.
 */
#include "jix/exprparser/value.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "jix/exprparser/composite.h"

namespace jix::exprparser {

// The final return covers a kind value outside the enumeration.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "map";
    case Kind::kArray:
      return "slice";
    case Kind::kReference:
      return "ptr";
    case Kind::kRecord:
      return "struct";
  }
  return "invalid";
}

Value Value::Bool(bool v) {
  Value out;
  out.kind_ = Kind::kBool;
  out.b_ = v;
  return out;
}

Value Value::Int(int64_t v) {
  Value out;
  out.kind_ = Kind::kInt;
  out.i_ = v;
  return out;
}

Value Value::Float(double v) {
  Value out;
  out.kind_ = Kind::kFloat;
  out.f_ = v;
  return out;
}

Value Value::Str(std::string text) {
  // The text is moved into shared storage first, so that the view points at its final location;
  // the shared_ptr then keeps that storage alive as the owner.
  auto owned = std::make_shared<const std::string>(std::move(text));
  const std::string_view view = *owned;
  return StrRef(view, std::move(owned));
}

Value Value::StrRef(std::string_view text, std::shared_ptr<const void> owner) {
  Value out;
  out.kind_ = Kind::kString;
  out.s_ = text.data();
  out.n_ = text.size();
  out.owner_ = std::move(owner);
  return out;
}

Value Value::Json(nlohmann::json value) {
  // The JSON is moved into shared storage before its node is read, so the node lives in memory
  // that the owner keeps alive.
  auto owned = std::make_shared<const nlohmann::json>(std::move(value));
  const nlohmann::json& node = *owned;
  return FromJsonNode(node, std::move(owned));
}

Value Value::JsonRef(const nlohmann::json& value, std::shared_ptr<const void> owner) {
  return FromJsonNode(value, owner);
}

Value Value::Array(std::vector<Value> items) {
  auto owned = std::make_shared<const std::vector<Value>>(std::move(items));
  // The data pointer is taken before owned is moved into Composite, because the move leaves owned
  // empty.
  const void* data = owned.get();
  return Composite(Kind::kArray, data, &kValueArrayOps, std::move(owned));
}

Value Value::Composite(Kind kind, const void* data, const CompositeOps* ops,
                       std::shared_ptr<const void> owner) {
  Value out;
  out.kind_ = kind;
  out.data_ = data;
  out.ops_ = ops;
  out.owner_ = std::move(owner);
  return out;
}

Value Value::Deref() const {
  if (kind_ != Kind::kReference) return *this;
  // A reference's ops name the target kind (object or record), so the same data and owner are
  // returned under that kind. This requires non-null ops_ for every reference.
  return Composite(ops_->kind, data_, ops_, owner_);
}

bool Value::Lookup(std::string_view name, Value* out) const {
  if (kind_ == Kind::kReference) return Deref().Lookup(name, out);
  // Any other kind, or ops without a lookup function, yields false rather than an error.
  if ((kind_ != Kind::kObject && kind_ != Kind::kRecord) || ops_->lookup == nullptr) return false;
  return ops_->lookup(data_, name, *this, out);
}

void Value::ForEach(EntryVisitor visit) const {
  if (kind_ == Kind::kReference) return Deref().ForEach(visit);
  if ((kind_ != Kind::kObject && kind_ != Kind::kRecord) || ops_->for_each == nullptr) return;
  ops_->for_each(data_, *this, visit);
}

size_t Value::size() const {
  // Non-arrays, and arrays whose ops have no size function, report 0 elements.
  if (kind_ != Kind::kArray || ops_->size == nullptr) return 0;
  return ops_->size(data_);
}

Value Value::at(size_t index) const {
  // An out-of-range index, which includes every index on a non-array, gives a null Value. This
  // check also keeps ops_->at from being called on such values.
  if (index >= size()) return Value();
  return ops_->at(data_, index, *this);
}

Value Value::Detach() const {
  switch (kind_) {
    case Kind::kString:
      // An owner does not prove ownership: a text may be kept alive by data that the
      // environment goes on changing.
      return Str(std::string(string_value()));
    case Kind::kObject:
    case Kind::kArray:
    case Kind::kReference:
    case Kind::kRecord:
      // Copied whole, element by element: an owned array (the result of ".*" or of a property
      // mapped over an array) may still hold elements that refer into the environment.
      return Json(ToJson(*this));
    default:
      return *this;
  }
}

nlohmann::json ToJson(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return value.bool_value();
    case Kind::kInt:
      return value.int_value();
    case Kind::kFloat:
      return value.float_value();
    case Kind::kString:
      return std::string(value.string_value());
    case Kind::kArray: {
      // An absent array is written as null rather than as an empty array.
      if (value.absent()) return nullptr;
      // A JSON-backed array is copied whole; any other array is rebuilt element by element.
      if (value.ops() == &kJsonArrayOps) return *static_cast<const nlohmann::json*>(value.data());
      nlohmann::json out = nlohmann::json::array();
      for (size_t i = 0; i < value.size(); ++i) out.push_back(ToJson(value.at(i)));
      return out;
    }
    case Kind::kObject:
    case Kind::kReference:
    case Kind::kRecord: {
      // Objects, records and references share this path: Deref resolves a reference and returns
      // objects and records unchanged.
      const Value target = value.Deref();
      if (target.absent()) return nullptr;
      if (target.ops() == &kJsonObjectOps) {
        return *static_cast<const nlohmann::json*>(target.data());
      }
      nlohmann::json out = nlohmann::json::object();
      // The visitor always returns true, so every entry is written.
      target.ForEach([&out](std::string_view key, const Value& v) {
        out[std::string(key)] = ToJson(v);
        return true;
      });
      return out;
    }
  }
  return nullptr;
}

}  // namespace jix::exprparser
