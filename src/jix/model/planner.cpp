/*
 * Loads workflow files from a path into shared Workflow objects and answers plan requests by
 * staging job IDs. Loading runs FindCandidates (one file, one directory listing or a recursive
 * walk), then an extension filter, ReadWholeFile and DecodeWorkflow. The first failure anywhere
 * aborts loading, and no planner is made. Each PlanEvent, PlanJob or PlanAll call picks job IDs
 * per workflow and hands them to Add. There, CollectDependencies gathers the needs closure,
 * createStages layers it, and mergeStages joins stage i of every workflow into one plan. A
 * workflow that cannot be staged is logged and its error kept beside the plan, while the rest are
 * still planned.
 */
#include "jix/model/planner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <istream>
#include <iterator>
#include <map>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"

namespace jix::model {

// ---- Run, Stage, Plan ----

Job* Run::Job() const { return Workflow ? Workflow->GetJob(JobID) : nullptr; }

std::string Run::String() const {
  const jix::model::Job* job = Job();
  return job ? job->Name : JobID;
}

std::vector<std::string> Stage::GetJobIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Runs.size());
  for (const Run& run : Runs) ids.push_back(run.JobID);
  return ids;
}

// Measures String(), so job names count rather than IDs; runs named build and test-all give 8.
size_t Plan::MaxRunNameLen() const {
  size_t max_len = 0;
  for (const Stage& stage : Stages) {
    for (const Run& run : stage.Runs) max_len = std::max(max_len, run.String().size());
  }
  return max_len;
}

namespace {

using WorkflowPtr = std::shared_ptr<Workflow>;

base::log::Entry Log() { return base::log::StdEntry(); }

// ---- Staging ----

// The requested jobs and everything they need, transitively: job ID → the distinct IDs it
// needs. IDs that name no job are left out.
std::map<std::string, std::vector<std::string>> CollectDependencies(
    Workflow& workflow, const std::vector<std::string>& job_ids) {
  // Works breadth-first in batches. Each round records the batch's jobs and queues their needs for
  // the next round.
  std::map<std::string, std::vector<std::string>> deps;
  std::vector<std::string> batch = job_ids;
  while (!batch.empty()) {
    std::vector<std::string> next;
    for (const std::string& id : batch) {
      // A job already recorded is skipped, so shared needs are recorded once and a cycle still
      // ends.
      if (deps.contains(id)) continue;
      Job* job = workflow.GetJob(id);
      // An unknown ID gets no entry of its own but can remain in another job's needs, which
      // createStages then cannot satisfy.
      if (job == nullptr) continue;
      std::vector<std::string> needs = job->Needs();
      // Duplicates are dropped so that a need listed twice counts once: needs [b, b] becomes [b].
      std::sort(needs.begin(), needs.end());
      needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
      next.insert(next.end(), needs.begin(), needs.end());
      deps.emplace(id, std::move(needs));
    }
    batch = std::move(next);
  }
  return deps;
}

// Layers the requested jobs by their longest chain of needs: a job goes into the stage after
// the one holding its deepest need. Jobs left over (a cycle, or a need of a job that does not
// exist) make the workflow unplannable.
base::Result<std::vector<Stage>> createStages(const WorkflowPtr& workflow,
                                              const std::vector<std::string>& job_ids) {
  auto deps = CollectDependencies(*workflow, job_ids);
  // Empty only when no requested ID names a job of this workflow, as in PlanJob on a workflow
  // without that job.
  if (deps.empty()) {
    return base::Fail(base::Error::New(
        "Could not find any stages to run. View the valid jobs with `jix --list`. Use `jix "
        "--help` to find how to filter by Job ID/Workflow/Event Name"));
  }

  // unmet counts each job's distinct needs not yet placed, and dependants holds the reverse edges.
  // Jobs with no needs start ready, in ID order, since deps is a sorted map.
  std::map<std::string, size_t> unmet;
  std::map<std::string, std::vector<std::string>> dependants;
  std::vector<std::string> ready;
  for (const auto& [id, needs] : deps) {
    unmet[id] = needs.size();
    for (const std::string& need : needs) dependants[need].push_back(id);
    if (needs.empty()) ready.push_back(id);
  }

  std::vector<Stage> stages;
  size_t placed = 0;
  // Each round makes one stage of all ready jobs and releases the dependants whose last need it
  // placed. Take a; b needs a; c needs a and b. Stage 0 is [a] and c drops to 1. Stage 1 is [b]
  // and c reaches 0. Stage 2 is [c].
  while (!ready.empty()) {
    Stage stage;
    std::vector<std::string> next;
    for (const std::string& id : ready) {
      stage.Runs.push_back(Run{workflow, id});
      ++placed;
      auto it = dependants.find(id);
      if (it == dependants.end()) continue;
      for (const std::string& dependant : it->second) {
        if (--unmet[dependant] == 0) next.push_back(dependant);
      }
    }
    // Sorting keeps each stage's runs in ID order, whatever order the needs were released in.
    std::sort(next.begin(), next.end());
    stages.push_back(std::move(stage));
    ready = std::move(next);
  }
  // Some job never reached zero. The cause is a cycle (a needs b, b needs a), or a need naming a
  // job that does not exist, which is never placed and so never releases its dependants.
  if (placed < deps.size()) {
    return base::Fail(base::Errorf("unable to build dependency graph for %s (%s)",
                                   workflow->Name, workflow->File));
  }
  return stages;
}

// Stage i of the result runs stage i of the plan and stage i of the new stages together.
void mergeStages(Plan& plan, std::vector<Stage> stages) {
  // The plan grows to the longer length, and new runs follow the existing runs of the same index.
  // A one-stage plan merged with three new stages ends with three, stage 0 holding both sets.
  if (plan.Stages.size() < stages.size()) plan.Stages.resize(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    auto& runs = plan.Stages[i].Runs;
    for (Run& run : stages[i].Runs) runs.push_back(std::move(run));
  }
}

class workflowPlanner : public WorkflowPlanner {
 public:
  explicit workflowPlanner(std::vector<WorkflowPtr> workflows)
      : workflows_(std::move(workflows)) {}

  PlanResult PlanEvent(std::string_view event) override {
    PlanResult result;
    // Without workflows, the result is an empty plan with no error.
    if (workflows_.empty()) {
      Log().Debug("no workflows found by planner");
      return result;
    }
    for (const WorkflowPtr& workflow : workflows_) {
      std::vector<std::string> events = workflow->On();
      if (events.empty()) {
        Log().Debugf("no events found for workflow: %s", workflow->File);
        continue;
      }
      // A trigger listed twice still plans the workflow once.
      if (std::find(events.begin(), events.end(), event) == events.end()) continue;
      // Every job ID of a triggered workflow is requested.
      Add(result, workflow, workflow->GetJobIDs());
    }
    return result;
  }

  PlanResult PlanJob(std::string_view job_id) override {
    PlanResult result;
    if (workflows_.empty()) {
      Log().Debugf("no jobs found for workflow: %s", job_id);
      return result;
    }
    // Every workflow is asked for the job, and each one that lacks it fails staging. The result
    // can therefore carry an error even when another workflow supplied the job.
    for (const WorkflowPtr& workflow : workflows_) Add(result, workflow, {std::string(job_id)});
    return result;
  }

  PlanResult PlanAll() override {
    PlanResult result;
    if (workflows_.empty()) {
      Log().Debug("no workflows found by planner");
      return result;
    }
    for (const WorkflowPtr& workflow : workflows_) Add(result, workflow, workflow->GetJobIDs());
    return result;
  }

  // The set removes duplicates across workflows and sorts the names.
  std::vector<std::string> GetEvents() override {
    std::set<std::string> events;
    for (const WorkflowPtr& workflow : workflows_) {
      for (std::string& event : workflow->On()) events.insert(std::move(event));
    }
    return {events.begin(), events.end()};
  }

 private:
  // Stages the jobs and merges them into the plan; a failure is logged and remembered so that
  // the other workflows are still planned.
  static void Add(PlanResult& result, const WorkflowPtr& workflow,
                  const std::vector<std::string>& job_ids) {
    // result.second is overwritten on each failure, so only the last failing workflow's error
    // remains.
    auto stages = createStages(workflow, job_ids);
    if (!stages) {
      Log().Warn(stages.error().message());
      result.second = stages.error();
      return;
    }
    mergeStages(result.first, std::move(*stages));
  }

  // Kept in candidate order; planning visits workflows in this order, which sets run order inside
  // merged stages.
  std::vector<WorkflowPtr> workflows_;
};

// ---- Loading ----

// A candidate file: its name and the directory that holds it.
struct WorkflowFile {
  // An absolute directory, produced by AbsolutePath or by walking from it.
  std::string dir;
  std::string name;

  // The root is special-cased so the result is /name instead of //name.
  std::string Path() const { return dir == "/" ? "/" + name : dir + "/" + name; }
};

bool HasWorkflowExtension(const std::string& name) {
  // Only the text after the last dot counts, and case matters. a.yml and .yaml qualify; a.YML and
  // a.yml.bak do not.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".yml" || ext == ".yaml";
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::fs::PathError("getwd", ".", ec.value()));
    p = cwd / p;
  }
  // lexically_normal folds . and .. without touching the file system, so links are not resolved.
  // The trailing slash is then trimmed, keeping a lone /. Under /home, wf/./x/ becomes /home/wf/x.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The names inside `dir`, sorted.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::fs::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns nullptr both at the end and on failure, so errno is cleared before each call
  // to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // errno is saved before closedir can change it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::fs::PathError("readdirent", dir, err));
  // A byte-wise sort, so B.yml comes before a.yml.
  std::sort(names.begin(), names.end());
  return names;
}

// Every non-directory below `dir`, depth first in lexical order; links are not followed.
base::Error WalkFiles(const std::string& dir, std::vector<WorkflowFile>& files) {
  auto names = ReadDirNames(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    WorkflowFile file{dir, name};
    std::string path = file.Path();
    struct stat st {};
    // lstat describes a link itself, so a link to a directory is listed as a file and not entered.
    if (::lstat(path.c_str(), &st) != 0) return base::fs::PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      // The first error anywhere in a subtree stops the whole walk.
      if (base::Error err = WalkFiles(path, files)) return err;
      continue;
    }
    Log().Debugf("Found workflow '%s' in '%s'", name, path);
    files.push_back(std::move(file));
  }
  return {};
}

base::Result<std::vector<WorkflowFile>> FindCandidates(const std::string& path,
                                                      bool no_recursion) {
  auto abs = AbsolutePath(path);
  if (!abs) return base::Fail(abs.error());
  struct stat st {};
  // stat follows links, so the given path itself may be a link to a file or a directory.
  if (::stat(abs->c_str(), &st) != 0) return base::Fail(base::fs::PathError("stat", *abs, errno));

  std::vector<WorkflowFile> files;
  // A single file is taken whatever its name. The extension filter in NewWorkflowPlanner still
  // applies, so a file given directly that is not .yml or .yaml leaves a planner with no
  // workflows.
  if (!S_ISDIR(st.st_mode)) {
    Log().Debugf("Loading workflow '%s'", *abs);
    std::filesystem::path p(*abs);
    files.push_back({p.parent_path().string(), p.filename().string()});
    return files;
  }
  Log().Debugf("Loading workflows from '%s'", *abs);
  if (no_recursion) {
    // Without recursion every entry is listed, subdirectories included.
    auto names = ReadDirNames(*abs);
    if (!names) return base::Fail(names.error());
    for (std::string& name : *names) files.push_back({*abs, std::move(name)});
    return files;
  }
  Log().Debug("Loading workflows recursively");
  if (base::Error err = WalkFiles(*abs, files)) return base::Fail(err);
  return files;
}

// Reads a whole file. Only a failure to open it is an "open" error; a failure while reading
// (the name is a directory, say) counts against the workflow.
base::Error ReadWholeFile(const std::string& path, std::string* content, bool* opened) {
  *opened = false;
  // opened turns true only once open succeeds, which tells the caller which kind of failure it
  // got.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  *opened = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fs::PathError("read", path, err);
    }
    // Zero bytes means end of file; content grows one chunk of up to 64 KiB at a time.
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

base::Error ReadError(const std::string& name, const base::Error& err) {
  // An error that is ErrEOF is reported as an empty file and any other as an invalid workflow;
  // both wrap the cause.
  if (base::Is(err, ErrEOF())) {
    return base::Errorf("unable to read workflow '%s': file is empty: %w", name, err);
  }
  return base::Errorf("workflow is not valid. '%s': %w", name, err);
}

// Decodes one workflow and gives it its file name (and, when it has none, its name).
base::Result<WorkflowPtr> DecodeWorkflow(const std::string& name, std::string_view text) {
  auto workflow = ReadWorkflow(text);
  if (!workflow) return base::Fail(ReadError(name, workflow.error()));
  auto ptr = std::make_shared<Workflow>(std::move(*workflow));
  // For loaded files, File holds the bare file name without its directory, and Name falls back to
  // it.
  ptr->File = name;
  if (ptr->Name.empty()) ptr->Name = name;
  // A job-name validation error is returned without ReadError's wrapping.
  if (base::Error err = validateJobName(*ptr)) return base::Fail(err);
  return ptr;
}

}  // namespace

base::Result<std::unique_ptr<WorkflowPlanner>> NewWorkflowPlanner(const std::string& path,
                                                                  bool no_recursion) {
  auto candidates = FindCandidates(path, no_recursion);
  if (!candidates) return base::Fail(candidates.error());

  std::vector<WorkflowPtr> workflows;
  for (const WorkflowFile& file : *candidates) {
    // Names without a .yml or .yaml extension are skipped without a message.
    if (!HasWorkflowExtension(file.name)) continue;
    std::string full = file.Path();
    std::string text;
    bool opened = false;
    base::Error err = ReadWholeFile(full, &text, &opened);
    // A file that cannot be opened fails with the bare open error; one that opens but cannot be
    // read goes through ReadError.
    if (!opened) return base::Fail(err);
    Log().Debugf("Reading workflow '%s'", full);
    if (err) return base::Fail(ReadError(file.name, err));
    auto workflow = DecodeWorkflow(file.name, text);
    // One undecodable workflow aborts the whole load.
    if (!workflow) return base::Fail(workflow.error());
    workflows.push_back(std::move(*workflow));
  }
  return std::make_unique<workflowPlanner>(std::move(workflows));
}

base::Result<std::unique_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                        std::string_view text) {
  Log().Debugf("Reading workflow %s", name);
  auto workflow = DecodeWorkflow(name, text);
  if (!workflow) return base::Fail(workflow.error());
  return std::make_unique<workflowPlanner>(std::vector<WorkflowPtr>{std::move(*workflow)});
}

base::Result<std::unique_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                        std::istream& in) {
  // The stream is read to its end. Only badbit counts as failure, and it is reported through
  // ReadError as an invalid workflow.
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    return base::Fail(ReadError(name, base::Error::New("read " + name + ": input/output error")));
  }
  return NewSingleWorkflowPlanner(name, std::string_view(text));
}

}  // namespace jix::model
