/*
 * Exercises the authentication pieces a cache server combines: a per-directory secret loaded from
 * or written to `kSecretFile`, HMAC-SHA256 signatures over an entry id and an expiry made with
 * that secret, a constant-time string comparison, parsing of Bearer `Authorization` headers, and a
 * reference-counted table that binds job tokens to one repository. Each secret test works in its
 * own `TempDir`, so no state carries over between them. The table tests go only through
 * `Register`, `Lookup`, `Refs` and `Release`, and check how the count moves under repeated and
 * concurrent calls.
 */
#include "jix/artifactcache/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/hex.h"
#include "jix/artifactcache/temp_dir.h"

namespace jix::artifactcache {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns the permission bits of `path`, or -1 when `stat` fails, so a missing file fails a
// comparison with 0600 rather than reading an uninitialised struct.
int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The first load has no file and so writes one; the second must read that same secret back rather
// than make a new one. The file holds the hex of `kSecretBytes` bytes, and 64 digits means 32
// bytes.
TEST(SecretTest, CreatedOnceAndKeptAcrossLoads) {
  TempDir dir;
  auto first = loadOrCreateSecret(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), kSecretBytes);
  std::string file = ReadFile(dir.Join(kSecretFile));
  EXPECT_EQ(file, base::HexEncode(*first));  // 64 lower-case hex digits, no line end
  EXPECT_EQ(file.size(), 64u);
  EXPECT_EQ(Mode(dir.Join(kSecretFile)), 0600);

  auto second = loadOrCreateSecret(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// Each file starts at mode 0644. Unusable content is replaced by a fresh secret written as hex
// with mode 0600. Usable content is decoded after trimming and case folding, and the file keeps
// its bytes: 64 'C' decode to 32 bytes that re-encode as 64 'c'. Content of 62 digits decodes to
// 31 bytes, too short, while 80 digits decode to 40 bytes, which are kept whole.
TEST(SecretTest, ReplacesUnusableContent) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> kept_hex;  // the secret read back, when the file is usable
  } cases[] = {
      {"31 bytes", std::string(62, 'a'), std::nullopt},
      {"not hex", std::string(64, 'z'), std::nullopt},
      {"odd length", std::string(65, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
      {"white space is trimmed", "  " + std::string(64, 'b') + "\n", std::string(64, 'b')},
      {"upper case", std::string(64, 'C'), std::string(64, 'c')},
      {"longer secrets are used whole", std::string(80, 'd'), std::string(80, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Join(kSecretFile), c.content);
    ::chmod(dir.Join(kSecretFile).c_str(), 0644);
    auto secret = loadOrCreateSecret(dir.path());
    ASSERT_TRUE(secret) << secret.error().message();
    if (c.kept_hex) {
      EXPECT_EQ(base::HexEncode(*secret), *c.kept_hex);
      EXPECT_EQ(ReadFile(dir.Join(kSecretFile)), c.content);  // a usable file is left alone
    } else {
      EXPECT_EQ(secret->size(), kSecretBytes);
      EXPECT_EQ(ReadFile(dir.Join(kSecretFile)), base::HexEncode(*secret));
      EXPECT_EQ(Mode(dir.Join(kSecretFile)), 0600);
    }
  }
}

// A directory at the secret's path makes the load fail. Either prefix is accepted, so the test
// holds whether the failure is reported on reading or on writing the replacement.
TEST(SecretTest, UnreadableFileIsAnError) {
  TempDir dir;
  // A directory in place of the file cannot be read as one.
  ASSERT_EQ(::mkdir(dir.Join(kSecretFile).c_str(), 0755), 0);
  auto secret = loadOrCreateSecret(dir.path());
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().message().starts_with("read cache secret: ") ||
              secret.error().message().starts_with("write cache secret: "))
      << secret.error().message();
}

// The key is the bytes 0 to 31. Changing the id or the expiry by one must change the signature,
// which shows that both take part in the MAC input.
TEST(SignatureTest, HmacSha256OfIdAndExpiry) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  // Reference value from an independent HMAC-SHA256 implementation.
  EXPECT_EQ(computeSignature(key, 42, 1700000000),
            "f0c31df6cead0098360c1102b912adebbfc4b0e6d453098aeb3d71ac88dc169f");
  EXPECT_NE(computeSignature(key, 43, 1700000000), computeSignature(key, 42, 1700000000));
  EXPECT_NE(computeSignature(key, 42, 1700000001), computeSignature(key, 42, 1700000000));
}

// Strings of different lengths compare unequal, and two empty strings compare equal.
TEST(SignatureTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

// The scheme word matches in any case and must be followed by one space. Whatever follows that
// space is the token, kept as is, so "Bearer  abc " yields " abc ". An empty remainder, a missing
// space, or another scheme yields no token.
TEST(BearerTokenTest, Parsing) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},     {"bearer abc", "abc"},
      {"BEARER abc", "abc"},     {"Bearer  abc ", " abc "},  // the rest is taken untrimmed
      {"Bearer ", std::nullopt},                             // the scheme word alone is no token
      {"Bearer", std::nullopt},  {"Basic abcdefgh", std::nullopt},
      {"", std::nullopt},        {"Bearerxabc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BearerToken(c.header), c.token) << c.header;
  }
}

// Each `Register` of a token for the repository it is already bound to adds one reference, and
// `Lookup` finds the token while any reference is left. `Release` of a token at zero, or of one
// never registered, changes nothing.
TEST(CredentialTableTest, ReferenceCounting) {
  CredentialTable t;
  EXPECT_TRUE(t.Register("tok", "o/a"));
  EXPECT_TRUE(t.Register("tok", "o/a"));
  // The token is live for o/a: another repository is refused and changes nothing.
  EXPECT_FALSE(t.Register("tok", "o/b"));
  ASSERT_TRUE(t.Lookup("tok"));
  EXPECT_EQ(t.Lookup("tok")->Repo, "o/a");
  EXPECT_EQ(t.Refs("tok"), 2);
  t.Release("tok");
  EXPECT_TRUE(t.Lookup("tok"));
  t.Release("tok");
  EXPECT_FALSE(t.Lookup("tok"));
  t.Release("tok");  // ignored
  t.Release("never");
  EXPECT_EQ(t.Refs("tok"), 0);
  EXPECT_TRUE(t.Register("tok", "o/c"));  // a fresh registration after removal binds anew
  EXPECT_EQ(t.Lookup("tok")->Repo, "o/c");
}

// Eight threads each register, look up and release the same token 1000 times. A thread's `Lookup`
// always runs between its own `Register` and `Release`, so it must succeed, and a final count of
// zero shows that no increment or decrement was lost.
TEST(CredentialTableTest, ConcurrentRegisterAndRelease) {
  CredentialTable t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&t] {
      for (int j = 0; j < 1000; ++j) {
        EXPECT_TRUE(t.Register("shared", "o/r"));
        EXPECT_TRUE(t.Lookup("shared"));
        t.Release("shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Refs("shared"), 0);
  EXPECT_FALSE(t.Lookup("shared"));
}

}  // namespace
}  // namespace jix::artifactcache
