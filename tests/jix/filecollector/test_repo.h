// Scratch directories and real Git repositories for the collector's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace jix::filecollector {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

// Runs the real git in `dir` with a configuration of its own (no user or system files) and
// returns its standard output; a failure fails the test.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "protocol.file.allow=always", "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::process::Options opts;
  opts.dir = dir;
  opts.inherit_env = true;
  opts.env = {"GIT_CONFIG_NOSYSTEM=1",   "GIT_CONFIG_GLOBAL=/dev/null",
              "GIT_AUTHOR_NAME=Test",    "GIT_AUTHOR_EMAIL=test@example.invalid",
              "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=test@example.invalid",
              "GIT_TERMINAL_PROMPT=0"};
  auto out = base::process::Run(base::Background(), argv, opts);
  if (!out) {
    ADD_FAILURE() << "git " << args[0] << ": " << out.error().message();
    return "";
  }
  if (!out->status.ok()) {
    ADD_FAILURE() << "git " << args[0] << " failed: " << out->status.String() << "\n" << out->err;
  }
  return out->out;
}

}  // namespace jix::filecollector
