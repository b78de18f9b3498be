// The Docker backend's pure parts: image references, platforms, .dockerignore rules, the
// progress-stream logger, the client configuration file, output demultiplexing and ssh hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_auth.h"
#include "jix/container/docker_build_context.h"
#include "jix/container/docker_client.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_reference.h"
#include "jix/container/docker_ssh.h"
#include "jix/container/docker_stdcopy.h"
#include "jix/container/docker_util.h"
#include "jix/container/host_test_util.h"
#include "jix/container/tar_stream.h"

namespace jix::container {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::StringOutput;

// cleanImage turns a reference into its fully qualified form, while FamiliarName from
// ParseNormalizedNamed drops the default registry, the library namespace, the tag and the digest.
// For example, "index.docker.io/user/app:v1" cleans to "docker.io/user/app:v1" and has the
// familiar name "user/app". The hosts shown with a dot or a port, and "localhost", stay as the
// first component.
TEST(DockerReferenceTest, CleanImageAndFamiliarNames) {
  struct Case {
    std::string in, clean, familiar;
  } cases[] = {
      {"ubuntu", "docker.io/library/ubuntu", "ubuntu"},
      {"ubuntu:22.04", "docker.io/library/ubuntu:22.04", "ubuntu"},
      {"node:18@sha256:" + std::string(64, 'a'),
       "docker.io/library/node:18@sha256:" + std::string(64, 'a'), "node"},
      {"user/app", "docker.io/user/app", "user/app"},
      {"index.docker.io/user/app:v1", "docker.io/user/app:v1", "user/app"},
      {"localhost/app", "localhost/app", "localhost/app"},
      {"127.0.0.1:5000/team/app:1", "127.0.0.1:5000/team/app:1", "127.0.0.1:5000/team/app"},
      {"ghcr.io/org/img", "ghcr.io/org/img", "ghcr.io/org/img"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(cleanImage(log.ctx(), c.in), c.clean) << c.in;
    // ParseNormalizedNamed is the strict parser, and a falsy result means the reference was
    // refused. The ASSERT therefore ends the case before FamiliarName is called on an empty
    // result.
    auto named = docker::ParseNormalizedNamed(c.in);
    ASSERT_TRUE(named) << c.in;
    EXPECT_EQ(named->FamiliarName(), c.familiar) << c.in;
  }
  // A bare image id is accepted in the loose form only.
  std::string id(64, 'f');
  // A bare 64-character hex string is read as an image id and gains the "sha256:" prefix in the
  // loose form. The strict parser on the next line refuses the same string.
  EXPECT_EQ(cleanImage(log.ctx(), id), "sha256:" + id);
  EXPECT_FALSE(docker::ParseNormalizedNamed(id));
}

// cleanImage reports a refusal by returning an empty string rather than an error value. The inputs
// are uppercase, whitespace, empty, a doubled colon and an overlong 5000-character name.
TEST(DockerReferenceTest, BadReferencesAreRefusedAndLogged) {
  LogCapture log;
  for (const std::string& bad :
       std::vector<std::string>{"Ubuntu", "a b", "", "x::y", std::string(5000, 'a')}) {
    EXPECT_EQ(cleanImage(log.ctx(), bad), "") << bad;
  }
  // Refusals reach the caller only through the context's logger at error level, so the capture has
  // to show that level.
  EXPECT_THAT(log.Contents(), HasSubstr("level=error"));
  EXPECT_THAT(docker::ParseNormalizedNamed("Ubuntu").error().message(),
              HasSubstr("must be lowercase"));
}

// parsePlatform returns a result that holds an optional: the outer layer carries failure and the
// inner one means "no platform". The OS and architecture are lowercased, so "Linux/AMD64" becomes
// linux/amd64.
TEST(DockerPlatformTest, ParsePlatform) {
  auto p = parsePlatform("Linux/AMD64");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->OS, "linux");
  EXPECT_EQ((*p)->Architecture, "amd64");
  auto v = parsePlatform("linux/arm/v7");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Variant, "v7");
  EXPECT_EQ(docker::FormatPlatform(**v), "linux/arm/v7");
  // An empty string is a success with no platform, not an error.
  auto none = parsePlatform("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Each of these is refused: too few parts, a trailing or leading slash, four parts, or an empty
  // middle part. The message quotes the input through %q.
  for (const char* bad : {"linux", "linux/amd64/", "/amd64", "a/b/c/d", "linux//v7"}) {
    auto r = parsePlatform(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              base::Sprintf("invalid platform %q: expected os/arch[/variant]", bad));
  }
}

TEST(DockerignoreTest, ReadsPatternsLikeTheDockerClient) {
  // Comment lines and blank lines are dropped and surrounding spaces are trimmed. Paths are
  // cleaned ("a/b/../c" becomes "a/c"), and leading and trailing slashes are removed while a
  // leading "!" is kept ("!/d/" becomes "!d").
  EXPECT_THAT(docker::ParseDockerignore("\xEF\xBB\xBF# comment\n  a/b/../c  \n\n!/d/\n/e\n"),
              ElementsAre("a/c", "!d", "e"));
}

// A later pattern overrides an earlier one: "!keep.log" re-includes what "*.log" excluded, and
// "!build/dist" re-includes part of "build". A path is also excluded when one of its parent
// directories matches, so "build/out.o" and "deep/er/tmp/f" are out.
TEST(DockerignoreTest, MatchesOrParentMatches) {
  auto m = docker::DockerignoreMatcher::New(
      {"*.log", "!keep.log", "build", "docs/**/*.md", "a?c", "**/tmp", "!build/dist"});
  ASSERT_TRUE(m) << m.error().message();
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"x.log", true},         {"keep.log", false},     {"sub/x.log", false},  // * stops at /
      {"build", true},         {"build/out.o", true},   {"build/dist", false}, {"docs/a.md", true},
      {"docs/x/y/a.md", true}, {"docs/a.txt", false},   {"abc", true},         {"a/c", false},
      {"deep/er/tmp", true},   {"deep/er/tmp/f", true}, {"src/main.c", false},
  };
  // "*" does not cross "/" and "?" matches one non-slash character, so "sub/x.log" and "a/c" stay
  // in. "**" spans any number of directories, so "docs/x/y/a.md" is excluded.
  for (const auto& c : cases) EXPECT_EQ(m->MatchesOrParentMatches(c.path), c.excluded) << c.path;
  EXPECT_TRUE(m->Exclusions());
  // Both a bare "!" and an unterminated character class are refused when the matcher is built.
  EXPECT_FALSE(docker::DockerignoreMatcher::New({"!"}));
  EXPECT_FALSE(docker::DockerignoreMatcher::New({"[a-"}));
}

// logDockerResponse reads newline-delimited JSON. A status line prints as "status :: id ::
// progress" and stream text is logged as is. Malformed lines, non-objects and wrongly typed fields
// are logged and skipped, and an object with no known field logs "Unable to handle line". Reading
// stops at the first ErrorDetail, whose message becomes the returned error, so the line after it
// is never logged.
TEST(DockerResponseTest, LogsProgressAndStopsAtTheFirstError) {
  LogCapture log;
  auto stream = NewStringReadCloser(
      "{\"status\":\"Pulling fs layer\",\"id\":\"abc\"}\n"
      "{\"status\":\"Downloading\",\"id\":\"abc\",\"progress\":\"[==> ] 1MB/2MB\"}\n"
      "{\"stream\":\"Step 1/2 : FROM busybox\\n\"}\n"
      "not json\n"
      "[1]\n"
      "{\"status\":5}\n"
      "{\"aux\":{\"ID\":\"x\"}}\n"
      "{\"ErrorDetail\":{\"Message\":\"manifest unknown\"}}\n"
      "{\"status\":\"never read\"}\n");
  base::Error err = logDockerResponse(common::Logger(log.ctx()), stream.get(), false);
  EXPECT_EQ(err.message(), "manifest unknown");
  std::string out = log.Contents();
  EXPECT_THAT(out, HasSubstr("Pulling fs layer :: abc"));
  EXPECT_THAT(out, HasSubstr("Downloading :: abc :: [==> ] 1MB/2MB"));
  EXPECT_THAT(out, HasSubstr("Step 1/2 : FROM busybox"));
  EXPECT_THAT(out, HasSubstr("Unable to unmarshal line [not json] ==> not valid JSON"));
  EXPECT_THAT(out, HasSubstr("Unable to unmarshal line [[1]] ==> not a JSON object"));
  EXPECT_THAT(out, HasSubstr("Unable to unmarshal line [{\\\"status\\\":5}] ==> field status must "
                             "be a string, found a number"));
  EXPECT_THAT(out, HasSubstr("Unable to handle line: {"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("never read")));
  // A null stream returns no error.
  EXPECT_FALSE(logDockerResponse(common::Logger(log.ctx()), nullptr, true));

  LogCapture errors;
  // A lowercase "error" field ends the stream the same way, and its text is also logged at error
  // level.
  auto failed = NewStringReadCloser("{\"error\":\"boom\"}\n");
  EXPECT_EQ(logDockerResponse(common::Logger(errors.ctx()), failed.get(), true).message(), "boom");
  EXPECT_THAT(errors.Contents(), HasSubstr("level=error"));
  EXPECT_THAT(errors.Contents(), HasSubstr("boom"));
}

// Each "auth" value is decoded from base64 and split at its first colon only, so the password
// keeps its later colons. credsStore and credHelpers fill CredentialsStore and CredentialHelpers.
TEST(DockerConfigFileTest, DecodesAuthsAndHelpers) {
  std::string creds = docker::Base64Encode("me:s3cret:with:colons");
  auto cf = docker::ParseConfigFile(
      "config.json", R"({"auths":{"https://registry.example.com/v1/":{"auth":")" + creds +
                         R"("},"other.io":{"identitytoken":"tok"}},
                        "credsStore":"desktop","credHelpers":{"ghcr.io":"gh"}})");
  ASSERT_TRUE(cf) << cf.error().message();
  const auto& a = cf->AuthConfigs.at("https://registry.example.com/v1/");
  EXPECT_EQ(a.Username, "me");
  EXPECT_EQ(a.Password, "s3cret:with:colons");
  EXPECT_EQ(cf->AuthConfigs.at("other.io").IdentityToken, "tok");
  EXPECT_EQ(cf->CredentialsStore, "desktop");
  EXPECT_EQ(cf->CredentialHelpers.at("ghcr.io"), "gh");
  // ConvertToHostname strips the scheme and the path from a registry key and leaves only the host.
  EXPECT_EQ(docker::ConvertToHostname("https://registry.example.com/v1/"), "registry.example.com");

  // Malformed JSON fails the whole file, and so does an auth value that does not decode into the
  // expected form. Empty content is a valid file with no auths.
  EXPECT_FALSE(docker::ParseConfigFile("c.json", "{not json"));
  EXPECT_FALSE(docker::ParseConfigFile("c.json", R"({"auths":{"x":{"auth":"bm9jb2xvbg=="}}})"));
  auto empty = docker::ParseConfigFile("c.json", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->AuthConfigs.empty());
}

TEST(DockerConfigFileTest, RegistryAuthHeaderIsUrlSafeJson) {
  // EncodeAuthConfig writes the credentials as JSON with the keys in alphabetical order and
  // encodes them with the URL-safe base64 alphabet. As a result, neither "+" nor "/" appears in
  // the output.
  std::string encoded = docker::EncodeAuthConfig({.Username = "u", .Password = "p?>>"});
  EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(docker::Base64Decode(encoded), R"({"password":"p?>>","username":"u"})");
  EXPECT_EQ(docker::Base64Encode("ab"), "YWI=");
  // Base64Decode accepts unpadded input ("YWI" gives "ab") and fails on a character outside the
  // alphabet.
  EXPECT_EQ(docker::Base64Decode("YWI"), "ab");
  EXPECT_FALSE(docker::Base64Decode("a$=="));
}

TEST(DockerStdCopyTest, DemultiplexesFrames) {
  // A frame is an 8-byte header followed by the payload. Byte 0 holds the stream id and bytes 4 to
  // 7 hold the payload length as a big-endian 32-bit number. StdCopy sends stream 1 to out and
  // stream 2 to err.
  auto frame = [](char stream, const std::string& payload) {
    std::string h(8, '\0');
    h[0] = stream;
    // For the 100000-byte payload, n is 0x000186A0, which gives h[5]=0x01, h[6]=0x86 and
    // h[7]=0xA0.
    uint32_t n = static_cast<uint32_t>(payload.size());
    h[4] = static_cast<char>(n >> 24);
    h[5] = static_cast<char>(n >> 16);
    h[6] = static_cast<char>(n >> 8);
    h[7] = static_cast<char>(n);
    return h + payload;
  };
  StringOutput out, err;
  auto src = NewStringReadCloser(frame(1, "hello ") + frame(2, "oops\n") + frame(1, "world\n") +
                                 frame(1, std::string(100000, 'x')));
  EXPECT_FALSE(docker::StdCopy(src.get(), &out, &err));
  // Frames for the same stream are joined in order, and the 100000-byte payload arrives whole.
  EXPECT_EQ(out.Contents(), "hello world\n" + std::string(100000, 'x'));
  EXPECT_EQ(err.Contents(), "oops\n");

  // Stream 3 carries a message from the daemon, and its payload becomes the returned error.
  auto sys = NewStringReadCloser(frame(3, "bad things"));
  EXPECT_EQ(docker::StdCopy(sys.get(), &out, &err).message(),
            "error from daemon in stream: bad things");
  // Nine bytes are a full header plus one of the three payload bytes, and the cut payload is an
  // error. A plain HTTP status line read as a header also fails.
  auto truncated = NewStringReadCloser(frame(1, "abc").substr(0, 9));
  EXPECT_TRUE(docker::StdCopy(truncated.get(), &out, &err));
  auto garbage = NewStringReadCloser("HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(docker::StdCopy(garbage.get(), &out, &err));
}

TEST(DockerSshTest, ParsesHostsAndBuildsTheDialCommand) {
  auto spec = docker::ParseSshURL("ssh://deploy@build.example.com:2222/run/docker.sock");
  ASSERT_TRUE(spec);
  EXPECT_THAT(docker::SshDialCommand(*spec, "ssh"),
              ElementsAre("ssh", "-o", "ConnectTimeout=30", "-T", "-l", "deploy", "-p", "2222",
                          "--", "build.example.com", "docker", "--host=unix:///run/docker.sock",
                          "system", "dial-stdio"));
  auto plain = docker::ParseSshURL("ssh://host");
  ASSERT_TRUE(plain);
  EXPECT_THAT(docker::SshDialCommand(*plain, "ssh"),
              ElementsAre("ssh", "-o", "ConnectTimeout=30", "-T", "--", "host", "docker", "system",
                          "dial-stdio"));
  // These are refused: a password in the URL, a non-numeric port and an empty host.
  EXPECT_FALSE(docker::ParseSshURL("ssh://user:pw@host"));
  EXPECT_FALSE(docker::ParseSshURL("ssh://host:22x"));
  EXPECT_FALSE(docker::ParseSshURL("ssh://"));
}

TEST(DockerClientTest, RefusesUnknownHosts) {
  // Each host is refused: an unsupported scheme, a unix scheme with no path, a string with no
  // scheme, and tcp with no address.
  for (const char* host : {"ftp://x", "unix://", "nonsense", "tcp://"}) {
    auto cli = docker::Client::New({.host = host});
    EXPECT_FALSE(cli) << host;
  }
  auto tcp = docker::Client::New({.host = "tcp://10.1.2.3"});
  ASSERT_TRUE(tcp);
  // A tcp host without a port gets port 2375 over plain http. With cert_path set the scheme
  // becomes https, cert_file is cert.pem under that path, and tls_verify false sets
  // insecure_skip_verify.
  EXPECT_EQ((*tcp)->endpoint().base_url, "http://10.1.2.3:2375");
  auto tls =
      docker::Client::New({.host = "tcp://h:1234", .cert_path = "/certs", .tls_verify = false});
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)->endpoint().base_url, "https://h:1234");
  EXPECT_EQ((*tls)->endpoint().cert_file, "/certs/cert.pem");
  EXPECT_TRUE((*tls)->endpoint().insecure_skip_verify);
  // Versions are compared number by number, so "1.9" is below "1.41", and a trailing ".0" does not
  // change the result.
  EXPECT_LT(docker::CompareAPIVersions("1.9", "1.41"), 0);
  EXPECT_EQ(docker::CompareAPIVersions("1.41", "1.41.0"), 0);
}

TEST(DockerContainerUnitTest, DryRunAndMissingContainer) {
  // containerReference wraps a NewContainerInput. In dry-run mode Exec, Create and Remove return
  // success without reaching an engine, but GetContainerArchive has no dry-run form and fails.
  auto input = std::make_shared<NewContainerInput>();
  input->Name = "never-created";
  containerReference env(input);
  auto dry = common::WithDryrun(base::Background(), true);
  auto archive = env.GetContainerArchive(dry, "/x");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(), "DRYRUN is not supported in GetContainerArchive");
  // Dry run touches no engine at all.
  EXPECT_FALSE(env.Exec({"true"}, {}, "", "")(dry));
  EXPECT_FALSE(env.Create({}, {})(dry));
  EXPECT_FALSE(env.Remove()(dry));

  // Outside dry run, copying into a container that was never created fails with a message naming
  // the container and the target path.
  auto tar = NewStringReadCloser("");
  EXPECT_EQ(env.CopyTarStream(base::Background(), "/dst", tar.get()).message(),
            "container \"never-created\" does not exist; cannot copy to /dst");
  // ReplaceLogWriter returns the previous writers as a pair. None were set before, so first is
  // null, and the new writer is stored in the input's Stdout.
  auto prev = env.ReplaceLogWriter(std::make_shared<StringOutput>(), nullptr);
  EXPECT_EQ(prev.first, nullptr);
  EXPECT_NE(input->Stdout, nullptr);
}

}  // namespace
}  // namespace jix::container
