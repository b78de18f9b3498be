#include "jix/runner/action_docker.h"

#include <cctype>

#include "base/format.h"
#include "base/hex.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/common/line_writer.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_images.h"
#include "jix/container/host_environment.h"
#include "jix/container/options_flags.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/action.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_env.h"
#include "jix/runner/step_path.h"

namespace jix::runner {

namespace {

constexpr char kDockerScheme[] = "docker://";
// Hex characters of the SHA-256 digest kept in a local action's tag: 12 characters, 48 bits.
constexpr size_t kTagDigestLength = 12;
// Time the step container's removal gets after the step has ended.
constexpr base::Duration kStepContainerCleanupBudget = std::chrono::seconds(60);

// An absent key gives "", which callers treat like an empty value, so the action's own args or
// entrypoint apply.
std::string withInput(const model::Step& step, const std::string& name) {
  auto it = step.With.find(name);
  return it == step.With.end() ? "" : it->second;
}

// Splits at runs of white space.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // Unlike SplitShellWords, quotes mean nothing here: "  a\t'b c' " gives a, 'b and c'. An empty
  // or all-blank text gives no words.
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool isHostJob(RunContext* rc) {
  // A null JobContainer gives false.
  return dynamic_cast<container::HostEnvironment*>(rc->JobContainer.get()) != nullptr;
}

// Where an action's image is built from: the context directory (ending in "/", or empty) and
// the build file's name inside it.
struct buildSource {
  std::string contextDir;
  std::string dockerfile;
};

// The build file named by the action's `image` below `base_dir`. For a fetched action the file
// and the context directory must stay inside the action's clone `action_dir`, by their names and
// after every link is resolved: a repository must not build another cached action's files, or
// any other directory of this machine, into an image.
base::Result<buildSource> actionBuildSource(const std::string& action_dir, bool local,
                                            const std::string& base_dir, const std::string& image) {
  // Example: base_dir "/w/act" and image "Dockerfile" give contextDir "/w/act/" and dockerfile
  // "Dockerfile". A path without "/" gives an empty context and the whole path as the name.
  const std::string dockerfile_path = filecollector::JoinPath(base_dir, image);
  const auto slash = dockerfile_path.rfind('/');
  buildSource out;
  out.contextDir = slash == std::string::npos ? "" : dockerfile_path.substr(0, slash + 1);
  out.dockerfile = slash == std::string::npos ? dockerfile_path : dockerfile_path.substr(slash + 1);
  // Local actions are returned unchecked and unresolved, since their context is later read from
  // the job environment.
  if (local) return out;

  auto outside = [&](const base::Error& cause) {
    return base::Fail(base::Errorf(
        "the build file %q of the container action is outside the action's repository: %w", image,
        cause));
  };
  const std::string clone = filecollector::CleanPath(action_dir);
  // The trailing "/" keeps a sibling such as "/c/act2" from passing for clone "/c/act".
  if (!dockerfile_path.starts_with(clone + "/")) {
    return outside(base::Errorf("%q is not below %q", dockerfile_path, clone));
  }
  // A missing context is reported as such, while any other resolution failure, such as a link
  // leading out of the clone, counts as outside.
  auto context = resolveBelowOnHost(clone, out.contextDir.empty() ? clone : out.contextDir);
  if (!context && base::IsKind(context.error(), base::ErrorKind::kNotFound)) {
    return base::Fail(base::Errorf("the build context of the container action's build file %q: %w",
                                   image, context.error()));
  }
  if (!context) return outside(context.error());
  // A missing build file is left to the build, which reports it.
  if (auto file = resolveBelowOnHost(clone, dockerfile_path);
      !file && !base::IsKind(file.error(), base::ErrorKind::kNotFound)) {
    return outside(file.error());
  }
  // The resolved context replaces the named one, so the build reads the real directory that was
  // checked; the file name stays relative to it.
  out.contextDir = *context + "/";
  return out;
}

// Builds the action's image from its build file unless it is there for the configured
// platform already; an image of the tag built for another platform is removed first.
base::Error buildActionImage(const base::Context& ctx, actionStep* step, const std::string& tag,
                             const std::string& action_dir, bool local, const buildSource& source,
                             std::shared_ptr<container::ReadCloser>* context_stream) {
  RunContext* rc = step->getRunContext();
  const Config& config = *rc->Config;
  auto log = common::Logger(ctx);
  const std::string& context_dir = source.contextDir;
  const std::string& dockerfile = source.dockerfile;
  const std::string& platform = config.ContainerArchitecture;

  // Two lookups: any platform, then the configured one. A tag present only for another platform is
  // removed so the build below replaces it.
  auto any = container::ImageExistsLocally(ctx, tag, "any");
  if (!any) return any.error();
  auto correct = container::ImageExistsLocally(ctx, tag, platform);
  if (!correct) return correct.error();
  if (*any && !*correct) {
    auto removed = container::RemoveImage(ctx, tag, true, true);
    if (!removed) return removed.error();
    // RemoveImage succeeding but reporting nothing removed is still a failure.
    if (!*removed) return base::Errorf("failed to remove image '%s'", tag);
  }
  if (*correct && !config.ForceRebuild) {
    log.Debugf("image '%s' for architecture '%s' already exists", tag, platform);
    return {};
  }
  log.Debugf("image '%s' for architecture '%s' will be built from context '%s'", tag, platform,
             context_dir);
  container::NewDockerBuildExecutorInput input{
      .ContextDir = context_dir, .Dockerfile = dockerfile, .ImageTag = tag, .Platform = platform};
  // context_dir + "." archives the directory's contents. The stream goes to *context_stream so
  // execAsDocker can close it once the build is done.
  if (local) {
    if (!rc->JobContainer) return base::Error::New("the job has no environment to build from");
    auto archive = rc->JobContainer->GetContainerArchive(ctx, context_dir + ".");
    if (!archive) return archive.error();
    *context_stream = std::shared_ptr<container::ReadCloser>(std::move(*archive));
    input.BuildContext = *context_stream;
    return container::NewDockerBuildExecutor(input)(ctx);
  }
  // The clone lock is held while the build reads the fetched clone, until this function returns.
  auto lock = common::git::AcquireCloneLock(ctx, action_dir);
  if (!lock) return lock.error();
  return container::NewDockerBuildExecutor(input)(ctx);
}

}  // namespace

std::string dockerActionImageTag(const std::string& repository, const std::string& action_name,
                                 bool local) {
  // Each non-alphanumeric character becomes "-": "owner/act@v1" gives "owner-act-v1", then
  // "jix-owner-act-v1-dockeraction:latest".
  std::string name = local ? filecollector::JoinPath(repository, action_name) : action_name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  if (local) {
    // The NUL separator keeps ("ab","c") and ("a","bc") apart. The digest is needed because
    // sanitising merges names, such as "a/b" and "a-b", that differ.
    std::string keyed = repository;
    keyed.push_back('\0');
    keyed += action_name;
    name += "-" + base::Sha256Hex(keyed).substr(0, kTagDigestLength);
  }
  std::string tag = base::Sprintf("%s-dockeraction:%s", name, "latest");
  // Leading dashes, such as those from a path starting "./", are dropped before the prefix is
  // added.
  tag.erase(0, tag.find_first_not_of('-'));
  tag = "jix-" + tag;
  // The whole tag is lower-cased, since image repository names must be lowercase.
  for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tag;
}

base::Error evalDockerArgs(const base::Context& ctx, step* s, const model::Action& action,
                           std::vector<std::string>* cmd) {
  RunContext* rc = s->getRunContext();
  model::Step* model = s->getStepModel();
  ExpressionEvaluatorPtr job_ee = rc->NewExpressionEvaluator(ctx);
  EnvMap inputs;
  // Input defaults come first and `with` values then override them, both evaluated with the job's
  // evaluator.
  for (const auto& [name, input] : action.Inputs) {
    inputs[name] = job_ee->Interpolate(ctx, input.Default);
  }
  for (const auto& [name, value] : model->With) inputs[name] = job_ee->Interpolate(ctx, value);
  mergeIntoMap(*s, s->getEnv(), {&inputs});

  ExpressionEvaluatorPtr step_ee = rc->NewStepExpressionEvaluator(ctx, s);
  // The args are evaluated before the action's own env is merged, so they see the inputs but not
  // runs.env.
  for (std::string& word : *cmd) word = step_ee->Interpolate(ctx, word);

  // Only the values the action file declares are evaluated: the rest of the step environment
  // holds run-time data (branch names, exported variables) that must never be read as
  // expressions.
  mergeIntoMap(*s, s->getEnv(), {&action.Runs.Env});
  ExpressionEvaluatorPtr env_ee = rc->NewStepExpressionEvaluator(ctx, s);
  EnvMap& env = s->getEnv();
  for (const auto& [name, raw] : action.Runs.Env) {
    auto it = env.find(name);
    // Names whose merged value holds no expression are left as they are. A failing expression
    // fails the step, unlike the Interpolate calls above.
    if (it == env.end() || !hasExpression(it->second)) continue;
    auto value = env_ee->InterpolateChecked(ctx, it->second);
    if (!value) return base::Errorf("evaluating the action's variable %s: %w", name, value.error());
    it->second = std::move(*value);
  }
  return {};
}

std::unique_ptr<container::ExecutionsEnvironment> newStepContainer(
    const base::Context& ctx, step* s, const std::string& image, std::vector<std::string> cmd,
    std::vector<std::string> entrypoint, bool config_options) {
  RunContext* rc = s->getRunContext();
  const Config& config = *rc->Config;
  model::Step* model = s->getStepModel();

  auto writer = rc->outputWriter(ctx);

  std::vector<std::string> env_list;
  // The RUNNER_* entries come after the step's variables, so they follow any of the same name in
  // the list.
  for (const auto& [name, value] : s->getEnv())
    env_list.push_back(base::Sprintf("%s=%s", name, value));
  env_list.push_back(base::Sprintf("RUNNER_TOOL_CACHE=%s", container::kLinuxToolCache));
  env_list.push_back("RUNNER_OS=Linux");
  env_list.push_back(base::Sprintf("RUNNER_ARCH=%s", container::HostRunnerArch()));
  env_list.push_back(base::Sprintf("RUNNER_TEMP=%s", container::kLinuxTempDir));

  const std::string job_name = rc->jobContainerName();
  auto input = std::make_shared<container::NewContainerInput>();
  input->Image = image;
  input->Cmd = std::move(cmd);
  input->Entrypoint = std::move(entrypoint);
  // Built from the job container's name and "STEP-" plus the step ID.
  input->Name = createContainerName({job_name, "STEP-" + model->ID});
  input->Env = std::move(env_list);
  input->Stdout = writer;
  input->Stderr = writer;
  input->Privileged = config.Privileged;
  input->UsernsMode = config.UsernsMode;
  input->Platform = config.ContainerArchitecture;
  if (config_options) input->ConfigOptions = config.ContainerOptions;
  input->AutoRemove = config.AutoRemove;
  input->ValidVolumes = rc->validVolumes();
  input->AllocatePTY = config.AllocatePTY;
  // The configured workdir is translated into the job environment's path when there is one.
  input->WorkingDir =
      rc->JobContainer ? rc->JobContainer->ToContainerPath(config.Workdir) : config.Workdir;
  auto [binds, mounts] = rc->GetBindsAndMounts(ctx);
  if (isHostJob(rc)) {
    input->NetworkMode = "default";
    // A host job has no job volumes: naming them would make the engine create volumes that no
    // clean-up removes. The step sees the job's working directory and per-job files (whose
    // host paths its variables name) bound at the same paths instead.
    mounts.clear();
    // Each directory is bound at the same path inside and outside, and listed as a valid volume.
    for (const std::string& dir : {input->WorkingDir, rc->JobContainer->GetJixPath()}) {
      binds.push_back(dir + ":" + dir);
      input->ValidVolumes.push_back(dir);
    }
  } else {
    // Outside a host job, the step shares the job container's network namespace.
    input->NetworkMode = "container:" + job_name;
  }
  input->Binds = std::move(binds);
  input->Mounts = std::move(mounts);
  return container::NewContainer(input);
}

base::Error runStepContainer(const base::Context& ctx, step* s,
                             std::shared_ptr<container::ExecutionsEnvironment> c, bool force_pull,
                             common::Executor before) {
  if (!c) return base::Error::New("could not make the step's container");
  const Config& config = *s->getRunContext()->Config;
  std::vector<common::Executor> sequence;
  if (before) sequence.push_back(before);
  sequence.push_back(c->Pull(force_pull));
  // Without container reuse, a leftover container of the same name is removed before creating.
  if (!config.ReuseContainers) sequence.push_back(c->Remove());
  sequence.push_back(c->Create(config.ContainerCapAdd, config.ContainerCapDrop));
  sequence.push_back(c->Start(true));
  common::Executor remove =
      config.ReuseContainers ? c->Close() : common::NewPipelineExecutor(c->Remove(), c->Close());
  // A step ended by its timeout or by cancellation has an ended context; its container is still
  // removed, on a context of its own that only a budget bounds.
  common::Executor cleanup([remove](const base::Context& step_ctx) {
    // WithoutCancel drops the step's cancellation and deadline; the 60-second budget alone bounds
    // the removal.
    auto [fresh, cancel] =
        base::WithTimeout(base::WithoutCancel(step_ctx), kStepContainerCleanupBudget);
    base::Error err = remove(fresh);
    cancel();
    return err;
  });
  // The cleanup runs after the sequence even when a stage failed.
  return common::NewPipelineExecutor(std::move(sequence)).Finally(cleanup)(ctx);
}

base::Error execAsDocker(const base::Context& ctx, actionStep* step, const std::string& action_name,
                         const std::string& action_dir, bool local, const std::string& base_dir) {
  RunContext* rc = step->getRunContext();
  model::Step* model = step->getStepModel();
  const model::Action& action = *step->getActionModel();
  const Config& config = *rc->Config;

  std::string image;
  bool force_pull = false;
  std::shared_ptr<container::ReadCloser> context_stream;
  common::Executor build;
  if (action.Runs.Image.starts_with(kDockerScheme)) {
    image = action.Runs.Image.substr(sizeof(kDockerScheme) - 1);
    // Only pulled images honour ForcePull; built images use ForceRebuild in buildActionImage.
    force_pull = config.ForcePull;
  } else {
    auto source = actionBuildSource(action_dir, local, base_dir, action.Runs.Image);
    if (!source) return source.error();
    image = dockerActionImageTag(step->getGithubContext(ctx).Repository, action_name, local);
    // context_stream is captured by reference. This is valid because the build runs inside
    // runStepContainer before this function returns.
    build = common::Executor([=, &context_stream, source = *source](const base::Context& c) {
      return buildActionImage(c, step, image, action_dir, local, source, &context_stream);
    });
  }
  struct closeStream {
    std::shared_ptr<container::ReadCloser>* stream;
    ~closeStream() {
      if (*stream) (*stream)->Close();
    }
  } close_stream{&context_stream};

  ExpressionEvaluatorPtr ee = rc->NewStepExpressionEvaluator(ctx, step);
  // The step's `with.args` are evaluated, then split as shell words. Only when that yields nothing
  // are the action's args used, and only on that path does evalDockerArgs merge the inputs and
  // runs.env into the step environment.
  auto cmd = container::SplitShellWords(ee->Interpolate(ctx, withInput(*model, "args")));
  if (!cmd) return cmd.error();
  if (cmd->empty()) {
    *cmd = action.Runs.Args;
    if (base::Error err = evalDockerArgs(ctx, step, action, &*cmd)) return err;
  }
  std::vector<std::string> entrypoint =
      fields(ee->Interpolate(ctx, withInput(*model, "entrypoint")));
  if (entrypoint.empty() && !action.Runs.Entrypoint.empty()) {
    auto words = container::SplitShellWords(action.Runs.Entrypoint);
    if (!words) return words.error();
    entrypoint = std::move(*words);
  }

  std::shared_ptr<container::ExecutionsEnvironment> c =
      newStepContainer(ctx, step, image, std::move(*cmd), std::move(entrypoint), true);
  return runStepContainer(ctx, step, c, force_pull, build);
}

}  // namespace jix::runner
