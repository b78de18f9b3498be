/*
 * Creates each step's command files before it runs, then reads them back into the run context
 * after it runs. prepare points the file variables at paths under the per-job directory and
 * records whether the files are reached on the runner's machine or through the job container. put
 * writes the empty files, plus any extra entries, once per step. takeOver either empties the local
 * files as it reads them or pulls one archive of the workflow directory, then applies env, state,
 * output and path in that order. Nested steps share one record of the last put, so only the step
 * whose files were put most recently reads them.
 */
#include "jix/runner/step_command_files.h"

#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "jix/common/context_values.h"
#include "jix/container/env_file.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_local_files.h"

namespace jix::runner {

namespace {

namespace fc = jix::filecollector;

// Command files are written by whatever user the step's processes run as.
constexpr int kCommandFileMode = 0666;
// Longest line of the PATH command file that is taken.
constexpr size_t kMaxPathLine = 64 * 1024;

// Key under which withStepCommandFiles stores the files of the step whose executor is running, and
// under which stepCommandFilesOf finds them. prepare uses it to join an enclosing step's shared
// record.
inline const base::ContextKey<stepCommandFilesPtr> kStepCommandFilesKey;

struct fileVariable {
  const char* name;  // GITHUB_*
  const char* twin;  // GIT_*
  const char* file;  // empty: the step summary
};
// Each entry sets two environment variables to the same path. The summary row has an empty file
// name, so prepare substitutes the per-position summary name.
constexpr fileVariable kFileVariables[] = {
    {"GITHUB_OUTPUT", "GIT_OUTPUT", kOutputCommandFile},
    {"GITHUB_STATE", "GIT_STATE", kStateCommandFile},
    {"GITHUB_PATH", "GIT_PATH", kPathCommandFile},
    {"GITHUB_ENV", "GIT_ENV", kEnvCommandFile},
    {"GITHUB_STEP_SUMMARY", "GIT_STEP_SUMMARY", ""},
};
// The four files that every fresh put writes empty and that takeOver reads back. The summary is
// left out because it is created only once per top-level position and is never applied.
constexpr const char* kCommandFiles[] = {kOutputCommandFile, kStateCommandFile, kPathCommandFile,
                                         kEnvCommandFile};

// Gives a path relative to the per-job directory; for example, "envs.txt" becomes
// "workflow/envs.txt".
std::string workflowFile(const std::string& name) {
  return std::string(kStepFilesDir) + "/" + name;
}

// Applies an environment-file's variables with `setter`, as the workflow commands would.
base::Error applyEnvFile(const base::Context& ctx, RunContext& rc, std::string content,
                         CommandSetter setter) {
  if (content.empty()) return {};
  EnvMap vars;
  auto reader = container::NewStringReadCloser(std::move(content));
  if (base::Error err = container::ReadEnvFile(reader.get(), &vars)) return err;
  // setter is a RunContext member pointer (setEnv, saveState or setOutput), called with a name
  // parameter as the workflow command would be. vars is a std::map, so names are applied in sorted
  // order, not file order.
  for (const auto& [name, value] : vars) (rc.*setter)(ctx, {{"name", name}}, value);
  return {};
}

// Every non-empty line is a directory for add-path, in file order.
void applyPathFile(const base::Context& ctx, RunContext& rc, const std::string& content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    // A line longer than kMaxPathLine is cut to its first 64 KiB rather than rejected.
    std::string line = content.substr(pos, std::min(end - pos, kMaxPathLine));
    // Drops a trailing carriage return, so files with CRLF endings yield the same directories.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) rc.addPath(ctx, line);
    // When no newline was found, end equals size and pos passes it, which ends the loop. For
    // example, "a\n\nb" adds a and then b, skipping the empty middle line.
    pos = end + 1;
  }
}

struct commandFileContents {
  std::string env, state, output, path;
};

// The first env-file error stops the rest. A bad state file therefore leaves the env variables
// applied, but no outputs or paths.
base::Error applyAll(const base::Context& ctx, RunContext& rc, commandFileContents files) {
  if (base::Error err = applyEnvFile(ctx, rc, std::move(files.env), &RunContext::setEnv)) {
    return err;
  }
  if (base::Error err = applyEnvFile(ctx, rc, std::move(files.state), &RunContext::saveState)) {
    return err;
  }
  if (base::Error err = applyEnvFile(ctx, rc, std::move(files.output), &RunContext::setOutput)) {
    return err;
  }
  applyPathFile(ctx, rc, files.path);
  return {};
}

// Maps a bare file name to its field. Any other name, such as a script, a summary or a directory,
// gives nullptr, which the archive reader uses to skip the entry.
std::string* slotFor(commandFileContents& files, std::string_view name) {
  if (name == kEnvCommandFile) return &files.env;
  if (name == kStateCommandFile) return &files.state;
  if (name == kOutputCommandFile) return &files.output;
  if (name == kPathCommandFile) return &files.path;
  return nullptr;
}

}  // namespace

struct stepCommandFiles::shared {
  // The stepCommandFiles whose put most recently wrote fresh files. It is compared only for
  // identity and is cleared by takeOver.
  const stepCommandFiles* lastPut = nullptr;
};

std::string stepSummaryFileName(int position) {
  return base::Sprintf("step-summary-%d.md", position);
}

std::shared_ptr<stepCommandFiles> stepCommandFiles::prepare(const base::Context& ctx,
                                                            RunContext& rc, EnvMap& env) {
  auto files = std::make_shared<stepCommandFiles>();
  files->rc_ = &rc;
  // A step nested in another joins the enclosing step's record, so the nested step's fresh put
  // turns the enclosing step's later takeOver into a no-op.
  if (stepCommandFilesPtr outer = stepCommandFilesOf(ctx)) {
    files->shared_ = outer->shared_;
  } else {
    files->shared_ = std::make_shared<shared>();
  }
  RunContext* top = rc.topLevelRunContext();
  // Nested steps use the top-level step's index, so every step within one top-level step shares
  // one summary file name.
  const int position = top->CurrentStepIndex;
  if (rc.JobContainer) files->remote_dir_ = rc.JobContainer->GetJixPath();
  files->local_ = !rc.LocalJixPath.empty();

  for (const fileVariable& v : kFileVariables) {
    // Example: at position 3 the summary row gets "step-summary-3.md", joined under remote_dir_ as
    // workflow/step-summary-3.md.
    std::string name = *v.file ? v.file : stepSummaryFileName(position);
    std::string path = fc::JoinPath(files->remote_dir_, workflowFile(name));
    env[v.name] = path;
    env[v.twin] = path;
  }
  files->position_ = position;
  // Only the first step at a position whose put succeeds creates the summary file. Later runs at
  // that position do not write it empty again.
  if (!top->summaryFileInitialized[position]) files->summary_ = stepSummaryFileName(position);
  return files;
}

base::Error stepCommandFiles::put(const base::Context& ctx,
                                  std::vector<container::FileEntry> extra) {
  // Dry runs and runs without a job container write nothing and leave put_ false, so takeOver also
  // does nothing.
  if (common::Dryrun(ctx) || !rc_->JobContainer) return {};
  // Only the first successful put writes the empty command files; a call made after a failed put
  // still counts as fresh.
  const bool fresh = !put_;
  std::vector<container::FileEntry> files;
  if (fresh) {
    for (const char* name : kCommandFiles) {
      files.push_back({workflowFile(name), kCommandFileMode, ""});
    }
    if (!summary_.empty()) files.push_back({workflowFile(summary_), kCommandFileMode, ""});
  }
  for (auto& f : extra) files.push_back(std::move(f));
  base::Error err =
      local_ ? putLocal(files) : rc_->JobContainer->Copy(remote_dir_, std::move(files))(ctx);
  if (err) return err;
  if (fresh) {
    put_ = true;
    shared_->lastPut = this;
    // Only a summary file that is there counts as prepared.
    if (!summary_.empty()) rc_->topLevelRunContext()->summaryFileInitialized[position_] = true;
  }
  return {};
}

base::Error stepCommandFiles::putLocal(const std::vector<container::FileEntry>& files) {
  for (const container::FileEntry& f : files) {
    if (base::Error err =
            writeLocalFile(rc_->LocalJixPath, f.Name, f.Body, static_cast<int>(f.Mode & 07777))) {
      return err;
    }
  }
  return {};
}

base::Error stepCommandFiles::takeOver(const base::Context& ctx) {
  // An enclosing step whose files a nested step has put again since returns without error and
  // reads nothing.
  if (!put_ || shared_->lastPut != this) return {};
  if (common::Dryrun(ctx) || !rc_->JobContainer) return {};
  // Read once: a second take-over of the same step finds nothing new.
  shared_->lastPut = nullptr;
  return local_ ? takeOverLocal(ctx) : takeOverArchive(ctx);
}

base::Error stepCommandFiles::takeOverLocal(const base::Context& ctx) {
  commandFileContents contents;
  for (const char* name : kCommandFiles) {
    // Emptied as it is read, so no enclosing step reads the same commands again.
    auto content = takeLocalFile(rc_->LocalJixPath, workflowFile(name));
    if (!content) return content.error();
    if (*content) *slotFor(contents, name) = std::move(**content);
  }
  return applyAll(ctx, *rc_, std::move(contents));
}

// Largest command file read back through an archive; a larger one fails the step instead of
// filling the runner's memory (the same limit as for files read directly).
constexpr size_t kMaxArchivedCommandFile = size_t{64} << 20;

base::Error stepCommandFiles::takeOverArchive(const base::Context& ctx) {
  const std::string dir = fc::JoinPath(remote_dir_, kStepFilesDir);
  auto stream = rc_->JobContainer->GetContainerArchive(ctx, dir);
  if (!stream) {
    // A missing workflow directory means nothing was written, so it is not treated as a failure.
    if (base::IsKind(stream.error(), base::ErrorKind::kNotFound)) return {};
    return stream.error();
  }
  std::unique_ptr<container::ReadCloser> reader = std::move(*stream);
  // Closes the archive stream on every return path, including an error partway through the tar.
  struct closer {
    container::ReadCloser* r;
    ~closer() { r->Close(); }
  } close_reader{reader.get()};

  commandFileContents contents;
  container::TarReader tar(reader.get());
  char buf[16 * 1024];
  for (;;) {
    auto header = tar.Next();
    if (!header) return header.error();
    // An empty header marks the end of the archive.
    if (!header->has_value()) break;
    // Entries are named relative to the directory, with or without its own name in front.
    std::string_view name = (*header)->name;
    if (name.starts_with("./")) name.remove_prefix(2);
    // Example: "./workflow/envs.txt" and "envs.txt" both reduce to "envs.txt", while anything
    // nested deeper stays unmatched.
    if (name.starts_with(std::string(kStepFilesDir) + "/")) {
      name.remove_prefix(std::string_view(kStepFilesDir).size() + 1);
    }
    std::string* slot = slotFor(contents, name);
    // Entries that are not command files, and directories, are skipped without reading their
    // content.
    if (!slot || (*header)->IsDir()) continue;
    for (;;) {
      auto n = tar.Content()->Read(buf, sizeof(buf));
      if (!n) return n.error();
      if (*n == 0) break;
      slot->append(buf, *n);
      // Checked after each append, so the error fires as soon as one file exceeds 64 MiB, with at
      // most one more buffer held.
      if (slot->size() > kMaxArchivedCommandFile) {
        return base::Errorf("the command file %s is larger than %d bytes", name,
                            static_cast<int64_t>(kMaxArchivedCommandFile));
      }
    }
  }
  return applyAll(ctx, *rc_, std::move(contents));
}

base::Context withStepCommandFiles(const base::Context& ctx, stepCommandFilesPtr files) {
  return base::WithValue(ctx, kStepCommandFilesKey, std::move(files));
}

stepCommandFilesPtr stepCommandFilesOf(const base::Context& ctx) {
  const stepCommandFilesPtr* files = ctx.Value(kStepCommandFilesKey);
  // nullptr means no step in the context stored files, which tells prepare that it runs at the
  // outermost level.
  return files ? *files : nullptr;
}

}  // namespace jix::runner
