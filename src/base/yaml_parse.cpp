// Parse: yaml-cpp's event parser feeding a tree builder.
//
// yaml-cpp reports each node as an event with a mark (0-based byte position, line and column),
// a tag ("?" for plain scalars, "!" for quoted and block ones, full URIs for explicit tags) and
// a numeric anchor id. It does not report the style of a scalar nor the spelling of a null, so
// both are read back from the source text at the node's mark.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <istream>
#include <limits>
#include <streambuf>

#include "base/format.h"
#include "base/json.h"
#include "base/yaml.h"

namespace base::yaml {

namespace {

// Aliases may expand a document to this many nodes whatever its size, and beyond that to
// kAliasExpansionFactor times the nodes it really holds. Walks that expand aliases (ToJson,
// decoders) then stay linear in the input.
constexpr uint64_t kAliasExpansionFloor = 256 * 1024;
constexpr uint64_t kAliasExpansionFactor = 8;

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// A read-only istream buffer over the caller's text, so that parsing copies nothing.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Thrown by the tree builder to stop the parse; caught in ParseStream.
struct LimitExceeded {
  YAML::Mark mark;
  std::string problem;
};

std::string ShortTag(const std::string& tag) {
  if (tag.compare(0, kYamlTagPrefix.size(), kYamlTagPrefix) == 0) {
    return "!!" + tag.substr(kYamlTagPrefix.size());
  }
  return tag;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// yaml-cpp decodes the escapes "\N" (U+0085) and "\_" (U+00A0) of double-quoted scalars into
// the single bytes 0x85 and 0xA0 instead of their UTF-8 forms. In a value read from valid
// UTF-8 such a stray byte can only have come from one of those escapes, so it is re-encoded.
void RepairLatin1Escapes(std::string& value) {
  if (json::ValidUTF8(value)) return;
  std::string out;
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n > 1 && i + n <= value.size() && json::ValidUTF8(std::string_view(value).substr(i, n))) {
      out.append(value, i, n);
      i += n;
    } else if (c == 0x85 || c == 0xA0) {
      out.push_back('\xC2');
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back(value[i]);
      ++i;
    }
  }
  value = std::move(out);
}

// Maps yaml-cpp marks to our 1-based positions and reads the source around them.
class SourceMap {
 public:
  explicit SourceMap(std::string_view text) : text_(text) {
    // yaml-cpp transcodes UTF-16 and UTF-32 input, after which its positions no longer match
    // our bytes; such input keeps yaml-cpp's columns and gets no style detection.
    bool wide = text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFE &&
                                      static_cast<unsigned char>(text[1]) == 0xFF) ||
                                     (static_cast<unsigned char>(text[0]) == 0xFF &&
                                      static_cast<unsigned char>(text[1]) == 0xFE));
    for (size_t i = 0; i < std::min<size_t>(text.size(), 4); ++i) wide |= text[i] == '\0';
    reliable_ = !wide;
    // yaml-cpp's positions do not count a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
    ascii_ = std::none_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // Transcoded input reaches the scalars as valid UTF-8.
    utf8_ = wide || ascii_ || json::ValidUTF8(text);
  }

  // True when every byte of a scalar's value that is not well-formed UTF-8 came from an escape.
  bool ValuesAreUTF8() const { return utf8_; }

  int Line(const YAML::Mark& m) const { return m.line < 0 ? 0 : m.line + 1; }

  // yaml-cpp counts bytes; columns are reported in characters. Marks arrive in (nearly) source
  // order, so counting resumes from the previous mark on the same line.
  int Column(const YAML::Mark& m) {
    if (m.column < 0) return 0;
    if (ascii_ || !reliable_) return m.column + 1;
    size_t end = Offset(m);
    if (end > text_.size() || static_cast<size_t>(m.column) > end) return m.column + 1;
    size_t start = end - m.column;
    if (m.line != cache_line_ || cache_pos_ < start || cache_pos_ > end) {
      cache_line_ = m.line;
      cache_pos_ = start;
      cache_col_ = 0;
    }
    for (; cache_pos_ < end; ++cache_pos_) {
      if ((static_cast<unsigned char>(text_[cache_pos_]) & 0xC0) != 0x80) ++cache_col_;
    }
    return cache_col_ + 1;
  }

  // The first byte of the node's content: past its tag, anchor, blanks and comments.
  // Returns npos when the source cannot be read at the mark.
  size_t ContentStart(const YAML::Mark& m) const {
    if (!reliable_ || m.pos < 0) return std::string_view::npos;
    size_t i = Offset(m);
    while (i < text_.size()) {
      char c = text_[i];
      if (IsBlank(c)) {
        ++i;
      } else if (c == '#') {
        while (i < text_.size() && text_[i] != '\n') ++i;
      } else if (c == '!' && i + 1 < text_.size() && text_[i + 1] == '<') {
        while (i < text_.size() && text_[i] != '>') ++i;
        ++i;
      } else if (c == '!' || c == '&') {
        while (i < text_.size() && !IsBlank(text_[i])) ++i;
      } else {
        break;
      }
    }
    return i < text_.size() ? i : std::string_view::npos;
  }

  // The style of the scalar whose content starts at `i` (from ContentStart); kDefault when the
  // source cannot be read there.
  Style ScalarStyleAt(size_t i) const {
    if (i == std::string_view::npos) return Style::kDefault;
    switch (text_[i]) {
      case '\'':
        return Style::kSingleQuoted;
      case '"':
        return Style::kDoubleQuoted;
      case '|':
        return Style::kLiteral;
      case '>':
        return Style::kFolded;
      default:
        return Style::kPlain;
    }
  }

  // yaml-cpp accepts a quoted scalar that runs to the end of the input (taking in every line
  // after it); YAML does not.
  bool QuoteClosed(size_t i) const {
    char quote = text_[i];
    for (size_t j = i + 1; j < text_.size(); ++j) {
      if (quote == '"' && text_[j] == '\\') {
        ++j;
      } else if (text_[j] == quote) {
        if (quote == '\'' && j + 1 < text_.size() && text_[j + 1] == '\'') {
          ++j;
        } else {
          return true;
        }
      }
    }
    return false;
  }

  // The spelling of a null ("~", "null", "Null", "NULL", or "" for an empty node). An empty
  // node's mark is that of the token after it, which may be a null key of the same mapping
  // (`a:` followed by `~: b`), so when a value is expected a null followed by ':' is not ours.
  std::string NullText(const YAML::Mark& m, bool expecting_key) const {
    size_t i = ContentStart(m);
    if (i == std::string_view::npos) return "";
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (text_.compare(i, word.size(), word) != 0) continue;
      size_t j = i + word.size();
      if (j < text_.size() && !IsBlank(text_[j]) && text_[j] != ',' && text_[j] != ']' &&
          text_[j] != '}' && text_[j] != ':') {
        return "";
      }
      while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
      bool key_follows = j < text_.size() && text_[j] == ':';
      if (key_follows && !expecting_key) return "";
      return std::string(word);
    }
    return "";
  }

  // yaml-cpp starts a new document wherever the previous one could not go on ("- a" followed
  // by "b: c" at the same indentation), where YAML wants a "---" line, or a "..." line ending
  // the previous document, which began at `previous`.
  bool StartsDocumentProperly(const YAML::Mark& start, const YAML::Mark& previous) const {
    if (!reliable_ || start.pos < 0 || previous.pos < 0) return true;
    size_t at = Offset(start);
    if (at > text_.size()) return true;
    if (IsMarker(at, "---")) return true;
    for (size_t i = std::min(Offset(previous), at); i < at; ++i) {
      if ((i == 0 || text_[i - 1] == '\n') && IsMarker(i, "...")) return true;
    }
    return false;
  }

 private:
  size_t Offset(const YAML::Mark& m) const { return static_cast<size_t>(m.pos) + bom_; }

  bool IsMarker(size_t i, std::string_view marker) const {
    if (text_.compare(i, marker.size(), marker) != 0) return false;
    size_t j = i + marker.size();
    return j >= text_.size() || IsBlank(text_[j]);
  }

  std::string_view text_;
  bool reliable_ = true;
  bool ascii_ = true;
  bool utf8_ = true;
  size_t bom_ = 0;
  int cache_line_ = -1;
  size_t cache_pos_ = 0;
  int cache_col_ = 0;
};

// Builds one document's tree from yaml-cpp's events.
//
// Open collections live on a stack; a finished node is moved into its parent, so no subtree is
// ever copied, except that the first alias of an anchor takes one copy of the anchored node as
// the shared snapshot all its aliases point to. To find that node again, each anchor records its
// path from the document (child indices); parents are still open or already placed, so the path
// stays valid.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(SourceMap& source) : source_(source) {}

  bool started() const { return started_; }
  // False for the empty document yaml-cpp reports after a final "...".
  bool has_content() const { return !stack_.empty() && !stack_.front().node.children.empty(); }
  const YAML::Mark& start() const { return start_; }
  Node TakeDocument() { return std::move(stack_.front().node); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    started_ = true;
    start_ = mark;
    stack_.clear();
    anchors_.clear();
    Frame doc;
    doc.node.kind = Kind::kDocument;
    doc.node.line = source_.Line(mark);
    doc.node.column = source_.Column(mark);
    stack_.push_back(std::move(doc));
  }

  void OnDocumentEnd() override {
    if (expanded_ > Budget()) throw LimitExceeded{last_alias_mark_, kExcessiveAliasing};
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n = Start(mark, anchor);
    n.kind = Kind::kScalar;
    n.style = Style::kPlain;
    n.tag = std::string(kNullTag);
    n.value = source_.NullText(mark, ExpectingKey());
    Place(std::move(n), 0);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    last_alias_mark_ = mark;
    if (anchor == YAML::NullAnchor || anchor >= anchors_.size()) {
      throw LimitExceeded{mark, "unknown anchor referenced"};
    }
    Anchor& a = anchors_[anchor];
    if (!a.complete) throw LimitExceeded{mark, "anchor '" + a.name + "' value contains itself"};
    if (static_cast<int>(stack_.size()) - 1 + a.height > kMaxDepth) {
      throw LimitExceeded{mark, base::Sprintf("exceeded max depth of %d", kMaxDepth)};
    }
    if (!a.snapshot) {
      copied_ = SaturatingAdd(copied_, a.physical);
      if (copied_ > Budget()) throw LimitExceeded{mark, kExcessiveAliasing};
      a.snapshot = std::make_shared<const Node>(Locate(a));
    }
    Node n;
    n.kind = Kind::kAlias;
    n.value = a.name;
    n.alias = a.snapshot;
    n.line = source_.Line(mark);
    n.column = source_.Column(mark);
    physical_ = SaturatingAdd(physical_, 1);
    expanded_ = SaturatingAdd(expanded_, a.expanded);
    if (expanded_ > Budget()) throw LimitExceeded{mark, kExcessiveAliasing};
    Attach(std::move(n), a.height);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n = Start(mark, anchor);
    n.kind = Kind::kScalar;
    n.value = value;
    if (tag == "?") {
      n.style = Style::kPlain;
      n.tag = std::string(ResolvePlainTag(value));
    } else {
      size_t at = source_.ContentStart(mark);
      n.style = source_.ScalarStyleAt(at);
      if (n.style == Style::kSingleQuoted || n.style == Style::kDoubleQuoted) {
        if (!source_.QuoteClosed(at)) {
          throw LimitExceeded{mark,
                              "found unexpected end of stream while scanning a quoted scalar"};
        }
      }
      // "!" is the tag of quoted and block scalars, and the explicit non-specific tag.
      if (n.style == Style::kDefault) n.style = tag == "!" ? Style::kDoubleQuoted : Style::kPlain;
      n.tag = tag == "!" ? std::string(kStrTag) : ShortTag(tag);
      if (source_.ValuesAreUTF8()) RepairLatin1Escapes(n.value);
    }
    Place(std::move(n), 0);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    Open(mark, tag, anchor, style, Kind::kSequence, kSeqTag);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    Open(mark, tag, anchor, style, Kind::kMapping, kMapTag);
  }
  void OnMapEnd() override { Close(); }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_ = name; }

 private:
  static constexpr const char* kExcessiveAliasing = "document contains excessive aliasing";

  // Where an open collection will be placed: its index in its parent, and the parent's link.
  struct PathLink {
    std::shared_ptr<const PathLink> parent;
    uint32_t index;
  };
  struct Frame {
    Node node;
    int anchor = -1;                       // index into anchors_, or -1
    int child_height = 0;                  // the greatest height of a finished child
    uint64_t expanded_at = 0;              // expanded_ when the node started
    uint64_t physical_at = 0;              // physical_ when the node started
    std::shared_ptr<const PathLink> link;  // made when a descendant gets an anchor
  };
  struct Anchor {
    std::string name;
    std::shared_ptr<const PathLink> parent;  // the anchored node's parent (null: the document)
    uint32_t index = 0;                      // the anchored node's index in its parent
    bool complete = false;
    int height = 0;
    uint64_t expanded = 0;  // nodes of the anchored subtree with aliases expanded
    uint64_t physical = 0;  // nodes really in the anchored subtree
    std::shared_ptr<const Node> snapshot;
  };

  uint64_t Budget() const {
    return std::max(kAliasExpansionFloor,
                    physical_ > std::numeric_limits<uint64_t>::max() / kAliasExpansionFactor
                        ? std::numeric_limits<uint64_t>::max()
                        : physical_ * kAliasExpansionFactor);
  }

  bool ExpectingKey() const {
    const Node& top = stack_.back().node;
    return top.kind == Kind::kMapping && top.children.size() % 2 == 0;
  }

  // A new node at `mark`; registers its anchor (if any) at its future place in the tree.
  Node Start(const YAML::Mark& mark, YAML::anchor_t anchor) {
    Node n;
    n.line = source_.Line(mark);
    n.column = source_.Column(mark);
    physical_ = SaturatingAdd(physical_, 1);
    expanded_ = SaturatingAdd(expanded_, 1);
    new_anchor_ = -1;
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      Anchor& a = anchors_[anchor];
      a = Anchor{};
      a.name = pending_anchor_;
      a.parent = LinkOfTop();
      a.index = static_cast<uint32_t>(stack_.back().node.children.size());
      n.anchor = pending_anchor_;
      new_anchor_ = static_cast<int>(anchor);
    }
    pending_anchor_.clear();
    return n;
  }

  // Places a finished leaf (scalar or null) with its anchor bookkeeping.
  void Place(Node n, int height) {
    if (new_anchor_ >= 0) {
      Anchor& a = anchors_[new_anchor_];
      a.complete = true;
      a.height = height;
      a.expanded = 1;
      a.physical = 1;
    }
    Attach(std::move(n), height);
  }

  void Attach(Node n, int height) {
    Frame& parent = stack_.back();
    if (parent.node.kind == Kind::kDocument && !parent.node.children.empty()) {
      throw LimitExceeded{YAML::Mark::null_mark(), "more than one node in a document"};
    }
    parent.child_height = std::max(parent.child_height, height);
    parent.node.children.push_back(std::move(n));
  }

  void Open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style, Kind kind, std::string_view default_tag) {
    if (static_cast<int>(stack_.size()) > kMaxDepth) {
      throw LimitExceeded{mark, base::Sprintf("exceeded max depth of %d", kMaxDepth)};
    }
    Frame f;
    f.expanded_at = expanded_;
    f.physical_at = physical_;
    f.node = Start(mark, anchor);
    f.anchor = new_anchor_;
    f.node.kind = kind;
    f.node.style = style == YAML::EmitterStyle::Flow ? Style::kFlow : Style::kBlock;
    f.node.tag = tag == "?" || tag == "!" || tag.empty() ? std::string(default_tag) : ShortTag(tag);
    stack_.push_back(std::move(f));
  }

  void Close() {
    if (stack_.size() < 2) throw LimitExceeded{YAML::Mark::null_mark(), "unbalanced events"};
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    int height = f.child_height + 1;
    if (f.anchor >= 0) {
      Anchor& a = anchors_[f.anchor];
      a.complete = true;
      a.height = height;
      a.expanded = expanded_ - f.expanded_at;
      a.physical = physical_ - f.physical_at;
    }
    Attach(std::move(f.node), height);
  }

  // The link of the innermost open collection (null for the document). Links are made on
  // demand, so documents without anchors allocate none.
  std::shared_ptr<const PathLink> LinkOfTop() {
    size_t k = stack_.size() - 1;
    size_t have = k;
    while (have > 0 && !stack_[have].link) --have;
    for (size_t j = have + 1; j <= k; ++j) {
      stack_[j].link = std::make_shared<const PathLink>(
          PathLink{stack_[j - 1].link, static_cast<uint32_t>(stack_[j - 1].node.children.size())});
    }
    return stack_[k].link;
  }

  // The finished anchored node, found by its path through open frames and placed children.
  const Node& Locate(const Anchor& a) const {
    std::vector<uint32_t> path{a.index};
    for (const PathLink* l = a.parent.get(); l != nullptr; l = l->parent.get()) {
      path.push_back(l->index);
    }
    std::reverse(path.begin(), path.end());
    const Node* cur = &stack_.front().node;
    bool on_stack = true;
    for (size_t level = 0; level < path.size(); ++level) {
      uint32_t index = path[level];
      if (on_stack && level + 1 < stack_.size() && index == cur->children.size()) {
        cur = &stack_[level + 1].node;
        continue;
      }
      on_stack = false;
      if (index >= cur->children.size()) {
        throw LimitExceeded{YAML::Mark::null_mark(), "lost track of anchor '" + a.name + "'"};
      }
      cur = &cur->children[index];
    }
    return *cur;
  }

  SourceMap& source_;
  bool started_ = false;
  YAML::Mark start_;
  std::vector<Frame> stack_;
  std::vector<Anchor> anchors_;  // by yaml-cpp anchor id
  std::string pending_anchor_;
  int new_anchor_ = -1;
  uint64_t physical_ = 0;
  uint64_t expanded_ = 0;
  uint64_t copied_ = 0;
  YAML::Mark last_alias_mark_ = YAML::Mark::null_mark();
};

Error SyntaxFailure(SourceMap& source, std::string_view filename, const YAML::Mark& mark,
                    std::string problem) {
  int line = source.Line(mark);
  int column = source.Column(mark);
  std::string msg = base::Sprintf("yaml: line %d: column %d: %s", line, column, problem);
  if (!filename.empty()) msg = std::string(filename) + ": " + msg;
  return Error::WithDetail(
      std::move(msg),
      std::make_shared<SyntaxError>(std::string(filename), line, column, std::move(problem)));
}

// Reads only where the next document starts: stops the parser at its first node.
class DocumentProbe : public YAML::EventHandler {
 public:
  struct Stop {};
  const YAML::Mark& start() const { return start_; }
  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { throw Stop{}; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw Stop{}; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    throw Stop{};
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    throw Stop{};
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    throw Stop{};
  }
  void OnMapEnd() override {}

 private:
  YAML::Mark start_;
};

constexpr const char* kNoDocumentStart = "did not find expected <document start>";

// Parses up to `max_docs` documents into `out`, and checks that the text after the last one
// begins a proper document (Parse reads one document but must not hide content it dropped).
Error ParseStream(std::string_view text, std::string_view filename, size_t max_docs,
                  std::vector<Node>& out) {
  SourceMap source(text);
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    YAML::Mark previous = YAML::Mark::null_mark();
    while (out.size() < max_docs) {
      TreeBuilder builder(source);
      if (!parser.HandleNextDocument(builder) || !builder.started()) return {};
      if (!builder.has_content()) continue;
      if (!out.empty() && !source.StartsDocumentProperly(builder.start(), previous)) {
        return SyntaxFailure(source, filename, builder.start(), kNoDocumentStart);
      }
      previous = builder.start();
      out.push_back(builder.TakeDocument());
    }
    DocumentProbe probe;
    try {
      parser.HandleNextDocument(probe);
      return {};  // nothing more, or only an empty document
    } catch (const DocumentProbe::Stop&) {
    }
    if (!source.StartsDocumentProperly(probe.start(), previous)) {
      return SyntaxFailure(source, filename, probe.start(), kNoDocumentStart);
    }
    return {};
  } catch (const LimitExceeded& e) {
    return SyntaxFailure(source, filename, e.mark, e.problem);
  } catch (const YAML::DeepRecursion& e) {
    return SyntaxFailure(source, filename, e.mark,
                         base::Sprintf("exceeded max depth of %d", kMaxDepth));
  } catch (const YAML::Exception& e) {
    return SyntaxFailure(source, filename, e.mark, e.msg);
  } catch (const std::exception& e) {
    return SyntaxFailure(source, filename, YAML::Mark::null_mark(), e.what());
  }
}

}  // namespace

Result<Node> Parse(std::string_view text, std::string_view filename) {
  std::vector<Node> docs;
  if (Error err = ParseStream(text, filename, 1, docs)) return Fail(std::move(err));
  if (docs.empty()) {
    Node doc;
    doc.kind = Kind::kDocument;
    return doc;
  }
  return std::move(docs.front());
}

Result<std::vector<Node>> ParseAll(std::string_view text, std::string_view filename) {
  std::vector<Node> docs;
  if (Error err = ParseStream(text, filename, std::numeric_limits<size_t>::max(), docs)) {
    return Fail(std::move(err));
  }
  return docs;
}

}  // namespace base::yaml
