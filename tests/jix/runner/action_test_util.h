// A whole job run for the action tests: a workflow, its run context and engine configuration,
// the job executor with the standard step factory (pre, main and post stages, the job's
// environment started and removed), and a job logger that keeps every entry as JSON.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "jix/common/context_values.h"
#include "jix/model/workflow.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_factory.h"

namespace jix::runner::testing {

// The SHA-256 digest of `data` in lower-case hexadecimal, worked out by the system's sha256sum
// rather than by the code under test.
inline std::string Sha256Sum(const std::string& data) {
  base::process::Options opts;
  opts.stdin_mode = base::process::StdinMode::kString;
  opts.stdin_data = data;
  auto out = base::process::Run(base::Background(), {"sha256sum"}, opts);
  if (!out || !out->status.ok()) {
    ADD_FAILURE() << "sha256sum failed";
    return "";
  }
  return out->out.substr(0, out->out.find(' '));
}

class ActionJob {
 public:
  // `workdir` is the working copy and `cache` the action cache directory (both made when
  // missing); `configure` adjusts the configuration.
  ActionJob(const std::string& yaml, const std::string& workdir, const std::string& cache,
            const std::function<void(Config&)>& configure = nullptr)
      : out_(std::make_shared<base::log::StringWriter>()) {
    std::filesystem::create_directories(workdir);
    auto config = std::make_shared<Config>();
    config->Workdir = workdir;
    config->ActionCacheDir = cache;
    config->EventName = "push";
    config->LogOutput = true;
    config->AutoRemove = true;
    config->Platforms = {{"self-hosted", "-self-hosted"}};
    auto preset = std::make_shared<model::GithubContext>();
    preset->Ref = "refs/heads/main";
    preset->Repository = "org/repo";
    preset->EventName = "push";
    config->PresetGitHubContext = preset;
    if (configure) configure(*config);

    auto logger = base::log::Logger::New();
    logger_ = logger;
    logger->SetOutput(out_);
    logger->SetFormatter(std::make_shared<base::log::JSONFormatter>());
    logger->SetLevel(base::log::Level::kDebug);
    ctx_ = common::WithJobErrorContainer(
        common::WithLogger(base::Background(), base::log::Entry(logger)));

    auto wf = model::ReadWorkflow(yaml, "test.yml");
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    if (!wf) return;
    rc_ = std::make_unique<RunContext>();
    rc_->Config = config;
    rc_->Run = model::Run{std::make_shared<model::Workflow>(std::move(*wf)), "j"};
    rc_->JobName = rc_->Name = "j";
    rc_->EventJSON = "{}";
    rc_->ExprEval = rc_->NewExpressionEvaluator(ctx_);
  }

  // Runs the job; returns its error.
  base::Error Run() {
    if (!rc_) return base::Error::New("no workflow");
    return newJobExecutor(rc_.get(), std::make_shared<stepFactoryImpl>())(ctx_);
  }

  RunContext& rc() { return *rc_; }
  // Adds a hook to the job's logger; it sees every entry before it is written.
  void AddHook(std::shared_ptr<base::log::Hook> hook) { logger_->AddHook(std::move(hook)); }
  std::string Result() { return rc_->Run.Job() ? rc_->Run.Job()->Result : ""; }
  std::map<std::string, std::string> Outputs(const std::string& id) {
    return rc_->StepResults[id].Outputs;
  }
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
  // The messages of entries logged with raw_output, without their line feed.
  std::vector<std::string> RawLines() const {
    std::vector<std::string> lines;
    for (const auto& e : Entries()) {
      if (!e.value("raw_output", false)) continue;
      std::string m = e.value("msg", "");
      while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
      lines.push_back(m);
    }
    return lines;
  }
  bool HasRawLine(const std::string& line) const {
    for (const auto& l : RawLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Whether some entry's message contains `text`.
  bool Logged(const std::string& text) const {
    for (const auto& e : Entries()) {
      if (e.value("msg", "").find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<base::log::StringWriter> out_;
  std::shared_ptr<base::log::Logger> logger_;
  base::Context ctx_;
  std::unique_ptr<RunContext> rc_;
};

}  // namespace jix::runner::testing
