// Files of small actions for the composite action tests, written into a working copy or served
// from a test Git server.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace jix::runner::testing {

// A node action whose main saves the state `saved=state-<tag>` and prints "main <tag>", and
// whose post prints "post <tag> sees <saved state>"; the input `fail: 'true'` makes the post
// fail.
inline const std::map<std::string, std::string>& NodePostAction() {
  static const std::map<std::string, std::string> files = {
      {"action.yml",
       "inputs:\n  tag: {}\n  fail:\n    default: 'false'\n"
       "runs:\n  using: node20\n  main: main.js\n  post: post.js\n"},
      {"main.js",
       "const fs = require('fs');\n"
       "fs.appendFileSync(process.env.GITHUB_STATE, `saved=state-${process.env.INPUT_TAG}\\n`);\n"
       "console.log('main ' + process.env.INPUT_TAG);\n"},
      {"post.js",
       "console.log('post ' + process.env.INPUT_TAG + ' sees ' + process.env.STATE_saved);\n"
       "if (process.env.INPUT_FAIL === 'true') process.exit(1);\n"},
  };
  return files;
}

// Writes `files` (name → content; names may hold "/") below `dir`.
inline void WriteFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    std::filesystem::path path = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
}

}  // namespace jix::runner::testing
