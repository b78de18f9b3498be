// The per-step command files (GITHUB_ENV, GITHUB_OUTPUT, GITHUB_STATE, GITHUB_PATH and the step
// summary): made fresh before a step runs, read back and applied after it.
//
// Two ways to reach them, chosen by RunContext::LocalJixPath:
// - local: the per-job directory is a directory on the runner's machine; the files (and a run
//   step's script) are written and read there directly, and each file is emptied right after
//   it is read, so no other step can read it again;
// - archive: one Copy puts the fresh files (with a run step's script) into the environment
//   before the command runs, and one GetContainerArchive of the "workflow" directory reads
//   them back after it. Emptying rides along with the next step's put: every step's files are
//   put fresh before anything of the step runs, and a step whose files were put again by a
//   step nested in it (a composite action's steps) does not read them again, since what is
//   there now was already taken over by the nested step.
//
// Thread safety: one step at a time, on the job's thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/container.h"

namespace jix::runner {

struct RunContext;
using EnvMap = std::map<std::string, std::string>;

// The subdirectory of the per-job directory that holds the command files and scripts.
inline constexpr char kStepFilesDir[] = "workflow";
inline constexpr char kOutputCommandFile[] = "outputcmd.txt";
inline constexpr char kStateCommandFile[] = "statecmd.txt";
inline constexpr char kPathCommandFile[] = "pathcmd.txt";
inline constexpr char kEnvCommandFile[] = "envs.txt";
// "step-summary-<position>.md".
std::string stepSummaryFileName(int position);

// The command files of one run of one step stage.
class stepCommandFiles {
 public:
  // Sets the file variables (and their GIT_ twins) in `env` and notes what a put must write.
  // Steps nested in the step of `ctx` share its bookkeeping.
  static std::shared_ptr<stepCommandFiles> prepare(const base::Context& ctx, RunContext& rc,
                                                   EnvMap& env);

  // Writes the fresh command files, plus `extra` (names relative to the per-job directory):
  // directly in local mode, with one Copy otherwise. Safe to call once per step; later calls
  // write only `extra`.
  base::Error put(const base::Context& ctx, std::vector<container::FileEntry> extra);
  bool wasPut() const { return put_; }

  // Applies what the step wrote: GITHUB_ENV as set-env, GITHUB_STATE as save-state,
  // GITHUB_OUTPUT as set-output, GITHUB_PATH as add-path, in that order. Nothing when the
  // files were never put, or were put again by a nested step since.
  base::Error takeOver(const base::Context& ctx);

 private:
  struct shared;  // what nested steps share: the last put
  RunContext* rc_ = nullptr;
  std::shared_ptr<shared> shared_;
  bool local_ = false;      // the per-job directory is reached on the runner's machine
  std::string remote_dir_;  // the per-job directory inside the environment
  std::string summary_;     // summary file name to create with the put, or empty
  int position_ = 0;        // the top-level step position the summary file belongs to
  bool put_ = false;

  base::Error putLocal(const std::vector<container::FileEntry>& extra);
  base::Error takeOverLocal(const base::Context& ctx);
  base::Error takeOverArchive(const base::Context& ctx);
};

using stepCommandFilesPtr = std::shared_ptr<stepCommandFiles>;

// The context a step's own executor runs with carries its command files, so a run step can put
// its script together with them.
base::Context withStepCommandFiles(const base::Context& ctx, stepCommandFilesPtr files);
stepCommandFilesPtr stepCommandFilesOf(const base::Context& ctx);

}  // namespace jix::runner
