// Scratch directories, real Git repositories and a captured logger for the Git tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "jix/common/context_values.h"
#include "support/git.h"
#include "support/temp_dir.h"

namespace jix::common::git::testing {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using tarvo::testing::ReadFile;

// Runs the real git in `dir` with a configuration of its own (no user or system files) and
// returns its standard output without the final line feed; a failure fails the test.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::string text = tarvo::testing::RunGit(dir, args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A working repository with commits, and the bare repository it is pushed to (the remote the
// tests clone from).
class Remote {
 public:
  explicit Remote(const std::string& root) : work_(root + "/work"), bare_(root + "/remote.git") {
    std::filesystem::create_directories(work_);
    Git(work_, {"init", "--quiet"});
    Git(root, {"init", "--quiet", "--bare", bare_});
    Git(work_, {"remote", "add", "origin", bare_});
  }

  // Commits `content` to file.txt on the current branch, pushes all branches and returns the
  // commit's hash.
  std::string Commit(const std::string& content) {
    WriteFile(work_ + "/file.txt", content);
    Git(work_, {"add", "file.txt"});
    Git(work_, {"commit", "--quiet", "-m", content});
    Git(work_, {"push", "--quiet", "--force", "origin", "--all"});
    return Git(work_, {"rev-parse", "HEAD"});
  }
  // Tags the current commit (annotated when `message` is not empty) and pushes the tags.
  void Tag(const std::string& name, const std::string& message = "") {
    if (message.empty()) {
      Git(work_, {"tag", name});
    } else {
      Git(work_, {"tag", "-a", name, "-m", message});
    }
    Git(work_, {"push", "--quiet", "--force", "origin", "--tags"});
  }
  // Moves the current branch to `commit` (rewriting history) and force-pushes.
  void ResetTo(const std::string& commit) {
    Git(work_, {"reset", "--quiet", "--hard", commit});
    Git(work_, {"push", "--quiet", "--force", "origin", "--all"});
  }

  const std::string& work() const { return work_; }
  const std::string& bare() const { return bare_; }
  std::string file_url() const { return "file://" + bare_; }

 private:
  std::string work_;
  std::string bare_;
};

// A context whose logger records every entry's level and message for the test to read.
class CapturedLog {
 public:
  CapturedLog() : hook_(std::make_shared<Hook>()) {
    logger_ = base::log::Logger::New();
    logger_->SetLevel(base::log::Level::kTrace);
    logger_->SetOutput(base::log::DiscardWriter());
    logger_->AddHook(hook_);
  }
  base::Context Context(const base::Context& parent = base::Background()) const {
    return WithLogger(parent, base::log::Entry(logger_));
  }
  // Every entry as "level: message", one per line.
  std::string Text() const {
    std::lock_guard lock(hook_->mu);
    return hook_->text;
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  struct Hook : base::log::Hook {
    std::mutex mu;
    std::string text;
    base::Error Fire(base::log::Record& record) override {
      std::lock_guard lock(mu);
      text += std::string(base::log::LevelName(record.level)) + ": " + record.message + "\n";
      return {};
    }
  };
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<base::log::Logger> logger_;
};

}  // namespace jix::common::git::testing
