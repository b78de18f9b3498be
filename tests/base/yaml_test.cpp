/*
 * Tests the YAML layer: parsing into a Node tree that keeps line, column, tag, style and anchors;
 * decoding nodes into strings, booleans, integers, lists and maps with merge keys applied;
 * emitting back to text; and conversion to and from JSON. Mapping nodes hold keys and values as
 * alternating children, and aliases reach their anchored node through Resolve. Round-trip tests
 * parse, emit and parse again, then compare with SameContent. Error tests check both the message
 * and the SyntaxError behind it, which carries file, line, column and problem.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/yaml_json.h"

namespace base::yaml {
namespace {

using nlohmann::json;

// Records a failure rather than stopping the test, then hands back an empty Node so the caller's
// own checks fail on it.
Node MustParse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n" << doc.error().message();
  return doc ? std::move(*doc) : Node{};
}

// Follows a path of mapping keys and sequence indices ("jobs/build/steps/1/run").
const Node* At(const Node& root, std::string_view path) {
  // Starts from the document's content, not the document node, so the empty path gives the top
  // mapping.
  const Node* n = root.Content();
  while (n != nullptr && !path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // The last part has no slash after it; the path then becomes empty and the loop ends after
    // this step.
    path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    // Aliases are resolved before each step, so a path can pass through a *reference.
    const Node& r = n->Resolve();
    if (r.kind == Kind::kSequence) {
      // Inside a sequence the part is a decimal index; an index past the end gives null.
      size_t i = std::stoul(std::string(part));
      n = i < r.children.size() ? &r.children[i] : nullptr;
    } else {
      n = r.Find(part);
    }
  }
  // The result is resolved too, so callers see the anchored node, never an alias.
  return n ? &n->Resolve() : nullptr;
}

// Mixes block mappings, a flow sequence with a quoted item, a literal block scalar and a flow
// mapping, so one tree gives positions for each style.
constexpr std::string_view kWorkflow = R"(name: ci
on:
  push:
    branches: [main, 'rel/*']
jobs:
  build:
    runs-on: ubuntu-latest
    timeout-minutes: 10
    steps:
      - uses: actions/checkout@v4
      - name: Test
        run: |
          make test
        env: {GOFLAGS: "-mod=vendor", N: 3}
)";

TEST(YamlParse, PositionsOfNestedNodes) {
  Node doc = MustParse(kWorkflow);
  ASSERT_EQ(doc.kind, Kind::kDocument);
  struct Case {
    std::string_view path;
    Kind kind;
    int line, column;
  };
  const Case cases[] = {
      {"", Kind::kMapping, 1, 1},
      {"name", Kind::kScalar, 1, 7},
      {"on", Kind::kMapping, 3, 3},
      {"on/push/branches", Kind::kSequence, 4, 15},
      {"on/push/branches/1", Kind::kScalar, 4, 22},
      {"jobs/build/timeout-minutes", Kind::kScalar, 8, 22},
      {"jobs/build/steps", Kind::kSequence, 10, 7},
      {"jobs/build/steps/1", Kind::kMapping, 11, 9},
      {"jobs/build/steps/1/run", Kind::kScalar, 12, 14},
      {"jobs/build/steps/1/env", Kind::kMapping, 14, 14},
      {"jobs/build/steps/1/env/N", Kind::kScalar, 14, 42},
  };
  for (const Case& c : cases) {
    const Node* n = At(doc, c.path);
    ASSERT_NE(n, nullptr) << c.path;
    EXPECT_EQ(n->kind, c.kind) << c.path;
    EXPECT_EQ(n->line, c.line) << c.path;
    EXPECT_EQ(n->column, c.column) << c.path;
  }
  // Keys carry positions too: the key "runs-on" of jobs.build.
  const Node& build = *At(doc, "jobs/build");
  // Keys and values alternate in children, so children[0] is the first key, with a position of its
  // own.
  EXPECT_EQ(build.children[0].value, "runs-on");
  EXPECT_EQ(build.children[0].line, 7);
  EXPECT_EQ(build.children[0].column, 5);
}

TEST(YamlParse, ColumnsCountCharactersNotBytes) {
  // Each two-byte character counts as one column: k, colon, space, '[', three characters, ',' and
  // a space put x at column 10.
  Node doc = MustParse("k: [\xC3\xA9t\xC3\xA9, x]\n");
  EXPECT_EQ(At(doc, "k/1")->column, 10);
  // A byte order mark is not a character of the first line.
  Node bom = MustParse(
      "\xEF\xBB\xBF"
      "a: 'q'\n");
  // With the mark skipped, a, colon and space put the opening quote at column 4.
  EXPECT_EQ(At(bom, "a")->column, 4);
  EXPECT_EQ(At(bom, "a")->style, Style::kSingleQuoted);
}

TEST(YamlParse, CoreSchemaTagsAndStyles) {
  struct Case {
    std::string_view yaml;  // the value of key v
    std::string_view tag;
    std::string_view value;
    Style style;
  };
  // Tags follow the core schema: on, yes and No stay strings, 0b and underscore forms are not
  // integers, a date is text, only lower, title and upper case true and null count, and an empty
  // value is null. Quoted scalars are strings unless a tag says otherwise; a lone ! forces a
  // string, and a verbatim tag loses its brackets.
  const Case cases[] = {
      {"on", kStrTag, "on", Style::kPlain},
      {"yes", kStrTag, "yes", Style::kPlain},
      {"No", kStrTag, "No", Style::kPlain},
      {"10", kIntTag, "10", Style::kPlain},
      {"-7", kIntTag, "-7", Style::kPlain},
      {"+7", kIntTag, "+7", Style::kPlain},
      {"0o17", kIntTag, "0o17", Style::kPlain},
      {"0x1F", kIntTag, "0x1F", Style::kPlain},
      {"0b101", kStrTag, "0b101", Style::kPlain},
      {"1_000", kStrTag, "1_000", Style::kPlain},
      {"1.5", kFloatTag, "1.5", Style::kPlain},
      {"3.", kFloatTag, "3.", Style::kPlain},
      {".5e-3", kFloatTag, ".5e-3", Style::kPlain},
      {"1e3", kFloatTag, "1e3", Style::kPlain},
      {".inf", kFloatTag, ".inf", Style::kPlain},
      {"-.Inf", kFloatTag, "-.Inf", Style::kPlain},
      {".NaN", kFloatTag, ".NaN", Style::kPlain},
      {"e3", kStrTag, "e3", Style::kPlain},
      {"2001-12-14", kStrTag, "2001-12-14", Style::kPlain},
      {"true", kBoolTag, "true", Style::kPlain},
      {"FALSE", kBoolTag, "FALSE", Style::kPlain},
      {"tRue", kStrTag, "tRue", Style::kPlain},
      {"~", kNullTag, "~", Style::kPlain},
      {"null", kNullTag, "null", Style::kPlain},
      {"NULL", kNullTag, "NULL", Style::kPlain},
      {"", kNullTag, "", Style::kPlain},
      {"\"10\"", kStrTag, "10", Style::kDoubleQuoted},
      {"'true'", kStrTag, "true", Style::kSingleQuoted},
      {"'it''s'", kStrTag, "it's", Style::kSingleQuoted},
      {"\"a\\tb\"", kStrTag, "a\tb", Style::kDoubleQuoted},
      {"|\n  x\n  y\n", kStrTag, "x\ny\n", Style::kLiteral},
      {">-\n  x\n  y\n", kStrTag, "x y", Style::kFolded},
      {"!!str 10", kStrTag, "10", Style::kPlain},
      {"!!int \"7\"", kIntTag, "7", Style::kDoubleQuoted},
      {"&a !!str # c\n  'x'", kStrTag, "x", Style::kSingleQuoted},
      {"!custom x", "!custom", "x", Style::kPlain},
      {"! 12", kStrTag, "12", Style::kPlain},
      {"!<tag:example.com,2000:t> x", "tag:example.com,2000:t", "x", Style::kPlain},
      {"a b  c", kStrTag, "a b  c", Style::kPlain},
  };
  for (const Case& c : cases) {
    // Each case becomes the value of key v; multi-line cases bring their own indentation.
    std::string text = "v: " + std::string(c.yaml) + "\n";
    Node doc = MustParse(text);
    const Node* v = At(doc, "v");
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(v->kind, Kind::kScalar) << text;
    EXPECT_EQ(v->tag, c.tag) << text;
    EXPECT_EQ(v->value, c.value) << text;
    EXPECT_EQ(v->style, c.style) << text;
  }
}

// Escapes are stored as UTF-8 bytes; a digit right after \N stays a separate character, and in
// single quotes a backslash is literal.
TEST(YamlParse, EscapesOfDoubleQuotedScalarsGiveUTF8) {
  struct Case {
    std::string_view yaml, value;
  } cases[] = {
      {"a: \"\\N\"", "\xC2\x85"},
      {"a: \"x\\_y\"", "x\xC2\xA0y"},
      {"a: \"\\t\\N4\"", "\t\xC2\x85\x34"},
      {"a: \"\\L\\P\\x85\\u00e9\"", "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xC3\xA9"},
      {"a: \"\xC3\xA9\\N\xE2\x9C\x93\"", "\xC3\xA9\xC2\x85\xE2\x9C\x93"},
      {"a: '\\N'", "\\N"},
  };
  for (const auto& c : cases) {
    Node doc = MustParse(c.yaml);
    ASSERT_NE(doc.Find("a"), nullptr) << c.yaml;
    EXPECT_EQ(doc.Find("a")->value, c.value) << c.yaml;
  }
}

TEST(YamlParse, NullSpellingNextToNullKeys) {
  // An empty value's position is that of the next token, here a null key.
  Node doc = MustParse("a:\n~: 1\nb: null\nc: [~, null ]\nd:\n");
  const Node& m = *doc.Content();
  // Ten children for five key/value pairs, so children[7] is the value of c.
  ASSERT_EQ(m.children.size(), 10u);
  EXPECT_EQ(m.children[1].value, "");
  EXPECT_EQ(m.children[1].tag, kNullTag);
  EXPECT_EQ(m.children[2].value, "~");
  EXPECT_EQ(m.children[2].tag, kNullTag);
  EXPECT_EQ(m.children[5].value, "null");
  EXPECT_EQ(m.children[7].children[0].value, "~");
  EXPECT_EQ(m.children[7].children[1].value, "null");
  EXPECT_EQ(At(doc, "d")->value, "");
}

TEST(YamlParse, CollectionsKeepTagsAndStyles) {
  // Collections get the default map or seq tag when none is written; other tags are kept as
  // written, !!set in its short form.
  Node doc = MustParse("a: {x: 1}\nb:\n  - 1\nc: !!set {k}\nd: !pairs [1]\n");
  EXPECT_EQ(At(doc, "a")->style, Style::kFlow);
  EXPECT_EQ(At(doc, "a")->tag, kMapTag);
  EXPECT_EQ(At(doc, "b")->style, Style::kBlock);
  EXPECT_EQ(At(doc, "b")->tag, kSeqTag);
  EXPECT_EQ(At(doc, "c")->tag, "!!set");
  EXPECT_EQ(At(doc, "d")->tag, "!pairs");
}

TEST(YamlParse, EmptyInputsAndDocuments) {
  // Input with no content gives a document without children, whereas an explicit --- gives one
  // null child.
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    Node doc = MustParse(text);
    EXPECT_EQ(doc.kind, Kind::kDocument);
    EXPECT_TRUE(doc.children.empty());
    EXPECT_EQ(doc.Content(), nullptr);
    EXPECT_TRUE(doc.IsNull());
  }
  Node explicit_empty = MustParse("---\n");
  ASSERT_EQ(explicit_empty.children.size(), 1u);
  EXPECT_EQ(explicit_empty.children[0].tag, kNullTag);
}

TEST(YamlParse, ParseAllReadsEveryDocument) {
  // Three documents: '...' ends one and the next '---' starts another; the second document's line
  // is that of its '---'.
  auto docs = ParseAll("a: 1\n---\nb: 2\n...\n---\n- c\n...\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(At((*docs)[1], "b")->value, "2");
  EXPECT_EQ((*docs)[1].line, 2);
  EXPECT_EQ(At((*docs)[2], "0")->value, "c");
  // Parse reads the first document only.
  Node first = MustParse("a: 1\n---\nb: 2\n");
  EXPECT_EQ(first.Find("b"), nullptr);
  // Empty input gives no documents at all, while Parse gives an empty document; after '...' a new
  // document starts even without '---'.
  EXPECT_TRUE(ParseAll("").value().empty());
  EXPECT_EQ(ParseAll("a: 1\n...\nb: 2\n").value().size(), 2u);
}

TEST(YamlParse, SyntaxErrorsNameFileLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view file;
    std::string_view message;
    int line, column;
  };
  // Messages read "yaml: line L: column C: problem", prefixed by the file name and ": " when one
  // is given. In the last case x, colon, space and two two-byte characters put the failing colon
  // at column 6. A mapping after a top-level sequence is an error, not a second document.
  const Case cases[] = {
      {"a: b: c\n", "ci.yml", "ci.yml: yaml: line 1: column 5: illegal map value", 1, 5},
      {"a:\n  - b\n c: d\n", "", "yaml: line 3: column 2: end of map not found", 3, 2},
      {"key: \"unterminated", "x.yaml", "x.yaml: yaml: line 1: column 19: illegal EOF in scalar", 1,
       19},
      {"key: 'unterminated\nb: 1\n", "",
       "yaml: line 1: column 6: found unexpected end of stream while scanning a quoted scalar", 1,
       6},
      {"a: 1\nb:\n\t- c\n", "", "yaml: line 3: column 2: illegal block entry", 3, 2},
      {"a: *nope\n", "w.yml", "w.yml: yaml: line 1: column 4: the referenced anchor is not defined",
       1, 4},
      // yaml-cpp would quietly start a second document here and drop "b: c".
      {"- a\nb: c\n", "", "yaml: line 2: column 1: did not find expected <document start>", 2, 1},
      {"x: \xC3\xA9\xC3\xA9: y: z\n", "", "yaml: line 1: column 6: illegal map value", 1, 6},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text, c.file);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // The same position is available as fields of the SyntaxError carried by the error.
    const SyntaxError* detail = base::As<SyntaxError>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->file, c.file);
    EXPECT_EQ(detail->line, c.line);
    EXPECT_EQ(detail->column, c.column);
  }
  // ParseAll fails as a whole when a later document is broken.
  EXPECT_FALSE(ParseAll("a: 1\n---\n- [\n").has_value());
}

TEST(YamlParse, HostileInputGivesErrors) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Ten levels of ten aliases each, every level repeating the previous ten times, so full
  // expansion would reach ten to the tenth scalars.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += base::Sprintf("a%d: &a%d [", i, i);
    for (int j = 0; j < 10; ++j) laughs += base::Sprintf("%s*a%d", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  std::string deep_block;
  // A thousand nested block mappings, each key two spaces deeper than the one before.
  for (int i = 0; i < 1000; ++i) deep_block += std::string(i * 2, ' ') + "k:\n";
  // Each level nests the previous anchor 100 deep: within limits one by one, far beyond
  // them once the aliases are followed.
  std::string alias_depth = "a0: &a0 x\n";
  for (int i = 1; i < 8; ++i) {
    alias_depth +=
        base::Sprintf("a%d: &a%d %s*a%d%s\n", i, i, repeat("[", 100), i - 1, repeat("]", 100));
  }
  struct Case {
    std::string name;
    std::string text;
    std::string_view problem;
  };
  // Nesting counts against 400 levels whether written directly or reached through aliases; the
  // laughs trip the aliasing check instead, and an anchor used inside its own value has its own
  // problem text.
  const Case cases[] = {
      {"flow nesting", repeat("[", 10000) + repeat("]", 10000), "exceeded max depth of 400"},
      {"mapping nesting", repeat("{a: ", 10000) + repeat("}", 10000), "exceeded max depth of 400"},
      {"block nesting", deep_block, "exceeded max depth of 400"},
      {"billion laughs", laughs, "document contains excessive aliasing"},
      {"alias depth", alias_depth, "exceeded max depth of 400"},
      {"self alias", "a: &a [1, *a]\n", "anchor 'a' value contains itself"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    const SyntaxError* detail = base::As<SyntaxError>(r.error());
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->problem, c.problem) << c.name << ": " << r.error().message();
  }
  // Below the limits the same shapes parse.
  EXPECT_TRUE(Parse(repeat("[", 300) + repeat("]", 300)).has_value());
  // Cutting before a5 keeps five levels, ten to the fifth scalars, which the aliasing check
  // accepts.
  std::string few_laughs = laughs.substr(0, laughs.find("a5:"));
  EXPECT_TRUE(Parse(few_laughs).has_value());
}

TEST(YamlParse, ArbitraryBytesNeverCrash) {
  const std::string_view inputs[] = {
      std::string_view("\0\0\0\0", 4),
      "\xFF\xFE"
      "a\0:\0",
      "\xFE\xFF\0a",
      "\x80\x81: \xC3",
      "[",
      "{",
      "}",
      "- - - -",
      "? ? ?",
      "&a",
      "*",
      "!<",
      "%YAML 9.9\n---\n",
      "a: !<> x",
      "'\n",
      ">\n x",
      "|9\n x",
      "a: &x\nb: *x\n",
  };
  // An input may parse or fail; whatever parses must also emit and convert to JSON without
  // crashing.
  for (std::string_view in : inputs) {
    auto r = Parse(in, "f");
    if (r) {
      (void)Emit(*r);
      (void)ToJson(*r);
    }
  }
}

TEST(YamlNode, AnchorsAndAliases) {
  // An alias node keeps kind kAlias, the anchor name as value and its own position; "use: *b" puts
  // '*' at column 6.
  Node doc = MustParse("base: &b {x: 1, y: [2]}\nuse: *b\nagain: *b\ns: &s text\nt: *s\n");
  const Node* use = doc.Find("use");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->kind, Kind::kAlias);
  EXPECT_EQ(use->value, "b");
  EXPECT_EQ(use->line, 2);
  EXPECT_EQ(use->column, 6);
  const Node& target = use->Resolve();
  EXPECT_EQ(target.kind, Kind::kMapping);
  EXPECT_EQ(target.anchor, "b");
  EXPECT_EQ(target.Find("x")->value, "1");
  // All aliases of one anchor share one target.
  EXPECT_EQ(&doc.Find("again")->Resolve(), &target);
  EXPECT_EQ(doc.Find("base")->anchor, "b");
  // Decoding follows aliases, so t decodes to the anchored text.
  EXPECT_EQ(DecodeString(*doc.Find("t")).value(), "text");

  // An anchor defined again applies from there on.
  Node redefined = MustParse("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
  EXPECT_EQ(redefined.Find("b")->Resolve().value, "1");
  EXPECT_EQ(redefined.Find("d")->Resolve().value, "2");
  // Anchors nested in anchors, aliased from inside other collections.
  Node nested = MustParse("o: &o\n  i: &i [1, 2]\n  j: 3\nl:\n  - [*i, *o]\n");
  // *i inside a nested flow sequence resolves to the two-item list, and *o to the mapping that
  // holds the i anchor.
  EXPECT_EQ(At(nested, "l/0/0")->children.size(), 2u);
  EXPECT_EQ(At(nested, "l/0/1")->Find("j")->value, "3");
}

TEST(YamlNode, CopiesAreIndependent) {
  Node original = MustParse("a: &x [1, 2]\nb: *x\nc: {d: e}\n");
  // The copy must match the original now and differ only after the edits below.
  Node copy = original;
  ASSERT_TRUE(SameContent(copy, original));
  Node& c = copy.children[0];
  // children[5] is the value of c, one pair or two children, to which Add appends a second pair on
  // the copy only.
  c.children[5].Add("d2", Node::Scalar("f"));
  // children[1] is the anchored list under a; changing its first item must not reach the original.
  c.children[1].children[0].value = "changed";
  EXPECT_EQ(original.Content()->children[5].children.size(), 2u);
  EXPECT_EQ(At(original, "a/0")->value, "1");
  EXPECT_FALSE(SameContent(copy, original));

  // Aliases still resolve once the tree they came from is gone.
  Node survivor;
  {
    Node doomed = MustParse("a: &x [1, 2]\nb: *x\n");
    // The copied alias must still resolve after doomed is destroyed.
    survivor = *doomed.Find("b");
  }
  EXPECT_EQ(survivor.Resolve().children[1].value, "2");

  Node moved = std::move(copy);
  // Moving keeps the edits made to copy.
  EXPECT_EQ(At(moved, "a/0")->value, "changed");
}

TEST(YamlNode, BuildersAndFind) {
  Node m = Node::Mapping();
  m.Add("name", Node::Scalar("x"));
  // Add returns a reference to the stored value, so the list is filled in place; Plain tags 10 as
  // int like the parser would.
  Node& list = m.Add("list", Node::Sequence(Style::kFlow));
  list.Append(Node::Plain("10"));
  list.Append(Node::Null());
  EXPECT_EQ(list.children[0].tag, kIntTag);
  EXPECT_EQ(m.Find("name")->value, "x");
  EXPECT_EQ(m.Find("missing"), nullptr);
  // Find on a scalar finds nothing.
  EXPECT_EQ(Node::Scalar("x").Find("x"), nullptr);
  EXPECT_TRUE(m.Find("list")->children[1].IsNull());
  // Document wraps the mapping so Find sees through it, and Emit keeps key order and the flow
  // style of list.
  Node doc = Node::Document(m);
  EXPECT_EQ(doc.Find("name")->value, "x");
  EXPECT_EQ(KindName(Kind::kMapping), "mapping");
  EXPECT_EQ(KindName(Kind::kNone), "none");
  EXPECT_EQ(Emit(doc), "name: x\nlist: [10, null]\n");
}

// Merges from one alias, a list of aliases, an inline mapping and a merge nested inside an
// anchored merge; the quoted "<<" is an ordinary key.
constexpr std::string_view kMerges = R"(
base: &base {a: 1, b: 2}
more: &more {b: 20, c: 30}
one:
  <<: *base
  x: 9
explicit_wins:
  b: own
  <<: *base
list:
  <<: [*more, *base]
inline:
  <<: {k: v}
nested:
  <<: &n2 {<<: *base, d: 4}
quoted:
  "<<": *base
)";

TEST(YamlMerge, ExplicitKeysWinThenEarlierMerges) {
  Node doc = MustParse(kMerges);
  struct Case {
    std::string_view key;
    std::map<std::string, std::string> want;
  };
  // Keys written in the mapping win over merged ones wherever << stands; in a merge list the
  // earlier map wins, so b comes from more as 20.
  const Case cases[] = {
      {"one", {{"a", "1"}, {"b", "2"}, {"x", "9"}}},
      {"explicit_wins", {{"a", "1"}, {"b", "own"}}},
      {"list", {{"a", "1"}, {"b", "20"}, {"c", "30"}}},
      {"inline", {{"k", "v"}}},
      {"nested", {{"a", "1"}, {"b", "2"}, {"d", "4"}}},
  };
  for (const Case& c : cases) {
    // Decoding applies merges, follows aliases and turns each value into text.
    auto m = DecodeStringMap(*doc.Find(c.key));
    ASSERT_TRUE(m.has_value()) << c.key << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.key;
  }
  EXPECT_EQ(doc.Find("explicit_wins")->Find("b")->value, "own");
  // Find looks through merges too, and the node it returns may be an alias, hence Resolve.
  EXPECT_EQ(doc.Find("list")->Find("b")->Resolve().value, "20");
  EXPECT_EQ(doc.Find("nested")->Find("a")->Resolve().value, "1");
  // Only the plain << merges.
  EXPECT_FALSE(IsMergeKey(doc.Find("quoted")->children[0]));
  // A quoted "<<" keeps a mapping as its value, which cannot decode as a string.
  EXPECT_FALSE(DecodeStringMap(*doc.Find("quoted")).has_value());
  // JSON conversion applies the same merge, with numbers typed.
  EXPECT_EQ(ToJson(*doc.Find("list")), json::parse(R"({"b":20,"c":30,"a":1})"));

  // Entries keep the order of the mapping, merged ones where the << stands.
  auto pairs = MapPairs(*doc.Find("explicit_wins"));
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  // b is written before << in explicit_wins, so it comes first.
  EXPECT_EQ(pairs->at(0).key->value, "b");
  EXPECT_EQ(pairs->at(1).key->value, "a");
}

TEST(YamlMerge, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A merge value must be a mapping or a list of mappings; a duplicate key is reported where it
  // appears again, with the line of the first; a list is not a map.
  const Case cases[] = {
      {"m:\n  <<: 5\n", "line 2: map merge requires map or sequence of maps as the value"},
      {"m:\n  <<: [{a: 1}, x]\n",
       "line 2: map merge requires map or sequence of maps as the value"},
      {"m:\n  a: 1\n  b: 2\n  a: 3\n", "line 4: mapping key \"a\" already defined at line 2"},
      {"m: [1]\n", "line 1: expected a mapping of strings, got a list"},
  };
  for (const Case& c : cases) {
    Node doc = MustParse(c.text);
    auto m = DecodeStringMap(*doc.Find("m"));
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(YamlDecode, ScalarsListsAndMaps) {
  Node doc = MustParse(R"(
timeout-minutes: 10
quoted: "10"
flag: true
legacy: yes
off_word: off
not_bool: maybe
hex: 0x10
float: 3.0
half: 2.5
huge: 99999999999999999999
seq: [a, 1, ~]
nested: [[a]]
map: {A: x, B: 2, C: ~}
long: a very long text indeed
nothing: ~
)");
  // A plain 10 decodes as the text "10" and null as the empty string; collections are refused with
  // their line.
  EXPECT_EQ(DecodeString(*doc.Find("timeout-minutes")).value(), "10");
  EXPECT_EQ(DecodeString(*doc.Find("nothing")).value(), "");
  EXPECT_EQ(DecodeString(*doc.Find("seq")).error().message(),
            "line 12: expected a string, got a list");
  EXPECT_EQ(DecodeString(*doc.Find("map")).error().message(),
            "line 14: expected a string, got a mapping");

  // Booleans also take yes/no and on/off words, which the schema tags as strings, and null gives
  // false.
  EXPECT_TRUE(DecodeBool(*doc.Find("flag")).value());
  EXPECT_TRUE(DecodeBool(*doc.Find("legacy")).value());
  EXPECT_FALSE(DecodeBool(*doc.Find("off_word")).value());
  EXPECT_FALSE(DecodeBool(*doc.Find("nothing")).value());
  EXPECT_EQ(DecodeBool(*doc.Find("not_bool")).error().message(),
            "line 7: expected true or false, got the text \"maybe\"");
  // Long texts are shortened in the message to a few characters and "...".
  EXPECT_EQ(DecodeBool(*doc.Find("long")).error().message(),
            "line 15: expected true or false, got the text \"a very ...\"");

  // Integers take hex and whole floats such as 3.0, but not 2.5, quoted digits or values beyond
  // int64.
  EXPECT_EQ(DecodeInt64(*doc.Find("timeout-minutes")).value(), 10);
  EXPECT_EQ(DecodeInt64(*doc.Find("hex")).value(), 16);
  EXPECT_EQ(DecodeInt64(*doc.Find("float")).value(), 3);
  EXPECT_EQ(DecodeInt64(*doc.Find("half")).error().message(),
            "line 10: expected an integer, got the number 2.5");
  EXPECT_EQ(DecodeInt64(*doc.Find("quoted")).error().message(),
            "line 3: expected an integer, got the text \"10\"");
  EXPECT_EQ(DecodeInt64(*doc.Find("huge")).error().message(),
            "line 11: expected an integer, got the integer 9999999...");

  // Items decode as strings, null as empty; null as a whole gives an empty list; a nested list
  // fails at the inner list's line.
  EXPECT_EQ(DecodeStringList(*doc.Find("seq")).value(), (std::vector<std::string>{"a", "1", ""}));
  EXPECT_TRUE(DecodeStringList(*doc.Find("nothing")).value().empty());
  EXPECT_EQ(DecodeStringList(*doc.Find("flag")).error().message(),
            "line 4: expected a list of strings, got the boolean true");
  EXPECT_EQ(DecodeStringList(*doc.Find("nested")).error().message(),
            "line 13: expected a string, got a list");

  EXPECT_EQ(DecodeStringMap(*doc.Find("map")).value(),
            (std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}, {"C", ""}}));
  EXPECT_TRUE(DecodeStringMap(*doc.Find("nothing")).value().empty());
  // Documents decode as their top node.
  EXPECT_EQ(DecodeStringMap(MustParse("a: b\n")).value().at("a"), "b");
  // The most negative int64 decodes without overflow.
  EXPECT_EQ(DecodeInt64(Node::Scalar("-9223372036854775808", kIntTag)).value(), INT64_MIN);
}

TEST(YamlEmit, RoundTripKeepsContent) {
  const std::string_view docs[] = {
      kWorkflow,
      kMerges,
      "a: &x [1, 2]\nb: *x\nc: &y {k: v}\nd: [*y, *x]\n",
      "s: 'single'\nd: \"double\\n\"\nl: |\n  line1\n  line2\nf: >\n  folded\n  text\n",
      "k: !!str 10\ni: !!int \"7\"\nc: !custom {a: 1}\nu: !<tag:example.com,2000:t> x\n",
      "n1: ~\nn2: null\nn3: NULL\nn4:\n? [complex, key]\n: value\n",
      "- [a, {b: c}]\n- {x: [1, 2.5, true, .inf]}\n- []\n- {}\n",
      "top level scalar\n",
      "unicode: \"h\xC3\xA9llo \xE2\x9C\x93\"\n",
      // Tab, NEL and a digit: NEL written raw reads back folded into a space.
      "a: \"\\t\\N4\"\n",
      "b: \"x\\Ly\\Pz\"\nc: ['\xC3\xA9\\N']\n",
  };
  // Each document must read back with the same content after Emit, covering anchors, merges, block
  // scalars, tags, complex keys and multibyte text.
  for (std::string_view text : docs) {
    Node doc = MustParse(text);
    std::string out = Emit(doc);
    auto again = Parse(out);
    ASSERT_TRUE(again.has_value()) << out << "\n" << again.error().message();
    EXPECT_TRUE(SameContent(doc, *again)) << "in:\n" << text << "\nout:\n" << out;
  }
}

TEST(YamlEmit, StringsThatNeedQuoting) {
  const std::string_view texts[] = {
      "10",       "true",      "on",    "null",        "~",    "",        " lead",
      "trail ",   "a: b",      "a:",    "#c",          "a #c", "- x",     "-",
      "? x",      "[x]",       "{x}",   "*x",          "&x",   "!x",      "|",
      ">",        "'q'",       "\"q\"", "%x",          "@x",   "`x",      "<<",
      "---",      "...",       "a\tb",  "line\nbreak", "x\n",  "two\n\n", "\x01",
      ",x",       "h\xC3\xA9", ".inf",  "0x1F",        "1e3",  "a,b",     "http://x:8080/",
      "c:\\path",
      // What YAML takes for line breaks besides '\n' and '\r': NEL, LS and PS.
      "\t\xC2\x85\x34", "\xC2\x85", "a\xE2\x80\xA8\x62", "x\xE2\x80\xA9", "\xC3\xA9\xC2\x85\n",
      "line\xE2\x80\xA8\n",
  };
  for (std::string_view t : texts) {
    // Each text goes out in default, single-quoted and literal style, as a mapping value and a
    // flow item, and must read back unchanged, including texts that look like other types, start
    // with indicators, have edge spaces or hold line breaks.
    for (Style style : {Style::kDefault, Style::kSingleQuoted, Style::kLiteral}) {
      Node m = Node::Mapping();
      Node s = Node::Scalar(std::string(t));
      s.style = style;
      m.Add("k", s);
      Node& flow = m.Add("f", Node::Sequence(Style::kFlow));
      flow.Append(s);
      std::string out = Emit(m);
      auto back = Parse(out);
      ASSERT_TRUE(back.has_value()) << base::Quote(t) << ":\n" << out;
      EXPECT_TRUE(SameContent(*back->Content(), m)) << base::Quote(t) << ":\n" << out;
      // Readers other than ours fold NEL, LS and PS like '\n': they are only ever escaped.
      for (std::string_view raw : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(out.find(raw), std::string::npos) << base::Quote(t) << ":\n" << out;
      }
    }
  }
  // Typed scalars whose text does not imply their tag keep it explicitly.
  Node odd = Node::Mapping();
  odd.Add("i", Node::Scalar("abc", kIntTag));
  odd.Add("b", Node::Scalar("yes", kBoolTag));
  std::string out = Emit(odd);
  EXPECT_TRUE(SameContent(*Parse(out)->Content(), odd)) << out;
}

TEST(YamlEmit, AliasWithoutItsAnchorIsWrittenInFull) {
  Node doc = MustParse("a: &x {k: v}\nb: *x\n");
  // A parsed alias emitted alone writes its target in full with the anchor; the alias built below
  // writes only its target's text, and an empty document emits nothing.
  std::string out = Emit(*doc.Find("b"));
  EXPECT_EQ(out, "&x {k: v}\n");
  Node alias = Node::Alias("z", Node::Scalar("q"));
  EXPECT_EQ(Emit(alias), "q\n");
  EXPECT_EQ(Emit(MustParse("")), "");
}

TEST(YamlJson, ToJsonTypesScalarsByTag) {
  Node doc = MustParse(R"(
str: on
int: 10
neg: -0x1
oct: 0o17
big: 18446744073709551615
bigger: 99999999999999999999
float: 2.5
whole: 3.0
inf: -.inf
bool: True
null: ~
quoted: "10"
list: [1, "2", [x]]
alias: &a {k: [v]}
again: *a
? [a, b]
: complex
odd: !!int abc
)");
  // Tags choose the JSON type: on stays a string, int and octal become integers, -0x1 is not a
  // core-schema integer and stays text, a value beyond uint64 becomes a float, and 3.0 stays a
  // float.
  json j = ToJson(doc);
  EXPECT_EQ(j["str"], "on");
  EXPECT_EQ(j["int"], 10);
  EXPECT_TRUE(j["int"].is_number_integer());
  EXPECT_EQ(j["neg"], "-0x1");
  EXPECT_EQ(j["oct"], 15);
  EXPECT_EQ(j["big"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(j["bigger"].is_number_float());
  EXPECT_EQ(j["float"], 2.5);
  EXPECT_TRUE(j["whole"].is_number_float());
  EXPECT_EQ(j["inf"].get<double>(), -HUGE_VAL);
  EXPECT_EQ(j["bool"], true);
  EXPECT_TRUE(j["null"].is_null());
  EXPECT_EQ(j["quoted"], "10");
  EXPECT_EQ(j["list"], json::parse(R"([1, "2", ["x"]])"));
  EXPECT_EQ(j["again"], json::parse(R"({"k": ["v"]})"));
  // A complex key becomes its flow text.
  EXPECT_EQ(j["[a, b]"], "complex");
  // ToJson falls back to the text where the tag does not fit, while DecodeJson below reports it.
  EXPECT_EQ(j["odd"], "abc");
  EXPECT_TRUE(ToJson(MustParse("")).is_null());

  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // DecodeJson fails on duplicate keys, non-scalar keys, values their tag does not fit and bad
  // merges.
  const Bad bad[] = {
      {"a: 1\na: 2\n", "line 2: mapping key \"a\" already defined at line 1"},
      {"? [a]\n: b\n", "line 1: invalid map key: !!seq"},
      {"x:\n  y: !!int abc\n", "line 2: cannot decode !!str `abc` as a !!int"},
      {"x: {<<: 1}\n", "line 1: map merge requires map or sequence of maps as the value"},
  };
  for (const Bad& b : bad) {
    auto r = DecodeJson(MustParse(b.text));
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(YamlJson, FromJsonRoundTrips) {
  const json values[] = {
      json::parse(R"({"a": [1, -2, 2.5, 3.0, 1e300, true, null, "10", "on", ""],
                      "b": {"c": {"d": []}, "e": {}}, "u": 18446744073709551615})"),
      json("plain"),
      json(nullptr),
      json::parse("[[[]]]"),
  };
  // Each value must survive FromJson then ToJson, and FromJson, Emit, Parse and ToJson; "10", "on"
  // and "" must come back as strings.
  for (const json& v : values) {
    auto node = FromJson(v);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(ToJson(*node), v);
    auto reparsed = Parse(Emit(*node));
    ASSERT_TRUE(reparsed.has_value()) << Emit(*node);
    EXPECT_EQ(ToJson(*reparsed), v) << Emit(*node);
  }
  // Whole floats keep a decimal point so they read back as floats; 1e21 uses exponent form.
  EXPECT_EQ(FromJson(json(3.0))->value, "3.0");
  EXPECT_EQ(FromJson(json(1e21))->value, "1e+21");

  json deep = json::array();
  for (int i = 0; i < 1000; ++i) deep = json::array({std::move(deep)});
  // Arrays nested a thousand deep and binary values are refused.
  EXPECT_FALSE(FromJson(deep).has_value());
  EXPECT_FALSE(FromJson(json::binary({1, 2})).has_value());
}

}  // namespace
}  // namespace base::yaml
