/*
 * Tests label specs of the form name, then an optional schema, then an optional argument, each
 * after a colon, and the Labels set built from them. Parse splits at the first two colons only and
 * keeps the rest as the argument. Labels are added in order, and a later label with the same name
 * replaces an earlier one. PickPlatform, ToStrings, Names and RequireDocker all read that set.
 * DefaultLabels must parse, must require docker and must appear in the example configuration.
 */
#include "pkg/labels/labels.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace tarvo::labels {
namespace {

// A spec that fails to parse is reported as a test failure and left out, so the remaining specs
// still build a usable set.
Labels MustParseAll(const std::vector<std::string>& specs) {
  Labels out;
  for (const auto& s : specs) {
    auto l = Parse(s);
    // The error is only read when parsing failed, because a successful result has no error to
    // show.
    EXPECT_TRUE(l) << s << ": " << (l ? "" : l.error().message());
    if (l) out.Add(*l);
  }
  return out;
}

TEST(Labels, Parse) {
  struct Case {
    std::string text;
    Label want;
  } cases[] = {
      {"ubuntu-latest:docker://node:20", {"ubuntu-latest", "docker", "//node:20"}},
      {"linux", {"linux", "host", ""}},
      {"macos:host:anything", {"macos", "host", "anything"}},
      {"x:docker:alpine", {"x", "docker", "alpine"}},
      {"x:docker", {"x", "docker", ""}},
      {"", {"", "host", ""}},
      {":host", {"", "host", ""}},
      {"a:docker://reg:5000/img:tag", {"a", "docker", "//reg:5000/img:tag"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Schemas match exactly and case-sensitively. A colon followed by nothing gives an empty schema,
// which is rejected, unlike a spec with no schema at all.
TEST(Labels, ParseRejectsUnknownSchemas) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"x:", "unsupported schema: "},
      {"x:vm", "unsupported schema: vm"},
      {"x:Docker://img", "unsupported schema: Docker"},
      {"x:HOST", "unsupported schema: HOST"},
      {"x::docker", "unsupported schema: "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A host label yields "-self-hosted". A docker label yields its argument with one leading "//"
// removed. If no runs-on value names a label, the result falls back to kDefaultJobImage.
TEST(Labels, PickPlatform) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> runs_on;
    std::string want;
  } cases[] = {
      {{"ubuntu-latest:docker://node:20"}, {"ubuntu-latest"}, "node:20"},
      {{"macos:host:anything"}, {"macos"}, "-self-hosted"},
      {{"linux"}, {"linux"}, "-self-hosted"},
      {{"x:docker:alpine"}, {"x"}, "alpine"},
      // Only one leading "//" is dropped.
      {{"x:docker:////img"}, {"x"}, "//img"},
      {{"x:docker"}, {"x"}, ""},
      // The first runs-on value that names a label wins, not the first label.
      {{"a:docker://img-a", "b:docker://img-b"}, {"self-hosted", "b", "a"}, "img-b"},
      // A later label with the same name replaces an earlier one.
      {{"a:docker://old", "a:host"}, {"a"}, "-self-hosted"},
      {{"a:host", "a:docker://new"}, {"a"}, "new"},
      // Names match exactly.
      {{"Ubuntu:docker://img"}, {"ubuntu"}, std::string(kDefaultJobImage)},
      {{"a:docker://img"}, {"b", "c"}, std::string(kDefaultJobImage)},
      {{"a:docker://img"}, {}, std::string(kDefaultJobImage)},
      {{}, {"a"}, std::string(kDefaultJobImage)},
  };
  for (const auto& c : cases) {
    // Any spec that fails to parse is reported here, so each case starts from a complete label
    // set.
    Labels ls = MustParseAll(c.labels);
    EXPECT_EQ(ls.PickPlatform(c.runs_on), c.want)
        << ::testing::PrintToString(c.labels) << " / " << ::testing::PrintToString(c.runs_on);
  }
}

// A host label without an argument prints as "name:host". Arguments are printed back unchanged.
// Names keep the order in which labels were added, and RequireDocker is true as soon as one label
// uses the docker schema.
TEST(Labels, ToStringsNamesAndRequireDocker) {
  struct Case {
    std::vector<std::string> specs;
    std::vector<std::string> strings;
    std::vector<std::string> names;
    bool docker;
  } cases[] = {
      {{"arm"}, {"arm:host"}, {"arm"}, false},
      {{"a:docker://img"}, {"a:docker://img"}, {"a"}, true},
      {{"linux:host", "b:docker:x:y"}, {"linux:host", "b:docker:x:y"}, {"linux", "b"}, true},
      {{"m:host:ignored", "n"}, {"m:host:ignored", "n:host"}, {"m", "n"}, false},
      {{}, {}, {}, false},
  };
  for (const auto& c : cases) {
    Labels ls = MustParseAll(c.specs);
    EXPECT_EQ(ls.ToStrings(), c.strings);
    EXPECT_EQ(ls.Names(), c.names);
    EXPECT_EQ(ls.RequireDocker(), c.docker);
  }
  // Labels built by hand may lack a schema or an argument; neither leaves a stray colon.
  Labels hand;
  // With an empty schema and an empty argument, only the name is printed.
  hand.Add({"bare", "", ""});
  hand.Add({"odd", "", "arg"});
  EXPECT_EQ(hand.ToStrings(), (std::vector<std::string>{"bare", "odd:arg"}));
}

// Each of the three defaults uses the docker schema with an image argument.
TEST(Labels, DefaultLabels) {
  const auto& defaults = DefaultLabels();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0],
            "ubuntu-latest:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-latest");
  EXPECT_EQ(defaults[1], "ubuntu-24.04:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-24.04");
  EXPECT_EQ(defaults[2], "ubuntu-22.04:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-22.04");
  Labels ls = MustParseAll(defaults);
  EXPECT_EQ(ls.Names(),
            (std::vector<std::string>{"ubuntu-latest", "ubuntu-24.04", "ubuntu-22.04"}));
  EXPECT_TRUE(ls.RequireDocker());
  // The default job image is the image of the first default label.
  EXPECT_EQ(ls.PickPlatform({"ubuntu-latest"}), kDefaultJobImage);
  EXPECT_EQ(ls.PickPlatform({"ubuntu-22.04"}), "docker.zelvo.org/tarvo/runner-images:ubuntu-22.04");
  // The example configuration offers the same images.
  for (const auto& text : defaults) {
    // Each spec must appear, wrapped in double quotes, inside the example configuration text.
    EXPECT_NE(config::Example.find("\"" + text + "\""), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace tarvo::labels
