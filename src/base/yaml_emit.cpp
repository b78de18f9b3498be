// Emit: a tree back to YAML text through yaml-cpp's Emitter.
//
// yaml-cpp decides on its own whether a string may be written plain, and it knows nothing of
// our tags, so each scalar's form is chosen here: plain only when the text reads back as the
// same text and tag, a quoted or literal form otherwise, and an explicit tag when no form would
// imply the node's tag.
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include <unordered_set>

#include "base/yaml.h"

namespace base::yaml {

namespace {

bool IsCoreTag(std::string_view tag) {
  return tag == kStrTag || tag == kIntTag || tag == kFloatTag || tag == kBoolTag ||
         tag == kNullTag || tag == kMergeTag;
}

// True when `s` holds a character that a YAML reader takes for a line break besides '\n' and
// '\r': NEL (U+0085), LINE SEPARATOR (U+2028) or PARAGRAPH SEPARATOR (U+2029). Written as it
// is, such a character is folded away or turned into '\n' when the text is read back.
bool HasUnicodeBreak(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\xC2' && s[i + 1] == '\x85') return true;
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return true;
    }
  }
  return false;
}

// True when yaml-cpp writes `s` as a plain scalar that reads back as the same text. Stricter
// than YAML itself (no tabs, no leading indicators at all) so that yaml-cpp agrees.
bool IsSafePlain(std::string_view s, bool in_flow) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (HasUnicodeBreak(s)) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  char first = s.front();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if (first == '-' || first == '?' || first == ':') {
    if (s.size() < 2 || s[1] == ' ') return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return false;  // tabs, line breaks and control characters
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;
    if (in_flow && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':')) {
      return false;
    }
  }
  return true;
}

// True when yaml-cpp's literal block ("|", clip chomping) reads back as exactly `s`.
bool IsSafeLiteral(std::string_view s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s.front() == ' ' || s.front() == '\t') return false;
  if (HasUnicodeBreak(s)) return false;
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters yaml-cpp accepts in a tag: those of a URI, without ",[]!" outside verbatim tags.
bool IsTagText(std::string_view s, bool verbatim) {
  if (s.empty()) return false;
  std::string_view extra = verbatim ? "#;/?:@&=+$,_.!~*'()[]-" : "#;/?:@&=+$_.~*'()-";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The anchor names yaml-cpp writes: printable characters other than blanks, flow indicators,
// the byte order mark and (a quirk of its check) '~'. Invalid UTF-8 is refused as well.
bool IsAnchorName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = c;
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    if (n > 1) {
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    i += n;
    if (cp <= ' ' || (cp >= 0x7E && cp < 0xA0) || cp == ',' || cp == '[' || cp == ']' ||
        cp == '{' || cp == '}' || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (cp & 0xFFFE) == 0xFFFE || cp > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

class Writer {
 public:
  explicit Writer(bool plain_only) : plain_only_(plain_only) {
    out_.SetOutputCharset(YAML::EmitNonAscii);
    out_.SetIndent(2);
    out_.SetNullFormat(YAML::LowerNull);
  }

  void Write(const Node& n, bool in_flow) {
    switch (n.kind) {
      case Kind::kNone:
        out_ << YAML::Null;
        return;
      case Kind::kDocument:
        if (n.children.empty()) return;
        Write(n.children.front(), false);
        return;
      case Kind::kAlias:
        WriteAlias(n, in_flow);
        return;
      case Kind::kScalar:
        WriteScalar(n, in_flow);
        return;
      case Kind::kSequence:
      case Kind::kMapping:
        WriteCollection(n, in_flow);
        return;
    }
  }

  bool good() const { return out_.good(); }
  std::string Text() const { return out_.c_str(); }

 private:
  void WriteAlias(const Node& n, bool in_flow) {
    if (!plain_only_ && anchors_.contains(n.value)) {
      out_ << YAML::Alias(n.value);
    } else if (n.alias) {
      Write(*n.alias, in_flow);
    } else {
      out_ << YAML::Null;
    }
  }

  void WriteProperties(const Node& n, bool write_tag) {
    if (plain_only_) return;
    // A name or tag that cannot be written is left out rather than failing the whole text;
    // aliases of a left-out anchor are then written in full.
    if (IsAnchorName(n.anchor)) {
      out_ << YAML::Anchor(n.anchor);
      anchors_.insert(n.anchor);
    }
    if (write_tag) WriteTag(n.EffectiveTag());
  }

  void WriteTag(std::string_view tag) {
    if (tag.starts_with("!!") && IsTagText(tag.substr(2), false)) {
      out_ << YAML::SecondaryTag(std::string(tag.substr(2)));
      return;
    }
    if (tag.starts_with("!") && !tag.starts_with("!!")) {
      // "!local", or "!handle!suffix" whose handle had no %TAG directive.
      std::string_view rest = tag.substr(1);
      size_t bang = rest.find('!');
      if (bang == std::string_view::npos && IsTagText(rest, false)) {
        out_ << YAML::LocalTag(std::string(rest));
        return;
      }
      if (bang != std::string_view::npos && bang > 0 && IsTagText(rest.substr(0, bang), false) &&
          IsTagText(rest.substr(bang + 1), false)) {
        out_ << YAML::LocalTag(std::string(rest.substr(0, bang)),
                               std::string(rest.substr(bang + 1)));
        return;
      }
    }
    if (IsTagText(tag, true)) out_ << YAML::VerbatimTag(std::string(tag));
  }

  void WriteCollection(const Node& n, bool in_flow) {
    bool mapping = n.kind == Kind::kMapping;
    WriteProperties(n, n.EffectiveTag() != (mapping ? kMapTag : kSeqTag));
    bool flow = in_flow || n.style == Style::kFlow;
    out_ << (flow ? YAML::Flow : YAML::Block);
    if (!mapping) {
      out_ << YAML::BeginSeq;
      for (const Node& item : n.children) Write(item, flow);
      out_ << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginMap;
    for (size_t i = 0; i < n.children.size(); i += 2) {
      out_ << YAML::Key;
      ++in_key_;
      Write(n.children[i], flow);
      --in_key_;
      out_ << YAML::Value;
      if (i + 1 < n.children.size()) {
        Write(n.children[i + 1], flow);
      } else {
        out_ << YAML::Null;
      }
    }
    out_ << YAML::EndMap;
  }

  void WriteNull(const Node& n) {
    WriteProperties(n, false);
    if (n.value == "~") {
      out_.SetNullFormat(YAML::TildeNull);
    } else if (n.value == "Null") {
      out_.SetNullFormat(YAML::CamelNull);
    } else if (n.value == "NULL") {
      out_.SetNullFormat(YAML::UpperNull);
    } else {
      out_.SetNullFormat(YAML::LowerNull);
    }
    out_ << YAML::Null;
  }

  void WriteScalar(const Node& n, bool in_flow) {
    std::string_view tag = n.EffectiveTag();
    const std::string& v = n.value;
    if (tag == kNullTag && ResolvePlainTag(v) == kNullTag) {
      WriteNull(n);
      return;
    }
    bool plain_ok = IsSafePlain(v, in_flow);
    YAML::EMITTER_MANIP form = YAML::DoubleQuoted;
    switch (n.style) {
      case Style::kSingleQuoted:
        form = YAML::SingleQuoted;
        break;
      case Style::kLiteral:
      case Style::kFolded:
        if (!in_flow && in_key_ == 0 && IsSafeLiteral(v)) form = YAML::Literal;
        break;
      default:
        if (plain_ok) form = YAML::Auto;
        break;
    }
    // A string that a plain scalar would turn into another type is quoted; a typed scalar is
    // written plain when its text implies its tag, else with the tag.
    std::string_view implied = form == YAML::Auto ? ResolvePlainTag(v) : kStrTag;
    if (tag != kStrTag && IsCoreTag(tag) && plain_ok && ResolvePlainTag(v) == tag) {
      form = YAML::Auto;
      implied = tag;
    } else if (tag == kStrTag && implied != kStrTag) {
      form = YAML::DoubleQuoted;
      implied = kStrTag;
    }
    // Only an escape keeps a Unicode line break: yaml-cpp writes it as it is in quoted forms
    // unless every non-ASCII character of this scalar is escaped.
    bool escape = HasUnicodeBreak(v);
    if (escape) form = YAML::DoubleQuoted;
    WriteProperties(n, implied != tag);
    if (escape) {
      out_ << YAML::EscapeNonAscii << form << v;
    } else if (form == YAML::Literal) {
      // yaml-cpp writes every '\n' as a line break; the block's clip chomping restores the last.
      out_ << form << v.substr(0, v.size() - 1);
    } else {
      out_ << form << v;
    }
  }

  YAML::Emitter out_;
  int in_key_ = 0;
  bool plain_only_;  // no tags or anchors: the fallback when yaml-cpp rejects one of ours
  std::unordered_set<std::string> anchors_;
};

}  // namespace

std::string Emit(const Node& node) {
  std::string text;
  if (node.kind == Kind::kNone) return text;
  for (bool plain_only : {false, true}) {
    Writer w(plain_only);
    w.Write(node, false);
    text = w.Text();
    if (w.good()) break;
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace base::yaml
