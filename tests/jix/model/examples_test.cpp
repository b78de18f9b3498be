// Reads the sample repositories and a set of realistic workflows end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "jix/model/action.h"
#include "jix/model/model_test_util.h"
#include "jix/model/workflow.h"

namespace jix::model {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const fs::path kTestdata = fs::path(TARVO_SOURCE_DIR) / "tests/jix/model/testdata";

Workflow ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  auto w = ReadWorkflow(in, path.filename().string());
  EXPECT_TRUE(w.has_value()) << path << ": " << (w ? "" : w.error().message());
  if (!w) return {};
  w->File = path.filename().string();
  if (w->Name.empty()) w->Name = w->File;
  EXPECT_TRUE(validateJobName(*w).ok()) << path;
  return std::move(*w);
}

// The job, or a failed test and an empty job.
Job* MustJob(Workflow& w, std::string_view id) {
  static Job empty;
  Job* job = w.GetJob(id);
  if (job == nullptr) {
    ADD_FAILURE() << "no job " << id;
    empty = Job{};
    return &empty;
  }
  return job;
}

Workflow Testdata(std::string_view name) { return ReadFile(kTestdata / "workflows" / name); }

TEST(ExamplesTest, EveryExampleWorkflowReads) {
  int count = 0;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(TARVO_SOURCE_DIR) / "examples")) {
    std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".yml" && ext != ".yaml")) continue;
    if (entry.path().parent_path().filename() != "workflows") continue;
    Workflow w = ReadFile(entry.path());
    EXPECT_FALSE(w.On().empty()) << entry.path();
    for (const std::string& id : w.GetJobIDs()) {
      Job* job = w.GetJob(id);
      ASSERT_NE(job, nullptr);
      auto [type, err] = job->Type();
      EXPECT_TRUE(err.ok()) << entry.path() << " " << id;
      EXPECT_TRUE(job->GetMatrixes().has_value()) << entry.path() << " " << id;
      for (const Step& step : job->Steps) EXPECT_NE(step.Type(), StepTypeInvalid);
    }
    ++count;
  }
  EXPECT_GE(count, 1);
}

TEST(ExamplesTest, Hello) {
  Workflow w = ReadFile(fs::path(TARVO_SOURCE_DIR) / "examples/hello/.github/workflows/hello.yml");
  EXPECT_THAT(w.On(), ElementsAre("push"));
  EXPECT_EQ(w.Env.at("GREETER"), "tarvo-runner");
  ASSERT_THAT(w.GetJobIDs(), UnorderedElementsAre("greet", "reply"));
  Job* greet = MustJob(w, "greet");
  EXPECT_THAT(greet->RunsOn(), ElementsAre("ubuntu-latest"));
  EXPECT_TRUE(greet->Needs().empty());
  EXPECT_EQ(greet->Outputs.at("greeting"), "${{ steps.say.outputs.greeting }}");
  ASSERT_EQ(greet->Steps.size(), 2u);
  EXPECT_EQ(greet->Steps[0].ID, "say");
  EXPECT_EQ(greet->Steps[0].Type(), StepTypeRun);
  EXPECT_EQ(greet->Steps[0].Environment()->at("WHO"), "world");
  EXPECT_THAT(greet->Steps[0].Run, ::testing::HasSubstr(">> \"$GITHUB_OUTPUT\""));
  Job* reply = MustJob(w, "reply");
  EXPECT_THAT(reply->Needs(), ElementsAre("greet"));
  EXPECT_EQ(reply->Steps[0].Environment()->at("GREETING"), "${{ needs.greet.outputs.greeting }}");
  auto combos = reply->GetMatrixes();
  ASSERT_TRUE(combos.has_value());
  EXPECT_EQ(combos->size(), 2u);
}

TEST(ExamplesTest, MatrixWorkflow) {
  Workflow w = Testdata("matrix.yml");
  EXPECT_THAT(w.On(), UnorderedElementsAre("push", "pull_request"));
  EXPECT_EQ(w.OnEvent("push")->at("branches"), nlohmann::json::parse(R"(["main","release/**"])"));
  Job* test = MustJob(w, "test");
  EXPECT_EQ(test->TimeoutMinutes, "30");
  auto combos = test->GetMatrixes();
  ASSERT_TRUE(combos.has_value()) << combos.error().message();
  EXPECT_FALSE(test->Strategy->FailFast);
  EXPECT_EQ(test->Strategy->MaxParallel, 3);
  std::vector<std::string> texts;
  for (const auto& c : *combos) texts.push_back(nlohmann::json(c).dump());
  EXPECT_THAT(texts, UnorderedElementsAre(R"({"node":18,"os":"ubuntu-22.04"})",
                                          R"({"node":20,"os":"ubuntu-22.04"})",
                                          R"({"coverage":true,"node":18,"os":"ubuntu-24.04"})",
                                          R"({"coverage":true,"node":20,"os":"ubuntu-24.04"})",
                                          R"({"coverage":true,"node":22,"os":"ubuntu-24.04"})",
                                          R"({"experimental":true,"node":20,"os":"debian-12"})"));
  EXPECT_EQ(test->Steps[1].If.value, "${{ matrix.coverage }}");
}

TEST(ExamplesTest, ServicesWorkflow) {
  Workflow w = Testdata("services.yml");
  EXPECT_THAT(w.On(), ElementsAre("push", "workflow_dispatch"));
  EXPECT_TRUE(w.WorkflowDispatchConfig().has_value());
  Job* job = MustJob(w, "integration");
  ASSERT_EQ(job->Services.size(), 2u);
  const ContainerSpec& pg = job->Services.at("postgres");
  EXPECT_EQ(pg.Image, "postgres:16");
  EXPECT_EQ(pg.Env.at("POSTGRES_DB"), "app");
  EXPECT_THAT(pg.Ports, ElementsAre("5432:5432"));
  EXPECT_EQ(pg.Options,
            "--health-cmd \"pg_isready -U postgres\" --health-interval 10s --health-retries 5");
  const ContainerSpec& cache = job->Services.at("cache");
  EXPECT_EQ(cache.Credentials.at("username"), "${{ secrets.REGISTRY_USER }}");
  EXPECT_THAT(cache.Volumes, ElementsAre("redis-data:/data"));
  EXPECT_THAT(cache.Cmd, ElementsAre("redis-server", "--save", "60", "1"));
  EXPECT_EQ(job->Environment()->at("DATABASE_URL"),
            "postgres://postgres:example@postgres:5432/app");
  EXPECT_EQ(job->Steps[0].ShellCommand(), "sh -e {0}");
  EXPECT_EQ(job->Steps[1].WorkingDirectory, "backend");
  EXPECT_EQ(job->Steps[1].TimeoutMinutes, "10");
  EXPECT_FALSE(job->Container().has_value());
}

TEST(ExamplesTest, ContainerWorkflow) {
  Workflow w = Testdata("container.yml");
  EXPECT_THAT(w.On(), UnorderedElementsAre("workflow_dispatch", "schedule"));
  EXPECT_THAT(w.OnSchedule(), ElementsAre("30 5 * * 1-5", "0 0 1 * *"));
  auto dispatch = w.WorkflowDispatchConfig();
  ASSERT_TRUE(dispatch.has_value());
  EXPECT_THAT(dispatch->Inputs.at("level").Options, ElementsAre("info", "warning", "debug"));
  EXPECT_EQ(dispatch->Inputs.at("dry-run").Default, "false");
  EXPECT_EQ(w.RawPermissions.kind, base::yaml::Kind::kMapping);
  ASSERT_TRUE(w.RawConcurrency.has_value());
  EXPECT_EQ(w.RawConcurrency->Group, "deploy-${{ github.ref }}");
  EXPECT_EQ(w.RawConcurrency->CancelInProgress, "true");
  EXPECT_EQ(w.Defaults.Run.Shell, "bash");
  EXPECT_EQ(w.Defaults.Run.WorkingDirectory, "src");
  EXPECT_EQ(w.Env.at("RETRIES"), "3");

  Job* build = MustJob(w, "build");
  EXPECT_THAT(build->RunsOn(), ElementsAre("self-hosted", "linux"));
  auto container = build->Container();
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(container->Image, "node:20-bookworm");
  EXPECT_EQ(container->Env.at("NODE_ENV"), "test");
  EXPECT_EQ(container->Options, "--cpus 2 --user 1000");
  EXPECT_EQ(build->Defaults.Run.Shell, "sh");
  ASSERT_EQ(build->Steps.size(), 3u);
  EXPECT_EQ(build->Steps[0].Type(), StepTypeUsesActionLocal);
  EXPECT_EQ(build->Steps[0].GetEnv().at("INPUT_CACHE"), "true");
  EXPECT_EQ(build->Steps[1].Type(), StepTypeUsesDockerURL);
  EXPECT_EQ(build->Steps[2].RawContinueOnError, "true");
}

TEST(ExamplesTest, ReusableWorkflows) {
  Workflow w = Testdata("reusable-call.yml");
  Job* checks = MustJob(w, "checks");
  EXPECT_EQ(checks->Type().first, JobTypeReusableWorkflowLocal);
  EXPECT_TRUE(checks->InheritSecrets());
  EXPECT_FALSE(checks->Secrets().has_value());
  EXPECT_EQ(checks->With.at("go-version").value, "1.22");
  EXPECT_EQ(checks->With.at("race").tag, "!!bool");
  EXPECT_EQ(checks->With.at("packages").children.size(), 2u);
  EXPECT_TRUE(checks->RunsOn().empty());

  Job* publish = MustJob(w, "publish");
  EXPECT_EQ(publish->Type().first, JobTypeReusableWorkflowRemote);
  EXPECT_FALSE(publish->InheritSecrets());
  EXPECT_EQ(publish->Secrets(),
            (std::map<std::string, std::string>{{"token", "${{ secrets.PUBLISH_TOKEN }}"}}));
  EXPECT_THAT(publish->Needs(), ElementsAre("checks"));

  Job* notify = MustJob(w, "notify");
  EXPECT_THAT(notify->Needs(), ElementsAre("checks", "publish"));
  EXPECT_THAT(notify->RunsOn(), ElementsAre("linux", "x64", "small-runners"));
  EXPECT_EQ(notify->If.value, "always()");

  Workflow called = Testdata("checks.yml");
  EXPECT_THAT(called.On(), ElementsAre("workflow_call"));
  WorkflowCall call = called.WorkflowCallConfig();
  EXPECT_TRUE(call.Inputs.at("go-version").Required);
  EXPECT_EQ(call.Inputs.at("race").Default, "false");
  EXPECT_EQ(call.Outputs.at("ok").Value, "${{ jobs.vet.outputs.ok }}");
  EXPECT_FALSE(called.WorkflowDispatchConfig().has_value());
}

TEST(ExamplesTest, CompositeActionUsage) {
  Workflow w = Testdata("composite.yml");
  Job* lint = MustJob(w, "lint");
  const Step& setup = lint->Steps[0];
  EXPECT_EQ(setup.Type(), StepTypeUsesActionLocal);
  EXPECT_EQ(setup.GetEnv(), (std::map<std::string, std::string>{{"INPUT_NODE-VERSION", "20"},
                                                                {"INPUT_TOOL-VERSION", "2.1"}}));

  std::ifstream in(kTestdata / "actions/setup-tool/action.yml");
  auto action = ReadAction(in, "action.yml");
  ASSERT_TRUE(action.has_value()) << action.error().message();
  EXPECT_TRUE(action->Runs.Using.IsComposite());
  EXPECT_EQ(action->Inputs.at("node-version").Default, "20");
  EXPECT_TRUE(action->Inputs.at("tool-version").Required);
  EXPECT_EQ(action->Outputs.at("home").Value, "${{ steps.install.outputs.home }}");
  ASSERT_EQ(action->Runs.Steps.size(), 2u);
  EXPECT_EQ(action->Runs.Steps[0].Shell, "bash");
  EXPECT_EQ(action->Runs.Steps[1].If.value, "runner.os == 'Linux'");
  EXPECT_EQ(action->Runs.Steps[1].With.at("key"), "tool-${{ inputs.tool-version }}");
  EXPECT_EQ(action->Branding.Icon, "tool");
  EXPECT_EQ(action->Runs.PreIf, "always()");
}

TEST(ExamplesTest, SharedSettingsThroughAnchors) {
  Workflow w = Testdata("anchors.yml");
  Job* unit = MustJob(w, "unit");
  EXPECT_THAT(unit->RunsOn(), ElementsAre("ubuntu-latest"));
  EXPECT_EQ(unit->TimeoutMinutes, "15");
  EXPECT_EQ(unit->Environment(),
            (std::map<std::string, std::string>{{"LANG", "C.UTF-8"}, {"TZ", "UTC"}}));
  Job* e2e = MustJob(w, "e2e");
  EXPECT_EQ(e2e->TimeoutMinutes, "45");
  EXPECT_EQ(e2e->Environment(),
            (std::map<std::string, std::string>{{"LANG", "C.UTF-8"}, {"TZ", "Europe/Helsinki"}}));
  EXPECT_EQ(e2e->Steps[0].Run, "make e2e");
}

}  // namespace
}  // namespace jix::model
