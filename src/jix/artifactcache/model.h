// The records of the cache server: one cache entry and the body of a reservation.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::artifactcache {

// One cache entry. Keyed by ID in the store; Repo, Key, Version, Complete, UsedAt and
// CreatedAt are what lookups and the collector query by. Times are Unix seconds.
struct Cache {
  uint64_t ID = 0;
  std::string Repo;
  std::string Key;
  std::string Version;
  int64_t Size = 0;  // -1 while the client has not said; the real size after commit
  bool Complete = false;
  int64_t UsedAt = 0;
  int64_t CreatedAt = 0;

  bool operator==(const Cache&) const = default;
  // "{ID:1 Repo:o/r Key:k ...}", as the entry is shown in the log.
  std::string String() const;
};

// The body of a reservation.
struct Request {
  std::string Key;
  std::string Version;
  int64_t Size = 0;

  // A new entry with this key and version; a size of 0 means "unknown" (-1).
  Cache ToCache() const;
};

// Parses a request body as one JSON value. An empty or blank body is the error "the request body
// is empty"; any other malformed one says where the JSON went wrong.
base::Result<nlohmann::json> ParseBody(std::string_view body);
// How a JSON value is named in messages about request bodies ("a string", "the number 5", ...).
std::string DescribeJSON(const nlohmann::json& v);

// Decodes a reservation body. Unknown fields are ignored; a field of the wrong type, or a
// body that is not one JSON value, is an error with the decoder's message.
base::Result<Request> DecodeRequest(std::string_view body);

}  // namespace jix::artifactcache
