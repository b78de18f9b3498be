/*
 * Keeps header fields as an ordered vector of name/value pairs and looks them up by a linear scan,
 * comparing names with EqualFold. Add only appends, Set and Del rewrite the vector, and Get, Has
 * and Values read it in arrival order. StatusText maps a status code to its reason phrase from a
 * fixed table.
 */
#include "base/http_header.h"

#include <algorithm>

namespace base::http {

namespace {
// Folds only 'A'..'Z'; every other byte, including non-ASCII ones, is compared exactly as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Strings of different byte lengths can never be equal, so this check also keeps the indexing
  // below within bounds of `b`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  // Removing first and then appending moves the field to the end of the order, after fields that
  // came later, e.g. A, B, A then Set("A") gives B, A.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // Returns a copy of the first match, so a repeated field such as two Set-Cookie lines yields
    // only the first; use Values for all of them.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string_view StatusText(int status) {
  struct Entry {
    int code;
    std::string_view text;
  };
  static constexpr Entry kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A linear search over about thirty entries; a code not in the table, such as 418, gets the
  // empty view.
  for (const Entry& e : kTexts) {
    if (e.code == status) return e.text;
  }
  return {};
}

}  // namespace base::http
