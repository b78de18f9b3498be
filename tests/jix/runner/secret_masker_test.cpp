#include "jix/runner/secret_masker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "jix/runner/job_logger.h"

namespace jix::runner {
namespace {

std::vector<std::string> Texts(const SecretPairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [text, replacement] : pairs) {
    EXPECT_EQ(replacement, "***");
    out.push_back(text);
  }
  return out;
}

TEST(AppendSecretMasker, SplitsTrimsAndDropsShortPieces) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"abc", {"abc"}},
      {"a", {}},
      {"", {}},
      {"  padded \t", {"padded"}},
      {"first line\nsecond line", {"first line", "second line"}},
      {"-----BEGIN KEY-----\r\nQUJD\r\nx\r\n\r\n-----END KEY-----\r\n",
       {"-----BEGIN KEY-----", "QUJD", "-----END KEY-----"}},
      {"ab\n\n \nc", {"ab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(AppendSecretMasker({}, c.value)), c.want) << c.value;
  }
  // Pairs accumulate.
  SecretPairs pairs = AppendSecretMasker(AppendSecretMasker({}, "one"), "two");
  EXPECT_EQ(Texts(pairs), (std::vector<std::string>{"one", "two"}));
}

TEST(SecretReplacer, Table) {
  struct Case {
    std::vector<std::string> secrets;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {{"abc"}, "x abc y", "x *** y"},
      {{"abc"}, "abc abc", "*** ***"},
      // Occurrences that touch form one covered run.
      {{"abc"}, "abcabc!", "***!"},
      {{"abc"}, "ab c", "ab c"},
      {{}, "nothing to hide", "nothing to hide"},
      {{"", "xy"}, "axyb", "a***b"},
      // Overlapping secrets: neither may leave its tail or head visible.
      {{"abcd", "cdef"}, "xabcdefy", "x***y"},
      {{"cdef", "abcd"}, "abcdef", "***"},
      // The longer of two secrets that start at the same place wins, in any order.
      {{"pass", "password"}, "password1 pass", "***1 ***"},
      {{"password", "pass"}, "passwor", "***wor"},
      // A secret inside another one, found only through a failure link.
      {{"bcd", "abcde"}, "abcdx abcde", "a***x ***"},
      {{"secret", "cre"}, "my secret cream", "my *** ***am"},
      // A secret that is a common word hides every occurrence, also inside other words.
      {{"the"}, "the other theme", "*** o***r ***me"},
      // Bytes outside ASCII are matched as bytes.
      {{"\xc3\xbc\xe2\x9c\x93"}, "a\xc3\xbc\xe2\x9c\x93z", "a***z"},
      {{"tok"}, "tok", "***"},
      {{"token"}, "tok", "tok"},
  };
  for (const auto& c : cases) {
    SecretReplacer r(c.secrets);
    EXPECT_EQ(r.Replace(c.line), c.want) << c.line;
    std::string in_place = c.line;
    EXPECT_EQ(r.Mask(in_place), c.want != c.line) << c.line;
    EXPECT_EQ(in_place, c.want);
  }
  EXPECT_TRUE(SecretReplacer(std::vector<std::string>{}).empty());
  EXPECT_TRUE(SecretReplacer(std::vector<std::string>{""}).empty());
}

TEST(SecretReplacer, MultiLineSecretIsHiddenLineByLine) {
  SecretReplacer r(AppendSecretMasker({}, "first-half\nsecond-half\n"));
  EXPECT_EQ(r.Replace("key: first-half"), "key: ***");
  EXPECT_EQ(r.Replace("second-half end"), "*** end");
  EXPECT_EQ(r.Replace("first-half\nsecond-half"), "***\n***");
}

// The reference: mark every byte covered by any occurrence of any secret, found by plain
// searching, then print each run of marked bytes as "***".
std::string ReferenceMask(const std::vector<std::string>& secrets, const std::string& line) {
  std::vector<bool> covered(line.size(), false);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = line.find(s); pos != std::string::npos; pos = line.find(s, pos + 1)) {
      for (size_t i = pos; i < pos + s.size(); ++i) covered[i] = true;
    }
  }
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!covered[i]) {
      out.push_back(line[i]);
    } else if (i == 0 || !covered[i - 1]) {
      out += "***";
    }
  }
  return out;
}

struct RandomCase {
  const char* name;
  std::string alphabet;
  size_t min_len;
  size_t max_len;
  friend void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }
};

class SecretReplacerRandom : public testing::TestWithParam<RandomCase> {};

// 1,000 random secrets over random lines with secrets (and pieces of secrets) planted in them:
// what comes out must equal the reference and hold no secret.
TEST_P(SecretReplacerRandom, MatchesReferenceAndLeavesNoSecret) {
  const RandomCase& rc = GetParam();
  std::mt19937 rng(20261214);
  auto pick = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  auto random_text = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(rc.alphabet[pick(0, rc.alphabet.size() - 1)]);
    return s;
  };

  std::vector<std::string> secrets;
  for (int i = 0; i < 1000; ++i) secrets.push_back(random_text(pick(rc.min_len, rc.max_len)));
  SecretReplacer replacer(secrets);

  for (int n = 0; n < 300; ++n) {
    std::string line;
    while (line.size() < 160) {
      switch (pick(0, 3)) {
        case 0:
          line += secrets[pick(0, secrets.size() - 1)];
          break;
        case 1: {
          const std::string& s = secrets[pick(0, secrets.size() - 1)];
          line += s.substr(pick(0, s.size() - 1));
          break;
        }
        default:
          line += random_text(pick(1, 12));
          break;
      }
    }
    std::string got = replacer.Replace(line);
    ASSERT_EQ(got, ReferenceMask(secrets, line)) << line;
    for (const auto& s : secrets) ASSERT_EQ(got.find(s), std::string::npos) << s << " in " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, SecretReplacerRandom,
    testing::Values(
        // Few letters: secrets overlap, nest and share prefixes all the time.
        RandomCase{"SmallAlphabet", "abcde", 2, 8},
        RandomCase{"PrintableText", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 -_=/+.:", 2,
                   24},
        // Long secrets over many byte values: more states than the transition table holds,
        // so the deep ones are stepped through their failure links.
        RandomCase{"LongSecrets",
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()+,-./"
                   ":;<=>?@[]^_{|}~",
                   20, 60}),
    [](const testing::TestParamInfo<RandomCase>& info) { return info.param.name; });

base::log::Record RecordWith(std::string message, const base::Context& ctx) {
  base::log::Record r;
  r.message = std::move(message);
  r.context = ctx;
  return r;
}

TEST(ValueMasker, ConfiguredSecretsAndFields) {
  Masker mask = valueMasker(false, {{"A", "abc"}, {"ONE", "a"}, {"PEM", "line-one\nline-two"}});
  base::log::Record r = RecordWith("x abc y a line-two", base::Background());
  r.fields.SetString("step", "deploy with abc");
  r.fields.SetString("stepResult", "abc");
  r.fields.SetStrings("stepID", {"abc"});
  r.fields.SetBool("raw_output", true);
  mask(r);
  EXPECT_EQ(r.message, "x *** y a ***");
  EXPECT_EQ(r.fields.GetString("step"), "deploy with ***");
  // Values the engine reads back are never rewritten.
  EXPECT_EQ(r.fields.GetString("stepResult"), "abc");
  EXPECT_EQ(r.fields.Get("stepID")->dump(), R"(["abc"])");

  // Without a context the configured secrets still apply.
  base::log::Record bare;
  bare.message = "abc";
  mask(bare);
  EXPECT_EQ(bare.message, "***");
}

TEST(ValueMasker, InsecureChangesNothing) {
  Masker mask = valueMasker(true, {{"A", "abc"}});
  auto masks = std::make_shared<MaskList>(std::vector<std::string>{"tok"});
  base::log::Record r = RecordWith("abc tok", WithCompositeLogger(base::Background(), masks));
  mask(r);
  EXPECT_EQ(r.message, "abc tok");
}

TEST(ValueMasker, MaskListIsReadAtEveryRecord) {
  Masker mask = valueMasker(false, {{"A", "abc"}});
  auto job_masks = std::make_shared<MaskList>();
  base::Context job = WithCompositeLogger(base::Background(), job_masks);

  auto masked = [&](const base::Context& ctx, std::string message) {
    base::log::Record r = RecordWith(std::move(message), ctx);
    mask(r);
    return r.message;
  };
  EXPECT_EQ(masked(job, "abc tok"), "*** tok");
  job_masks->Append("tok");
  EXPECT_EQ(masked(job, "abc tok"), "*** ***");
  job_masks->Append("x");  // one character: never hidden
  job_masks->Append("more\nlines");
  EXPECT_EQ(masked(job, "tok x more lines"), "*** x *** ***");

  // A composite action's own list: it starts as a copy and grows on its own.
  auto action_masks = job_masks->Clone();
  base::Context action = WithCompositeLogger(job, action_masks);
  action_masks->Append("inner");
  EXPECT_EQ(masked(action, "inner tok"), "*** ***");
  EXPECT_EQ(masked(job, "inner tok"), "inner ***");
}

}  // namespace
}  // namespace jix::runner
