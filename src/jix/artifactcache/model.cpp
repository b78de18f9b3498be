#include "jix/artifactcache/model.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace jix::artifactcache {

std::string Cache::String() const {
  return base::Sprintf(
      "{ID:%d Repo:%s Key:%s Version:%s Size:%d Complete:%t UsedAt:%d CreatedAt:%d}", ID, Repo, Key,
      Version, Size, Complete, UsedAt, CreatedAt);
}

Cache Request::ToCache() const {
  Cache c;
  c.Key = Key;
  c.Version = Version;
  c.Size = Size == 0 ? -1 : Size;
  return c;
}

namespace {

// The JSON type name used in decoding errors.
std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string what =
      v.is_number() ? base::Sprintf("number %s", v.dump()) : std::string(KindName(v));
  return base::Errorf("json: cannot unmarshal %s into Go struct field Request.%s of type %s", what,
                      field, type);
}

bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return base::Fail(base::Error::New("EOF"));
    }
    return base::Fail(base::Errorf("invalid JSON: %s", e.what()));
  }
  Request req;
  if (j.is_null()) return req;
  if (!j.is_object()) {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal %s into Go value of type artifactcache.Request", KindName(j)));
  }
  for (const auto& [name, value] : j.items()) {
    if (value.is_null()) continue;
    // Field names match without regard to case, as the clients' own decoders do.
    if (FoldEq(name, "key") || FoldEq(name, "version")) {
      if (!value.is_string()) return base::Fail(Mismatch(value, name, "string"));
      (FoldEq(name, "key") ? req.Key : req.Version) = value.get<std::string>();
    } else if (FoldEq(name, "cacheSize")) {
      if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return base::Fail(Mismatch(value, name, "int64"));
        }
        req.Size = value.get<int64_t>();
      } else {
        return base::Fail(Mismatch(value, name, "int64"));
      }
    }
  }
  return req;
}

}  // namespace jix::artifactcache
