// The real git, run for test fixtures with a configuration of its own (no user or system
// files, fixed author, no prompts).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace tarvo::testing {

// Runs git in `dir` and returns its standard output; a failure fails the test.
inline std::string RunGit(const std::string& dir, const std::vector<std::string>& args) {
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

}  // namespace tarvo::testing
