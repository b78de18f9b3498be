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
#include "support/git.h"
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
  return tarvo::testing::RunGit(dir, args);
}

}  // namespace jix::filecollector
