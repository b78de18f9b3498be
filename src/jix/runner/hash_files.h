// hashFiles(): a JavaScript program run with `node` inside the job environment hashes the files
// that glob patterns select. hashFilesBinding (expression_evaluator.h) is the caller.
#pragma once

#include <string_view>

namespace jix::runner {

// The program's text, and where it is put below the environment's per-job directory.
extern const std::string_view kHashFilesScript;
inline constexpr std::string_view kHashFilesScriptPath = "workflow/hashfiles/index.js";

}  // namespace jix::runner
