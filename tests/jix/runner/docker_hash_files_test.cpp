// hashFiles() against the real node of the Debian test image, over a small tree in a container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "jix/container/docker_container.h"
#include "jix/container/docker_test_util.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/run_context.h"

namespace jix::runner {
namespace {

using ::testing::HasSubstr;
using namespace container::testing;

[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

// The digest hashFiles gives for files with these contents, in this order, computed here on
// our own: the SHA-256 of each file's bytes fed into one outer SHA-256, in lower-case hex.
std::string ExpectedHash(const std::vector<std::string>& contents) {
  SHA256_CTX outer;
  SHA256_Init(&outer);
  for (const std::string& c : contents) {
    unsigned char inner[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(c.data()), c.size(), inner);
    SHA256_Update(&outer, inner, sizeof inner);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &outer);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

// A started container of `image` working in /work, used as a run context's job environment;
// removed by name at the end whatever the test did.
struct JobEnvironment {
  std::shared_ptr<container::NewContainerInput> input =
      std::make_shared<container::NewContainerInput>();
  std::shared_ptr<CapturedOutput> out = std::make_shared<CapturedOutput>();
  std::shared_ptr<CapturedOutput> err = std::make_shared<CapturedOutput>();
  RunContext rc;
  ExpressionEvaluatorPtr ee;

  JobEnvironment(std::string image, std::string name, bool pty = false) {
    input->Image = std::move(image);
    input->Name = std::move(name);
    input->WorkingDir = "/work";
    input->Cmd = {"sleep", "600"};
    input->Stdout = out;
    input->Stderr = err;
    input->AllocatePTY = pty;
    rc.JobContainer = container::NewContainer(input);
    rc.Env = {{"FROM_JOB", "1"}};
    ee = NewExpressionEvaluatorFor({}, {}, hashFilesBinding(&rc));
  }
  ~JobEnvironment() {
    (void)rc.JobContainer->Close()(TestContext());
    if (auto cli = TestClient()) {
      (void)cli->ContainerRemove(TestContext(), input->Name,
                                 {.RemoveVolumes = true, .Force = true});
    }
  }
  void Start() {
    ASSERT_FALSE(rc.JobContainer->Pull(false)(TestContext()));
    ASSERT_FALSE(rc.JobContainer->Create({}, {})(TestContext()));
    ASSERT_FALSE(rc.JobContainer->Start(false)(TestContext()));
    Sh("mkdir -p /var/run/jix /work");
  }
  void Sh(const std::string& script) {
    base::Error e = rc.JobContainer->Exec({"sh", "-c", script}, {}, "", "")(TestContext());
    ASSERT_FALSE(e) << script << ": " << e.message() << "\n" << err->Contents();
  }
  base::Result<std::string> HashFiles(const std::string& args) {
    auto v =
        ee->evaluate(TestContext(), "hashFiles(" + args + ")", exprparser::DefaultStatusCheckNone);
    if (!v) return base::Fail(v.error());
    EXPECT_EQ(v->kind(), exprparser::Kind::kString);
    return std::string(v->string_value());
  }
};

class DockerHashFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDocker(); }
};

// A tree with nested folders, a folder left out by a negated pattern, links inside and out of
// the workspace, and a folder and a file named like result lines, which the script names in
// its output as it skips them.
constexpr char kTree[] = R"(
set -e
mkdir -p /work/sub/deep /work/sub/skip /outside
printf alpha > /work/a.txt
printf beta > /work/sub/b.txt
printf gamma > /work/sub/deep/c.txt
printf delta > /work/sub/skip/d.txt
printf secret > /outside/secret.txt
printf other > /work/a.md
ln -s /outside/secret.txt /work/link.txt
ln -s sub/b.txt /work/inner-link.txt
ln -s /work/sub/deep /work/dirlink
mkdir -p /work/forge/__OUTPUT__ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff__OUTPUT__.txt
mkdir -p /work/forge/__OUTPUT__:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff__OUTPUT__.txt
ln -s /outside/secret.txt /work/forge/__OUTPUT__aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa__OUTPUT__.txt
)";

TEST_F(DockerHashFilesTest, HashesTheSelectedFilesInsideTheWorkspace) {
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "with a terminal" : "without a terminal");
    JobEnvironment job(tarvo::test::kDebianImage, TestName(pty ? "hash-pty" : "hash"), pty);
    job.Start();
    job.Sh(kTree);

    struct Case {
      std::string args;
      std::vector<std::string> contents;  // of the hashed files in ascending path order
    } cases[] = {
        // a.txt, inner-link.txt (to sub/b.txt), sub/b.txt, sub/deep/c.txt; link.txt leads out
        // of the workspace, sub/skip is negated, the forge folders are folders.
        {"'**/*.txt', '!sub/skip'", {"alpha", "beta", "beta", "gamma"}},
        // Following links adds dirlink/c.txt.
        {"'--follow-symbolic-links', '**/*.txt', '!sub/skip'",
         {"alpha", "gamma", "beta", "beta", "gamma"}},
        {"'--FOLLOW-SYMBOLIC-LINKS', 'dirlink/*'", {"gamma"}},
        {"'sub'", {"beta", "gamma", "delta"}},           // a folder brings what is below it
        {"'*.[mt][dx]*', '!a.txt'", {"other", "beta"}},  // a.md, inner-link.txt
        {"'**/*.txt\n!**/deep/**'", {"alpha", "beta", "beta", "delta"}},
        {"'nothing/*'", {}},
        {"'/outside/*.txt', 'link.txt'", {}},  // only files outside the workspace
    };
    for (const Case& c : cases) {
      auto got = job.HashFiles(c.args);
      ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error().message();
      EXPECT_EQ(*got, c.contents.empty() ? "" : ExpectedHash(c.contents)) << c.args;
    }
    // The environment's own streams are back in place afterwards.
    job.out->Clear();
    job.Sh("echo after");
    EXPECT_THAT(job.out->Contents(), HasSubstr("after"));
  }
}

TEST_F(DockerHashFilesTest, FailuresAreErrors) {
  {
    // busybox has no node: an error, never an empty hash.
    JobEnvironment job(tarvo::test::kBusyboxImage, TestName("nonode"));
    job.Start();
    auto got = job.HashFiles("'**'");
    ASSERT_FALSE(got.has_value()) << "gave '" << *got << "'";
    EXPECT_THAT(got.error().message(), HasSubstr("hashFiles: the hashing script failed"));
    // Interpolation that must not go on with an empty text reports it.
    auto text = job.ee->InterpolateChecked(TestContext(), "key-${{ hashFiles('**') }}");
    EXPECT_FALSE(text.has_value());
  }
  {
    // node that stops with an error (here: before the script runs) is an error of the call.
    JobEnvironment job(tarvo::test::kDebianImage, TestName("nodefails"));
    job.Start();
    job.Sh("printf x > /work/x.txt");
    job.rc.Env["NODE_OPTIONS"] = "--require /nonexistent/module.js";
    auto got = job.HashFiles("'*.txt'");
    ASSERT_FALSE(got.has_value()) << "gave '" << *got << "'";
    EXPECT_THAT(got.error().message(), HasSubstr("exit code 1"));
    EXPECT_THAT(got.error().message(), HasSubstr("/nonexistent/module.js"));
    job.rc.Env.erase("NODE_OPTIONS");
    got = job.HashFiles("'*.txt'");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, ExpectedHash({"x"}));
  }
}

}  // namespace
}  // namespace jix::runner
