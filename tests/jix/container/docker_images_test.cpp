// Images against the real engine: builds with a .dockerignore, the local-image check, image
// removal, and pulls with credentials from the Docker client configuration. The registry is a
// fake on 127.0.0.1, which the engine treats as an insecure registry and talks plain HTTP to.
#include "jix/container/docker_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "base/http_server.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_test_util.h"
#include "jix/container/docker_util.h"

namespace jix::container {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testing;

// Registered at static initialisation, so gtest runs this environment's set-up and tear-down once
// around all the tests of this binary.
[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

class DockerImagesTest : public ::testing::Test {
 protected:
  // Every test first calls RequireDocker, so the engine is checked before any build, pull or
  // container work.
  void SetUp() override { RequireDocker(); }
};

// Runs `cmd` in a throw-away container of `image` and returns its output.
std::string RunIn(const std::string& image, std::vector<std::string> cmd) {
  // The container's own command is a long sleep so that it is still running when the command is
  // executed in it; stdout and stderr share one capture, so the returned text holds both streams.
  auto input = std::make_shared<NewContainerInput>();
  input->Image = image;
  input->Name = TestName("run");
  input->Cmd = {"sleep", "600"};
  auto out = std::make_shared<CapturedOutput>();
  input->Stdout = out;
  input->Stderr = out;
  auto env = NewContainer(input);
  // Create, start and exec are chained in one pipeline executor; removal below follows whatever
  // the pipeline returned, and the output is returned even on failure.
  base::Error err = common::NewPipelineExecutor(
      env->Create({}, {}), env->Start(false), env->Exec(std::move(cmd), {}, "", ""))(TestContext());
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(env->Remove()(TestContext()));
  return out->Contents();
}

TEST_F(DockerImagesTest, BuildHonoursDockerignoreAndPlatformChecks) {
  TempDir ctx_dir;
  // Copying the whole build context to /ctx makes the image show exactly which files the
  // .dockerignore let through.
  WriteFile(ctx_dir / "Dockerfile",
            base::Sprintf("FROM %s\nCOPY . /ctx\n", tarvo::test::kBusyboxImage));
  // A comment line, then secret.txt and the logs directory left out, logs/keep.log brought back by
  // the negation, and the Dockerfile itself left out; .dockerignore is not listed, so it stays in
  // the context.
  WriteFile(ctx_dir / ".dockerignore",
            "# not wanted\nsecret.txt\nlogs\n!logs/keep.log\nDockerfile\n");
  WriteFile(ctx_dir / "keep.txt", "k");
  WriteFile(ctx_dir / "secret.txt", "s");
  WriteFile(ctx_dir / "logs/a.log", "a");
  WriteFile(ctx_dir / "logs/keep.log", "kl");
  WriteFile(ctx_dir / "src/deep/file.c", "c");
  std::string tag = TestName("action") + ":latest";
  LogCapture log;
  base::Error err = NewDockerBuildExecutor(
      {.ContextDir = ctx_dir.path(), .Dockerfile = "Dockerfile", .ImageTag = tag})(log.ctx());
  ASSERT_FALSE(err) << err.message() << "\n" << log.Contents();
  // The log must carry the equivalent command line with this tag and context directory.
  EXPECT_THAT(log.Contents(), HasSubstr("docker build -t " + tag + " " + ctx_dir.path()));
  EXPECT_THAT(log.Contents(), HasSubstr("Successfully tagged"));

  // The engine dropped the Dockerfile itself, as the patterns ask.
  EXPECT_EQ(RunIn(tag, {"sh", "-c", "cd /ctx && find . -type f | sort"}),
            "./.dockerignore\n./keep.txt\n./logs/keep.log\n./src/deep/file.c\n");

  // The built image's own OS and architecture form the platform that must match; other is
  // whichever of linux/amd64 and linux/arm64 the image is not.
  auto base = TestClient()->ImageInspectWithRaw(TestContext(), tag);
  ASSERT_TRUE(base);
  std::string platform = base->Os + "/" + base->Architecture;
  std::string other = base->Architecture == "arm64" ? "linux/amd64" : "linux/arm64";
  // Empty and "any" platforms match, the exact os/arch matches, another architecture or an extra
  // variant segment does not, and an image that was never built gives false rather than an error.
  struct {
    std::string image, platform;
    bool exists;
  } cases[] = {
      {tag, "", true},
      {tag, "any", true},
      {tag, platform, true},
      {tag, other, false},
      {tag, platform + "/v2", false},
      {TestName("absent") + ":1", "", false},
  };
  for (const auto& c : cases) {
    auto exists = ImageExistsLocally(TestContext(), c.image, c.platform);
    // Absence is reported as a false value; an error here means the check itself failed.
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_EQ(*exists, c.exists) << c.image << " " << c.platform;
  }

  // The first removal deletes the image and yields true; the second finds nothing, yet still
  // succeeds, with false.
  auto removed = RemoveImage(TestContext(), tag, true, true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  removed = RemoveImage(TestContext(), tag, true, true);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST_F(DockerImagesTest, BuildFailureIsReported) {
  TempDir ctx_dir;
  WriteFile(ctx_dir / "Dockerfile",
            base::Sprintf("FROM %s\nRUN exit 9\n", tarvo::test::kBusyboxImage));
  LogCapture log;
  base::Error err = NewDockerBuildExecutor({.ContextDir = ctx_dir.path(),
                                            .Dockerfile = "Dockerfile",
                                            .ImageTag = TestName("broken") + ":1"})(log.ctx());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("returned a non-zero code: 9"));
  // The failed step's container is gone too.
  auto left = TestClient()->ContainerList(
      TestContext(), {.All = true, .filters = {{"ancestor", {tarvo::test::kBusyboxImage}}}});
  ASSERT_TRUE(left);
  // find returning something other than 0 means the status does not begin with "Exited (9)", so a
  // container left from the failed RUN step fails the check.
  for (const auto& c : *left) EXPECT_NE(c.Status.find("Exited (9)"), 0u) << c.Id;
  // Builds in dry run do nothing.
  EXPECT_FALSE(NewDockerBuildExecutor({.ContextDir = "/nonexistent", .ImageTag = "x"})(
      common::WithDryrun(TestContext(), true)));
}

// A registry stand-in that asks for basic authentication and records what it was sent.
class FakeRegistry {
 public:
  // The handler captures this, so the server must not outlive the registry; the destructor closes
  // it before the members go away.
  explicit FakeRegistry(std::string accepted_auth) : accepted_(std::move(accepted_auth)) {
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ServerRequest& req, base::http::ServerResponse& res) {
          Handle(req, res);
        });
    base::Error err = server_->Start();
    EXPECT_FALSE(err) << err.message();
  }
  ~FakeRegistry() { server_->Close(); }
  // The port is the one the server took at start; image references prefixed with this host make
  // the engine pull from here.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  struct Seen {
    std::string path, auth;
  };
  // A copy taken under the lock, so callers can iterate while requests still arrive from the
  // server.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> auths() const {
    std::vector<std::string> out;
    for (const auto& s : requests()) out.push_back(s.auth);
    return out;
  }

 private:
  // Every request is recorded before it is answered, rejected ones included, so tests see both
  // credentialed and credential-free attempts. A missing or different Authorization gets 401 with
  // a Basic challenge; with the accepted header, /v2/ succeeds and every other path gets 404
  // MANIFEST_UNKNOWN, so even a correctly authenticated pull ends in "manifest unknown".
  void Handle(base::http::ServerRequest& req, base::http::ServerResponse& res) {
    std::string auth = req.headers.Get("Authorization");
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, auth});
    }
    // Set on every answer, the 401 and 404 ones too.
    res.headers.Set("Docker-Distribution-API-Version", "registry/2.0");
    if (auth.empty() || auth != accepted_) {
      res.headers.Set("WWW-Authenticate", "Basic realm=\"tarvo-test\"");
      res.SetBody(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                  "application/json");
      res.status = 401;
      return;
    }
    if (req.path == "/v2/") {
      res.SetBody("{}", "application/json");
      return;
    }
    res.SetBody(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
                "application/json");
    res.status = 404;
  }

  // The whole header value, compared exactly, e.g. the string Basic("u", "p") returns.
  std::string accepted_;
  std::unique_ptr<base::http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A Docker client configuration with a credential helper on PATH, for one test.
class HelperConfig {
 public:
  HelperConfig(const std::string& registry, const std::string& user, const std::string& secret) {
    // The configuration maps only this registry host to the helper "tarvotest", which the client
    // runs as docker-credential-tarvotest from PATH. The script answers only "get", writes the
    // server it was asked about into "asked" beside itself, and prints JSON with the given user
    // and secret.
    WriteFile(dir_ / "config.json", "{\"credHelpers\":{\"" + registry + "\":\"tarvotest\"}}");
    WriteFile(dir_ / "docker-credential-tarvotest",
              "#!/bin/sh\n"
              "[ \"$1\" = get ] || exit 1\n"
              "read -r server\n"
              "echo \"$server\" > \"$(dirname \"$0\")/asked\"\n"
              "printf '{\"ServerURL\":\"%s\",\"Username\":\"" +
                  user + "\",\"Secret\":\"" + secret + "\"}\\n' \"$server\"\n",
              0755);
    // Save keeps each variable's earlier value before overwriting it; the helper's directory goes
    // in front of PATH, with a default appended when PATH was unset.
    Save("DOCKER_CONFIG", dir_.path());
    const char* path = std::getenv("PATH");
    Save("PATH", dir_.path() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  ~HelperConfig() {
    // A variable that had a value gets it back; one that was absent is unset again.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::string asked() const { return ReadFile(dir_ / "asked"); }

 private:
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string Basic(const std::string& user, const std::string& password) {
  // The full header value: the user and password joined by a colon, then Base64-encoded after
  // "Basic ".
  return "Basic " + docker::Base64Encode(user + ":" + password);
}

TEST_F(DockerImagesTest, PullOfALocalImageAsksNoRegistry) {
  FakeRegistry registry(Basic("u", "p"));
  std::string image = registry.host() + "/" + TestName("local") + ":1";
  auto cli = TestClient();
  // Tagging busybox under the registry's host makes the image local, so the pull below must not
  // send the registry any request.
  ASSERT_FALSE(cli->ImageTag(TestContext(), tarvo::test::kBusyboxImage, image));
  LogCapture log;
  base::Error err = NewDockerPullExecutor({.Image = image})(log.ctx());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(registry.requests().empty());
  EXPECT_THAT(log.Contents(), HasSubstr("Image exists? true"));
  // Forced, the same pull goes to the registry.
  err = NewDockerPullExecutor(
      {.Image = image, .ForcePull = true, .Username = "u", .Password = "p"})(log.ctx());
  // Forced, the pull reaches the registry, which has no manifest, so an error is expected; what is
  // checked is that the given username and password were sent.
  EXPECT_TRUE(err);
  EXPECT_FALSE(registry.requests().empty());
  EXPECT_THAT(registry.auths(), Contains(Basic("u", "p")));
  (void)cli->ImageRemove(TestContext(), image, {});
}

TEST_F(DockerImagesTest, PullUsesTheCredentialHelperOfTheRegistry) {
  FakeRegistry registry(Basic("helper-user", "helper-secret"));
  HelperConfig config(registry.host(), "helper-user", "helper-secret");
  std::string image = registry.host() + "/" + TestName("remote") + ":1";
  // Loading the configuration runs the helper, which records the host it was asked for; echo adds
  // the newline.
  auto auth = LoadDockerAuthConfig(TestContext(), image);
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(auth->Username, "helper-user");
  EXPECT_EQ(config.asked(), registry.host() + "\n");

  LogCapture log;
  // No username or password are given, so the credentials sent can only come from the helper
  // configuration.
  base::Error err = NewDockerPullExecutor({.Image = image, .ForcePull = true})(log.ctx());
  // The registry has no such image; what matters is how the engine asked for it.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("manifest unknown"));
  EXPECT_THAT(log.Contents(), HasSubstr("using DockerAuthConfig authentication for docker pull"));
  EXPECT_THAT(registry.auths(), Contains(Basic("helper-user", "helper-secret")));
}

TEST_F(DockerImagesTest, UnauthorizedPullIsRetriedWithoutCredentials) {
  FakeRegistry registry(Basic("right", "creds"));
  // The helper hands out credentials the registry rejects, so the first attempt fails with 401 and
  // the runner tries again without them.
  HelperConfig config(registry.host(), "stale", "creds");
  std::string image = registry.host() + "/" + TestName("stale") + ":1";
  LogCapture log;
  base::Error err = NewDockerPullExecutor({.Image = image, .ForcePull = true})(log.ctx());
  ASSERT_TRUE(err);
  EXPECT_THAT(log.Contents(), HasSubstr("failed with credentials"));
  auto auths = registry.auths();
  EXPECT_THAT(auths, Contains(Basic("stale", "creds")));
  // The second attempt went out without the stored credentials.
  ASSERT_FALSE(auths.empty());
  // The last request the registry saw was the retry, and it must not carry the rejected
  // credentials; rejected again, it ends in the "no basic auth credentials" error.
  EXPECT_NE(auths.back(), Basic("stale", "creds"));
  EXPECT_THAT(err.message(), HasSubstr("no basic auth credentials"));
}

}  // namespace
}  // namespace jix::container
