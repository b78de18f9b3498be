// A job run for the step tests: a workflow, its run context with a started job environment
// (the runner's own machine for `runs-on: self-hosted`, or whatever the configuration maps the
// label to), a job logger that keeps every entry as JSON, and a small driver that runs the
// job's steps one after another as the job executor does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/model/workflow.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_factory.h"
#include "support/temp_dir.h"

namespace jix::runner::testing {

using tarvo::testing::TempDir;

// How the step framework reaches the per-job directory.
enum class FileAccess { kLocal, kArchive };

inline std::string AccessName(FileAccess access) {
  return access == FileAccess::kLocal ? "local" : "archive";
}

class StepJob {
 public:
  StepJob(const std::string& yaml, FileAccess access = FileAccess::kLocal,
          std::function<void(Config&)> configure = nullptr, std::string job_id = "j")
      : out_(std::make_shared<base::log::StringWriter>()) {
    std::filesystem::create_directories(root_ / "work");
    auto config = std::make_shared<Config>();
    config->Workdir = root_ / "work";
    config->ActionCacheDir = root_ / "cache";
    config->EventName = "push";
    config->LogOutput = true;
    config->Platforms = {{"self-hosted", "-self-hosted"}};
    auto preset = std::make_shared<model::GithubContext>();
    preset->Ref = "refs/heads/main";
    preset->Repository = "org/repo";
    preset->EventName = "push";
    config->PresetGitHubContext = preset;
    if (configure) configure(*config);

    auto logger = base::log::Logger::New();
    logger->SetOutput(out_);
    logger->SetFormatter(std::make_shared<base::log::JSONFormatter>());
    logger->SetLevel(base::log::Level::kDebug);
    ctx_ = common::WithLogger(base::Background(), base::log::Entry(logger));

    auto wf = model::ReadWorkflow(yaml, "test.yml");
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    if (!wf) return;
    rc_ = std::make_unique<RunContext>();
    rc_->Config = config;
    rc_->Run = model::Run{std::make_shared<model::Workflow>(std::move(*wf)), job_id};
    rc_->JobName = rc_->Name = job_id;
    rc_->ExprEval = rc_->NewExpressionEvaluator(ctx_);
    started_ = !rc_->startContainer()(ctx_);
    EXPECT_TRUE(started_) << Log();
    if (access == FileAccess::kArchive) rc_->LocalJixPath.clear();
  }
  ~StepJob() {
    if (rc_ && started_) rc_->stopContainer()(ctx_);
  }

  RunContext& rc() { return *rc_; }
  const base::Context& ctx() const { return ctx_; }
  bool ok() const { return rc_ && started_; }

  // Runs each step's main stage in order, going on after failures; returns each step's error.
  std::vector<base::Error> RunSteps() {
    std::vector<base::Error> errors;
    stepFactoryImpl factory;
    int index = 0;
    for (model::Step& model : rc_->steps()) {
      rc_->CurrentStepIndex = index++;
      auto s = factory.newStep(model, rc_.get());
      if (!s) {
        errors.push_back(s.error());
        continue;
      }
      steps_.push_back(*s);
      errors.push_back((*s)->main()(ctx_));
    }
    return errors;
  }
  // The step objects RunSteps made, in order.
  const std::vector<std::shared_ptr<step>>& Steps() const { return steps_; }

  std::string Log() const { return out_->Contents(); }
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> entries;
    std::istringstream in(out_->Contents());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) entries.push_back(std::move(j));
    }
    return entries;
  }
  // The messages of the entries logged with raw_output, in order.
  std::vector<std::string> RawLines() const {
    std::vector<std::string> lines;
    for (const auto& e : Entries()) {
      if (e.value("raw_output", false)) lines.push_back(e.value("msg", ""));
    }
    return lines;
  }
  // The first entry whose message is `msg` (output lines without their line feed), or null.
  nlohmann::json Find(const std::string& msg) const {
    for (const auto& e : Entries()) {
      std::string m = e.value("msg", "");
      if (m.ends_with('\n')) m.pop_back();
      if (m == msg) return e;
    }
    return nullptr;
  }
  bool Logged(const std::string& msg) const { return !Find(msg).is_null(); }

  const model::StepResult& Result(const std::string& id) { return rc_->StepResults[id]; }

  std::filesystem::path Workdir() const { return root_ / "work"; }

 private:
  TempDir root_;
  std::shared_ptr<base::log::StringWriter> out_;
  base::Context ctx_;
  std::unique_ptr<RunContext> rc_;
  bool started_ = false;
  std::vector<std::shared_ptr<step>> steps_;
};

}  // namespace jix::runner::testing
