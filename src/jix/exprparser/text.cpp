/*
 * Implements UTF-8 case handling for the expression language. DecodeRune and EncodeRune convert
 * between bytes and code points; a byte that does not start a valid sequence becomes kInvalidByte
 * plus that byte, so it survives a round trip unchanged. ToLower and ToUpper handle ASCII inline
 * and other code points through the C.UTF-8 locale. When that locale cannot be loaded, non-ASCII
 * code points are left as they are. The comparison and search helpers take an ASCII fast path when
 * the bytes allow it, and otherwise lower-case both texts into per-thread scratch buffers before
 * matching. Those buffers are cleared at the start of each such call, so a helper that fills them
 * must not call another one that does.
 */
#include "jix/exprparser/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace jix::exprparser::text {
namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx; for example, 0xA9 & 0xC0 gives 0x80.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; it is looked up once and
// used through the *_l functions, so the process locale is never touched.
locale_t Utf8Locale() {
  // The function-local static runs newlocale once, and thread-safely, on first use. If the call
  // fails, the null locale is cached, and ToLower and ToUpper then return non-ASCII code points
  // unchanged.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Scratch texts reused by one thread, so that case-insensitive searches do not allocate in
// the common case. Very large ones are released after use.
struct Scratch {
  std::string a;
  std::string b;
  void Trim() {
    // A buffer above 64 KiB is swapped with an empty string so that its memory is released;
    // smaller buffers keep their capacity for the next call.
    constexpr size_t kKeep = 64 * 1024;
    if (a.capacity() > kKeep) std::string().swap(a);
    if (b.capacity() > kKeep) std::string().swap(b);
  }
};

Scratch& ThreadScratch() {
  // thread_local gives each thread its own buffers, so concurrent searches on different threads
  // never share them.
  thread_local Scratch scratch;
  return scratch;
}

// First occurrence of `needle` in `haystack` in linear time (Knuth-Morris-Pratt), for long
// needles where a naive search could take quadratic time.
bool FindLinear(std::string_view haystack, std::string_view needle) {
  // fail[i] is the length of the longest proper prefix of needle[0, i) that is also a suffix of
  // it. For "abab" this gives fail = {0, 0, 0, 1, 2}.
  std::vector<size_t> fail(needle.size() + 1, 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k];
    if (needle[i] == needle[k]) ++k;
    fail[i + 1] = k;
  }
  // k counts the needle bytes matched so far. On a mismatch it falls back through fail instead of
  // restarting, so the haystack is scanned once.
  for (size_t i = 0, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = fail[k];
    if (haystack[i] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool Find(std::string_view haystack, std::string_view needle) {
  constexpr size_t kShortNeedle = 64;
  // An empty needle always matches, and a needle longer than the haystack never can.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // Needles of up to 64 bytes use the library search; longer ones go through FindLinear to keep
  // the worst case linear.
  if (needle.size() <= kShortNeedle) return haystack.find(needle) != std::string_view::npos;
  return FindLinear(haystack, needle);
}

}  // namespace

// Requires *pos < s.size(). On any failure only the lead byte is consumed and kInvalidByte + byte
// is returned. A lone 0xFF, for example, yields 0x1100FF, and decoding resumes at the next byte.
char32_t DecodeRune(std::string_view s, size_t* pos) {
  const size_t i = *pos;
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    *pos = i + 1;
    return c0;
  }
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above 0xF4 would exceed
  // 0x10FFFF, so all of these count as invalid.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    *pos = i + 1;
    return kInvalidByte + c0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(c)) {
      *pos = i + 1;
      return kInvalidByte + c0;
    }
    r = (r << 6) | (c & 0x3F);
  }
  // This rejects overlong forms, surrogates and values beyond Unicode. For example, E0 80 80
  // decodes to 0, which is below min 0x800, so it is rejected.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *pos = i + 1;
    return kInvalidByte + c0;
  }
  *pos = i + len;
  return r;
}

void EncodeRune(char32_t r, std::string* out) {
  // An invalid-byte code point is written back as its single original byte, so decoding and
  // re-encoding reproduces invalid input unchanged.
  if (r >= kInvalidByte) {
    out->push_back(static_cast<char>(r - kInvalidByte));
  } else if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// An invalid-byte code point passes through unchanged, so it never folds into a character. A
// locale mapping is kept only when it lies within the Unicode range.
char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r >= kInvalidByte) return r;
  locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(0)) return r;
  const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale));
  return lower <= 0x10FFFF ? lower : r;
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  if (r >= kInvalidByte) return r;
  locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(0)) return r;
  const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), locale));
  return upper <= 0x10FFFF ? upper : r;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void AppendLower(std::string_view s, std::string* out) {
  // Pure ASCII text is appended and lowered in place, skipping the decode and re-encode.
  if (IsAscii(s)) {
    const size_t start = out->size();
    out->append(s);
    for (size_t i = start; i < out->size(); ++i) (*out)[i] = AsciiLower((*out)[i]);
    return;
  }
  // Otherwise each code point is decoded, lowered and re-encoded. The output's byte length may
  // differ from s, because a simple case mapping can change the encoded length.
  for (size_t i = 0; i < s.size();) EncodeRune(ToLower(DecodeRune(s, &i)), out);
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(s, &out);
  return out;
}

std::string LowerAscii(std::string_view s) { return base::AsciiLower(s); }

// Walks both texts in step, comparing ASCII byte pairs directly and decoding code points
// otherwise. Two characters match when they are equal or when their lower or upper forms agree; an
// invalid byte matches only the identical byte.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(static_cast<char>(ca)) != AsciiLower(static_cast<char>(cb))) return false;
      ++i, ++j;
      continue;
    }
    const char32_t ra = DecodeRune(a, &i);
    const char32_t rb = DecodeRune(b, &j);
    if (ra == rb) continue;
    if (ra >= kInvalidByte || rb >= kInvalidByte) return false;
    if (ToLower(ra) != ToLower(rb) && ToUpper(ra) != ToUpper(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

// Returns -1, 0 or 1, using the same walk as EqualFold but ordering by the lower-cased values.
int CompareLower(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      const char la = AsciiLower(static_cast<char>(ca));
      const char lb = AsciiLower(static_cast<char>(cb));
      if (la != lb) return static_cast<unsigned char>(la) < static_cast<unsigned char>(lb) ? -1 : 1;
      ++i, ++j;
      continue;
    }
    // UTF-8 keeps code point order, so comparing lower-cased code points orders the
    // lower-cased texts byte-wise.
    const char32_t ra = ToLower(DecodeRune(a, &i));
    const char32_t rb = ToLower(DecodeRune(b, &j));
    if (ra != rb) return ra < rb ? -1 : 1;
  }
  // When one lower-cased text is a prefix of the other, the shorter one orders first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Both texts are lowered into this thread's scratch buffers and then searched, because lowering
// can change byte lengths.
bool ContainsLower(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  Scratch& scratch = ThreadScratch();
  scratch.a.clear();
  scratch.b.clear();
  AppendLower(haystack, &scratch.a);
  AppendLower(needle, &scratch.b);
  const bool found = Find(scratch.a, scratch.b);
  // Trimming happens after the search so that one huge input does not keep its memory on this
  // thread.
  scratch.Trim();
  return found;
}

bool HasPrefixLower(std::string_view s, std::string_view prefix) {
  // Lowering non-ASCII text can change lengths, so positions in s and prefix line up only on this
  // ASCII path, which compares without copying.
  if (IsAscii(s) && IsAscii(prefix)) {
    if (prefix.size() > s.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
  }
  Scratch& scratch = ThreadScratch();
  scratch.a.clear();
  scratch.b.clear();
  AppendLower(s, &scratch.a);
  AppendLower(prefix, &scratch.b);
  const bool found = std::string_view(scratch.a).starts_with(scratch.b);
  scratch.Trim();
  return found;
}

bool HasSuffixLower(std::string_view s, std::string_view suffix) {
  if (IsAscii(s) && IsAscii(suffix)) {
    if (suffix.size() > s.size()) return false;
    // The offset aligns the suffix with the end of s; for "Build.YML" and ".yml" it is 9 - 4 = 5.
    const size_t offset = s.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
      if (AsciiLower(s[offset + i]) != AsciiLower(suffix[i])) return false;
    }
    return true;
  }
  Scratch& scratch = ThreadScratch();
  scratch.a.clear();
  scratch.b.clear();
  AppendLower(s, &scratch.a);
  AppendLower(suffix, &scratch.b);
  const bool found = std::string_view(scratch.a).ends_with(scratch.b);
  scratch.Trim();
  return found;
}

}  // namespace jix::exprparser::text
