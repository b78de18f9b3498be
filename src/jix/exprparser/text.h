// Case handling of UTF-8 texts as the expression language needs it: lower-casing, comparison
// of lower-cased texts, and case-insensitive key matching. Non-ASCII letters use the simple
// Unicode case mappings. Bytes that are not valid UTF-8 are kept as they are and never equal a
// character.
#pragma once

#include <string>
#include <string_view>

namespace jix::exprparser::text {

// Code points at or above this stand for a byte that is not valid UTF-8 (kInvalidByte + byte).
inline constexpr char32_t kInvalidByte = 0x110000;

// Decodes the character at `*pos` and advances past it.
char32_t DecodeRune(std::string_view s, size_t* pos);
// Appends the UTF-8 form of `r` (an invalid byte as that byte).
void EncodeRune(char32_t r, std::string* out);

char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);

bool IsAscii(std::string_view s);
// Appends `s` lower-cased.
void AppendLower(std::string_view s, std::string* out);
std::string Lower(std::string_view s);
// Lower-cases ASCII letters only (identifiers of the language are ASCII).
std::string LowerAscii(std::string_view s);

// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Orders the lower-cased forms of `a` and `b` byte-wise: < 0, 0 or > 0.
int CompareLower(std::string_view a, std::string_view b);
// Whether the lower-cased `haystack` contains, starts with or ends with the lower-cased
// `needle`.
bool ContainsLower(std::string_view haystack, std::string_view needle);
bool HasPrefixLower(std::string_view s, std::string_view prefix);
bool HasSuffixLower(std::string_view s, std::string_view suffix);

}  // namespace jix::exprparser::text
