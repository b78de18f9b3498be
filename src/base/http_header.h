// HTTP message pieces shared by the client and the server: header fields with
// case-insensitive names, status texts, and the pull-style body source used for streaming
// bodies in both directions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

// A streaming body: each call fills up to `max` bytes of `buf` and returns how many it wrote;
// 0 means the end of the body. An error aborts the transfer that reads it.
using BodySource = std::function<Result<size_t>(char* buf, size_t max)>;

// Header fields in arrival order. Names keep the spelling they were given but are compared
// without regard to ASCII case, so Get("content-type") finds "Content-Type". A value type;
// not synchronised.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void Set(std::string name, std::string value);
  // Removes every field of this name.
  void Del(std::string_view name);
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and schemes are compared.
bool EqualFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace base::http
