/*
 * Turns reservation bodies into Request values, Request values into new Cache entries, and entries
 * into log text. ParseBody reads the raw body as one JSON value. DecodeRequest walks that value's
 * fields and fills a Request. DescribeJSON and Mismatch word the type errors that reach the
 * client.
 */
#include "jix/artifactcache/model.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http_header.h"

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
  // A missing or zero cacheSize becomes -1, the entry's "size not yet known" mark. So
  // {"cacheSize":0} and {} both give Size -1, while 1024 stays 1024.
  c.Size = Size == 0 ? -1 : Size;
  return c;
}

std::string DescribeJSON(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      // All number kinds land here, and dump gives the literal, so 5 reads "the number 5" and 1.5
      // reads "the number 1.5".
      return "the number " + v.dump();
  }
}

namespace {

base::Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view expected) {
  return base::Errorf("request field %s must be %s, found %s", field, expected, DescribeJSON(v));
}

}  // namespace

base::Result<nlohmann::json> ParseBody(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The body is checked for blankness only after a parse error. So "" and " \r\n" both report an
    // empty body rather than a byte position.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return base::Fail(base::Error::New("the request body is empty"));
    }
    return base::Fail(base::Errorf("the request body is not valid JSON (at byte %d)", e.byte));
  }
}

base::Result<Request> DecodeRequest(std::string_view body) {
  auto parsed = ParseBody(body);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  Request req;
  // A literal null body decodes as a Request with all fields at their defaults, so its size later
  // becomes -1.
  if (j.is_null()) return req;
  if (!j.is_object()) {
    return base::Fail(
        base::Errorf("the request body must be a JSON object, found %s", DescribeJSON(j)));
  }
  for (const auto& [name, value] : j.items()) {
    // A null field counts as absent: {"key":null} leaves Key empty instead of failing.
    if (value.is_null()) continue;
    // Field names match without regard to case, as the clients' own decoders do.
    if (base::http::EqualFold(name, "key") || base::http::EqualFold(name, "version")) {
      if (!value.is_string()) return base::Fail(Mismatch(value, name, "a string"));
      (base::http::EqualFold(name, "key") ? req.Key : req.Version) = value.get<std::string>();
    } else if (base::http::EqualFold(name, "cacheSize")) {
      if (value.is_number_integer()) {
        // Values above INT64_MAX parse as unsigned. Rejecting them here stops get<int64_t> from
        // turning 2^63 into a negative size. Negative integers are accepted as they are.
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return base::Fail(Mismatch(value, name, "a whole number of bytes"));
        }
        req.Size = value.get<int64_t>();
      } else {
        // Floats such as 1.5, strings and booleans fail. Fields with other names fall through and
        // are ignored.
        return base::Fail(Mismatch(value, name, "a whole number of bytes"));
      }
    }
  }
  return req;
}

}  // namespace jix::artifactcache
