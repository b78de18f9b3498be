// Feeds arbitrary bytes to the YAML parser and, when they parse, checks that the tree survives
// the other conversions: emitting it and parsing the text again gives the same content, and
// the JSON conversions and decoders run to completion.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/yaml.h"
#include "base/yaml_json.h"

namespace {

// Emit (through yaml-cpp) replaces invalid UTF-8 and the non-characters U+FFFE and U+FFFF, so
// the round trip is only checked for text made of characters YAML calls printable.
bool IsPrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += n;
  }
  return true;
}

// A %TAG prefix may hold characters that no tag can be written with, and yaml-cpp's emitter
// refuses some anchor names that its parser accepts ("a~b"). Emit leaves such tags and anchors
// out (writing aliases in full), so trees that have one do not round-trip.
bool HasUnwritableName(const base::yaml::Node& n) {
  for (size_t i = 0; i < n.tag.size(); ++i) {
    unsigned char c = n.tag[i];
    if (c <= ' ' || c >= 0x7F ||
        std::string_view("<>\"\\^`{|}").find(c) != std::string_view::npos) {
      return true;
    }
    // A '%' that does not start an escape of two hexadecimal digits cannot be written.
    if (c == '%' &&
        (i + 2 >= n.tag.size() || !std::isxdigit(static_cast<unsigned char>(n.tag[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(n.tag[i + 2])))) {
      return true;
    }
  }
  for (unsigned char c : n.anchor) {
    if (c == '~' || c >= 0x7F || c <= ' ') return true;
  }
  for (const base::yaml::Node& child : n.children) {
    if (HasUnwritableName(child)) return true;
  }
  return false;
}

void Walk(const base::yaml::Node& n) {
  (void)base::yaml::DecodeString(n);
  (void)base::yaml::DecodeBool(n);
  (void)base::yaml::DecodeInt64(n);
  (void)base::yaml::DecodeStringList(n);
  (void)base::yaml::DecodeStringMap(n);
  (void)n.Find("a");
  if (n.kind == base::yaml::Kind::kAlias) return;  // the target is walked where it is defined
  for (const base::yaml::Node& c : n.children) Walk(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::yaml::Parse(text, "fuzz.yml");
  if (!doc) return 0;
  Walk(*doc);
  (void)base::yaml::ToJson(*doc);
  (void)base::yaml::DecodeJson(*doc);
  base::yaml::Node copy = *doc;

  std::string out = base::yaml::Emit(copy);
  if (!IsPrintableUtf8(text) || HasUnwritableName(*doc)) return 0;
  auto again = base::yaml::Parse(out);
  if (!again) {
    std::fprintf(stderr, "emitted text does not parse: %s\n---\n%s\n",
                 again.error().message().c_str(), out.c_str());
    std::abort();
  }
  if (!base::yaml::SameContent(*doc, *again)) {
    std::fprintf(stderr, "round trip changed the content:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
