// The job container, its services and the host environment on the real Docker Engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_test_util.h"
#include "jix/model/workflow.h"
#include "jix/runner/run_context.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using container::testing::CapturedOutput;
using container::testing::RequireDocker;
using container::testing::TestClient;
using container::testing::TestPrefix;
using tarvo::testing::TempDir;

::testing::Environment* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new container::testing::NoLeftoversEnvironment());

// Collects the job log.
struct JobLog {
  // Collects every message at trace level in memory, so tests can search the text for messages
  // such as the wait for a healthy service.
  std::shared_ptr<base::log::StringWriter> out = std::make_shared<base::log::StringWriter>();
  base::Context ctx;
  JobLog() {
    auto logger = base::log::Logger::New();
    logger->SetOutput(out);
    logger->SetLevel(base::log::Level::kTrace);
    // Executors run with ctx write through this logger, so the log of a whole start or stop ends
    // up in out.
    ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
  }
};

// A run context for the job named job of a workflow given as YAML, with its repository and action
// cache under a fresh temporary directory.
struct Job {
  TempDir dir{"tarvo-jobctr"};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::unique_ptr<RunContext> rc;

  explicit Job(const std::string& yaml, bool archive_files = false) {
    // Leftovers() and the no-leftovers environment look for objects by this prefix, so every
    // container, network and volume the job makes must carry it.
    config->ContainerNamePrefix = TestPrefix();
    config->Workdir = dir / "repo";
    config->ActionCacheDir = dir / "cache";
    config->EventName = "push";
    config->ContainerDaemonSocket = "-";
    config->ArchiveJobFiles = archive_files;
    // runs-on: linux picks the Debian test image, and runs-on: host picks -self-hosted, which the
    // host test expects to run without a container.
    config->Platforms = {{"linux", tarvo::test::kDebianImage}, {"host", "-self-hosted"}};
    std::filesystem::create_directories(config->Workdir);
    auto wf = model::ReadWorkflow(yaml, "test.yml");
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    rc = std::make_unique<RunContext>();
    rc->Config = config;
    rc->Run = model::Run{std::make_shared<model::Workflow>(std::move(*wf)), "job"};
    rc->Name = rc->JobName = "job";
    rc->EventJSON = "{}";
    // The job-level evaluator is made only after Config, Run and the names are in place.
    rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
  }

  // Runs `script` with bash (or sh) in the job environment; returns what it printed.
  std::string Exec(const base::Context& ctx, const std::string& script, bool* ok = nullptr) {
    // The job container's log writers are swapped for a private buffer while the script runs, so
    // the returned text holds this script's output only; the earlier pair is put back afterwards
    // so later commands log where they did before.
    auto out = std::make_shared<CapturedOutput>();
    auto prev = rc->JobContainer->ReplaceLogWriter(out, out);
    // Only PATH is passed in the environment, so bash and the script's tools are looked up in the
    // usual system directories.
    base::Error err = rc->execJobContainer({"bash", "-c", script},
                                           {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, "", "")(ctx);
    rc->JobContainer->ReplaceLogWriter(prev.first, prev.second);
    if (ok) *ok = !err;
    // When the caller passes ok, a failing script is left for it to judge and this check holds;
    // without ok, a failure fails the test and prints what the script wrote.
    EXPECT_TRUE(ok || !err) << err.message() << "\n" << out->Contents();
    return out->Contents();
  }
};

// Names of the objects a job left, by kind.
std::vector<std::string> Leftovers() {
  // Starts from the engine's full lists, stopped containers included, and keeps the names that
  // begin with the test prefix; rfind at position 0 is a starts-with test.
  auto cli = TestClient();
  std::vector<std::string> left;
  auto ctx = base::Background();
  // A list that fails is skipped and counts as nothing left.
  if (auto list = cli->ContainerList(ctx, {.All = true})) {
    for (const auto& c : *list) {
      for (const auto& n : c.Names) {
        // The engine lists container names with a leading slash, so the prefix is matched after
        // one.
        if (n.rfind("/" + TestPrefix(), 0) == 0) left.push_back("container " + n);
      }
    }
  }
  if (auto list = cli->NetworkList(ctx, {})) {
    for (const auto& n : *list) {
      if (n.Name.rfind(TestPrefix(), 0) == 0) left.push_back("network " + n.Name);
    }
  }
  if (auto list = cli->VolumeList(ctx, {})) {
    for (const auto& v : *list) {
      if (v.Name.rfind(TestPrefix(), 0) == 0) left.push_back("volume " + v.Name);
    }
  }
  return left;
}

// Two busybox services: web serves a page with an interpolated greeting and turns healthy only
// once that page answers, and echo returns each line sent to port 7000. The job container must
// reach both by their service keys as host names.
TEST(DockerJobContainer, ServicesAreReachedByName) {
  RequireDocker();
  Job job(std::string(R"(
on: push
jobs:
  job:
    runs-on: linux
    services:
      web:
        image: )") +
          tarvo::test::kBusyboxImage + R"(
        env: {GREETING: "hello-${{ 'svc' }}"}
        cmd: [sh, -c, "sleep 1 && mkdir -p /www && echo $GREETING > /www/index.html && exec httpd -f -p 8080 -h /www"]
        ports: ["8080"]
        options: >-
          --label tarvo.test=web --health-interval 100ms --health-retries 100
          --health-cmd "wget -q -O- http://127.0.0.1:8080/index.html"
      echo:
        image: )" +
          tarvo::test::kBusyboxImage + R"(
        cmd: [nc, -ll, -p, "7000", -e, /bin/cat]
    steps: []
)");
  JobLog log;
  // Starting the job brings up both services and the job container, and has to wait for web's
  // health check to pass.
  base::Error err = job.rc->startContainer()(log.ctx);
  ASSERT_FALSE(err) << err.message() << "\n" << log.out->Contents();
  EXPECT_EQ(job.rc->ServiceContainers.size(), 2u);

  // Tried up to 100 times, 0.1 s apart, because web sleeps 1 s before httpd listens; bash's
  // /dev/tcp opens the connection by the name web.
  std::string web = job.Exec(log.ctx, R"(
for i in $(seq 100); do
  if exec 3<>/dev/tcp/web/8080; then
    printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3; cat <&3; exit 0
  fi
  sleep 0.1
done; exit 1)");
  // hello-svc shows the service env value was interpolated from hello-${{ 'svc' }} before the
  // container got it.
  EXPECT_NE(web.find("hello-svc"), std::string::npos) << web;
  std::string echo = job.Exec(log.ctx, R"(
for i in $(seq 100); do
  if exec 3<>/dev/tcp/echo/7000; then echo ping-echo >&3; read -t 5 line <&3; echo "$line"; exit 0; fi
  sleep 0.1
done; exit 1)");
  EXPECT_NE(echo.find("ping-echo"), std::string::npos) << echo;

  // Options and ports reached the service container.
  auto cli = TestClient();
  auto services = cli->ContainerList(base::Background(), {.All = true});
  ASSERT_TRUE(services.has_value());
  std::string web_id;
  // The label given in options is how the web container is found, which also shows the options
  // reached the engine.
  for (const auto& c : *services) {
    if (c.Labels.count("tarvo.test") && c.Labels.at("tarvo.test") == "web") web_id = c.Id;
  }
  ASSERT_FALSE(web_id.empty());
  // The job started only once the service with a health check was healthy.
  auto web_info = cli->ContainerInspect(base::Background(), web_id);
  ASSERT_TRUE(web_info.has_value());
  EXPECT_EQ(web_info->State.HealthStatus, "healthy");
  EXPECT_NE(log.out->Contents().find("to be healthy"), std::string::npos);

  // Stopping and then closing must remove the services, the job container and any network and
  // volumes the job made.
  EXPECT_FALSE(job.rc->stopContainer()(log.ctx));
  EXPECT_FALSE(job.rc->closeContainer()(log.ctx));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Each case makes startContainer fail at a different point; Leftovers is read before
// closeContainer, so the failed start itself has to clean up.
TEST(DockerJobContainer, FailedStartsLeaveNothing) {
  RequireDocker();
  struct Case {
    std::string name;
    std::string job_image;
    std::string service;  // YAML of one service, or empty
  } cases[] = {
      {"unknown service image", tarvo::test::kDebianImage,
       "      svc:\n        image: tarvo-test/no-such-image:1\n"},
      // The health check holds the start until the service has surely ended.
      {"service exits at once", tarvo::test::kDebianImage,
       std::string("      svc:\n        image: ") + tarvo::test::kBusyboxImage +
           "\n        cmd: [\"false\"]\n        options: --health-cmd true --health-interval 1s\n"},
      {"service unhealthy", tarvo::test::kDebianImage,
       std::string("      svc:\n        image: ") + tarvo::test::kBusyboxImage +
           "\n        cmd: [sleep, \"60\"]\n"
           "        options: --health-cmd false --health-interval 100ms --health-retries 1\n"},
      {"unknown job image", "tarvo-test/no-such-image:2", ""},
  };
  for (const Case& c : cases) {
    std::string yaml =
        "on: push\njobs:\n  job:\n    runs-on: linux\n    container: " + c.job_image + "\n";
    // A service block is added under services only when the case has one; its lines already carry
    // the indentation the job needs.
    if (!c.service.empty()) yaml += "    services:\n" + c.service;
    yaml += "    steps: []\n";
    Job job(yaml);
    JobLog log;
    base::Error err = job.rc->startContainer()(log.ctx);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    job.rc->closeContainer()(log.ctx);
  }
}

// An earlier run with ReuseContainers leaves its objects behind; a later run without it must
// replace them with new ones and leave nothing when done.
TEST(DockerJobContainer, WhatAnEarlierRunLeftIsReplaced) {
  RequireDocker();
  const std::string yaml = std::string(
                               "on: push\njobs:\n  job:\n    runs-on: linux\n    services:\n"
                               "      svc:\n        image: ") +
                           tarvo::test::kBusyboxImage +
                           "\n        cmd: [sleep, \"600\"]\n    steps: []\n";
  {
    // A run that keeps its container leaves it, its volumes and its network behind.
    Job earlier(yaml);
    earlier.config->ReuseContainers = true;
    JobLog log;
    ASSERT_FALSE(earlier.rc->startContainer()(log.ctx)) << log.out->Contents();
    // A mark in the job container's file area lets the second run prove it did not get this
    // container back.
    earlier.Exec(log.ctx, "echo earlier > /var/run/jix/mark");
    EXPECT_FALSE(earlier.rc->stopContainer()(log.ctx)) << log.out->Contents();
    earlier.rc->closeContainer()(log.ctx);
    // The four objects the reusing run leaves are counted by prefix alone.
    EXPECT_EQ(Leftovers().size(), 4u) << ::testing::PrintToString(Leftovers());
  }
  Job job(yaml);
  JobLog log;
  ASSERT_FALSE(job.rc->startContainer()(log.ctx)) << log.out->Contents();
  // A fresh container: nothing of the earlier run's files.
  EXPECT_EQ(job.Exec(log.ctx, "cat /var/run/jix/mark 2>/dev/null || echo fresh"), "fresh\n");
  EXPECT_FALSE(job.rc->stopContainer()(log.ctx)) << log.out->Contents();
  job.rc->closeContainer()(log.ctx);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // The job's containers left the network before their removal, so it went alongside them.
  EXPECT_EQ(log.out->Contents().find("stays on network"), std::string::npos) << log.out->Contents();
}

// Runs once reading the job files straight from the volume and once through archives copied into
// the container.
TEST(DockerJobContainer, JobFilesDirectAndThroughArchives) {
  RequireDocker();
  for (bool archive : {false, true}) {
    Job job("on: push\njobs:\n  job:\n    runs-on: linux\n    steps: []\n", archive);
    JobLog log;
    ASSERT_FALSE(job.rc->startContainer()(log.ctx)) << log.out->Contents();
    // The runner runs as root beside its engine here, so it reaches the volume directly
    // unless told to use archives.
    EXPECT_EQ(job.rc->LocalJixPath.empty(), archive);
    if (!archive) {
      EXPECT_TRUE(std::filesystem::exists(job.rc->LocalJixPath + "/workflow/event.json"));
      // The .local-probe file must not remain, neither on the local side nor in the container
      // listing below.
      EXPECT_FALSE(std::filesystem::exists(job.rc->LocalJixPath + "/workflow/.local-probe"));
    }
    std::string seen =
        job.Exec(log.ctx, "cat /var/run/jix/workflow/event.json; ls -a /var/run/jix/workflow");
    EXPECT_NE(seen.find("{}"), std::string::npos);
    EXPECT_EQ(seen.find(".local-probe"), std::string::npos);
    // The environment given to steps names the job container just as the run context does.
    EXPECT_EQ(job.rc->GetEnv()["JOB_CONTAINER_NAME"], job.rc->jobContainerName());
    EXPECT_FALSE(job.rc->stopContainer()(log.ctx));
    job.rc->closeContainer()(log.ctx);
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// No Docker is needed: runs-on: host maps to -self-hosted, so the job runs on this machine.
TEST(HostJob, RunsInAScratchDirectoryThatIsRemoved) {
  Job job("on: push\njobs:\n  job:\n    runs-on: host\n    steps: []\n");
  JobLog log;
  ASSERT_TRUE(job.rc->IsHostEnv(log.ctx));
  ASSERT_FALSE(job.rc->startContainer()(log.ctx)) << log.out->Contents();
  std::string scratch = job.rc->LocalJixPath;
  // The scratch directory lies under the action cache directory.
  ASSERT_TRUE(scratch.starts_with(job.config->ActionCacheDir + "/")) << scratch;
  std::string pwd = job.Exec(log.ctx, "pwd; cat \"$0\" 2>/dev/null; echo RUNNER_OS=$RUNNER_OS");
  EXPECT_TRUE(std::filesystem::exists(scratch + "/workflow/event.json"));
  EXPECT_FALSE(job.rc->GetEnv()["RUNNER_OS"].empty());
  EXPECT_FALSE(job.rc->GetEnv()["RUNNER_TEMP"].empty());
  // root is the scratch directory's parent, and stopContainer must remove it whole.
  std::string root = std::filesystem::path(scratch).parent_path().string();
  EXPECT_TRUE(std::filesystem::exists(root));
  EXPECT_FALSE(job.rc->stopContainer()(log.ctx));
  EXPECT_FALSE(std::filesystem::exists(root)) << "scratch directory left behind";
}

}  // namespace
}  // namespace jix::runner
