/*
 * Fetches and runs remote actions. prepareActionExecutor, called by pre and again by main,
 * interpolates and parses `uses` and checks its path. It then either skips a checkout that the
 * working copy stands in for, fetches through the engine's action cache, or clones with Git into
 * actionDir and reads the metadata with every path resolved below the clone. The fields remote and
 * action carry the parse and the metadata between stages; once both are set, later calls return at
 * once. runMain either copies the working copy into the job environment for a skipped checkout or
 * runs the action from actionDir.
 */
#include "jix/runner/step_action_remote.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_action.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_path.h"
#include "jix/runner/step_print.h"

namespace jix::runner {

namespace {

// Same length and equal ignoring ASCII case, e.g. "Org/Repo" matches "org/repo".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Writes a file of a fetched action; an existing one (a read-only trampoline of an earlier
// run, or a link the repository holds under that name) is replaced, never written through.
base::Error writeHostFile(const std::string& path, std::string_view data, int mode) {
  // Removing first and then creating with O_EXCL and O_NOFOLLOW means a file or link that
  // reappears at the path between the two calls makes open fail instead of being written through;
  // a failed removal is ignored, since open reports any path that still exists.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  while (!data.empty()) {
    // write may store fewer bytes than asked for; the loop resumes with what is left and retries
    // on EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fs::PathError("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported too, rather than being treated as success.
  if (::close(fd) != 0) return base::fs::PathError("close", path, errno);
  return {};
}

}  // namespace

std::string stepActionRemote::actionDir() const {
  return rc->ActionCacheDir() + "/" + Step.UsesHash();
}

model::GithubContext stepActionRemote::getGithubContext(const base::Context& ctx) {
  model::GithubContext github = rc->getGithubContext(ctx);
  // Repository and ref are only set once `uses` has been parsed.
  if (remote) {
    github.ActionRepository = remote->Org + "/" + remote->Repo;
    github.ActionRef = remote->Ref;
  }
  return github;
}

bool stepActionRemote::skipsLocalCheckout(const base::Context& ctx) {
  // Skipped only for a parsed checkout action, when the configuration does not forbid it and the
  // run context judges this step a checkout of the job's own repository.
  if (!remote || !remote->IsCheckout() || rc->Config->NoSkipCheckout) return false;
  return rc->isLocalCheckout(rc->getGithubContext(ctx), Step);
}

std::string stepActionRemote::getIfExpression(const base::Context& ctx, stepStage stage) {
  switch (stage) {
    case stepStagePre:
      // A skipped checkout gets "false" so its pre stage does not run; otherwise the pre and post
      // conditions come from the metadata once it is read, and are empty before that.
      if (skipsLocalCheckout(ctx)) return "false";
      return action ? action->Runs.PreIf : "";
    case stepStageMain:
      return stepIfText(Step);
    case stepStagePost:
      return action ? action->Runs.PostIf : "";
  }
  return "";
}

bool stepActionRemote::cloneSkipTLS() const {
  if (!rc->Config->InsecureSkipTLS) return false;
  const std::string url =
      remote && !remote->URL.empty() ? remote->URL : rc->Config->DefaultActionURL();
  // The URL compared is the action's own, or the default action address when none was given; TLS
  // checks are skipped only when it equals the configured instance exactly.
  return url == rc->Config->GitHubInstance;
}

base::Result<RunContext*> stepActionRemote::getCompositeRunContext(const base::Context& ctx) {
  if (!remote) return base::Fail(base::Error::New("the composite action was not fetched"));
  const containerActionPaths paths =
      getContainerActionPaths(Step, filecollector::JoinPath(actionDir(), remote->Path), rc);
  // Made in the pre stage, then brought up to date for the main and post stages.
  return composite_.get(ctx, this, paths.containerActionDir, /*refresh=*/true);
}

base::Error stepActionRemote::fetchWithActionCache(const base::Context& ctx,
                                                   const std::string& token) {
  // The cache key and cacheDir are "org/repo", so every ref of one repository shares a key, and
  // the resolved commit picks the archive that is read.
  const std::string key = remote->Org + "/" + remote->Repo;
  // An action named without a host comes from the default action address, as a clone would.
  const std::string url = remote->CloneURL(rc->Config->DefaultActionURL());
  cacheDir = key;
  auto sha = rc->Config->ActionCache->Fetch(ctx, cacheDir, url, remote->Ref, token);
  if (!sha) {
    return base::Errorf("failed to fetch \"%s\" version \"%s\": %w", url, remote->Ref, sha.error());
  }
  resolvedSha = *sha;
  std::shared_ptr<jix::runner::ActionCache> cache = rc->Config->ActionCache;
  const std::string prefix = remote->Path;
  tarOpener open = actionCacheOpener(ctx, cache, cacheDir, resolvedSha, prefix);
  auto read = [&open](const std::string& name) { return readFileFromTar(open, name); };
  // Files can only be read from the cache's archive; any write the reader asks for fails with an
  // error.
  auto write = [](const std::string& name, const std::string&, int) {
    return base::Errorf("cannot write %s into an action kept by the action cache", name);
  };
  auto read_action = readAction(ctx, Step, actionDir(), remote->Path, read, write);
  if (!read_action) return read_action.error();
  action = std::move(*read_action);
  return {};
}

base::Error stepActionRemote::prepareActionExecutor(const base::Context& ctx) {
  // Both being set means an earlier stage already parsed and read the action; a skipped checkout
  // leaves action unset, so its later calls parse again.
  if (remote && action) return {};
  if (rc->ExprEval) {
    // `uses` is interpolated in place, so later calls and stages see the evaluated text.
    auto uses = rc->ExprEval->InterpolateChecked(ctx, Step.Uses);
    if (!uses) return base::Errorf("evaluating the step's uses %q: %w", Step.Uses, uses.error());
    Step.Uses = std::move(*uses);
  }
  std::optional<jix::runner::remoteAction> parsed = newRemoteAction(Step.Uses);
  if (!parsed) {
    return base::Errorf(
        "Expected format {org}/{repo}[/path]@ref. Actual '%s' Input string was not in a correct "
        "format",
        Step.Uses);
  }
  // The path names a directory of the fetched repository: it must not lead out of it. It is
  // kept cleaned ("sub/", "./sub" → "sub"), as everything after compares and strips it as text.
  if (!parsed->Path.empty()) {
    // joinBelow against "/" only checks that the path does not climb above its start, so a path
    // such as "../x" is refused.
    if (auto below = joinBelow("/", parsed->Path); !below) {
      return base::Errorf("the action path %q of %q leaves the action's repository", parsed->Path,
                          Step.Uses);
    }
    parsed->Path = filecollector::CleanPath(parsed->Path);
    // A path that cleans to "." names the repository root and is stored empty.
    if (parsed->Path == ".") parsed->Path.clear();
  }
  remote = std::move(parsed);
  auto log = common::Logger(ctx);
  // A skipped checkout returns before any fetch, leaving action unset.
  if (skipsLocalCheckout(ctx)) {
    log.Debugf("Skipping local actions/checkout because workdir was already copied");
    return {};
  }

  const Config& config = *rc->Config;
  // A replaced action is fetched from the public host with a token of its own; that token
  // serves this fetch only and never reaches the step's github context.
  std::string token = getGithubContext(ctx).Token;
  // Each listed repository is compared ignoring case; a match sends the fetch to the default
  // public host with the configured replacement token instead of the step's own.
  for (const std::string& replaced : config.ReplaceGheActionWithGithubCom) {
    if (equalFold(replaced, remote->Org + "/" + remote->Repo)) {
      remote->URL = std::string(kDefaultActionHost);
      token = config.ReplaceGheActionTokenWithGithubCom;
    }
  }

  // With an engine action cache, the fetch and all reads go through it and the Git clone below is
  // not used.
  if (config.ActionCache) return fetchWithActionCache(ctx, token);

  const std::string dir = actionDir();
  common::git::NewGitCloneExecutorInput input;
  input.URL = remote->CloneURL(config.DefaultActionURL());
  input.Ref = remote->Ref;
  input.Dir = dir;
  // The token is attached only when shouldCloneURLUseToken accepts the clone URL for the
  // configured instances; otherwise the clone runs without one.
  if (shouldCloneURLUseToken(config.GitHubInstance, config.trustedActionInstance(), input.URL)) {
    input.Token = token;
  }
  input.OfflineMode = config.ActionOfflineMode;
  input.Depth = config.ActionCloneDepth;
  input.InsecureSkipTLS = cloneSkipTLS();
  if (base::Error err = common::git::NewGitCloneExecutor(input)(ctx)) {
    // A shortened commit SHA gets its own message, naming the full commit when the error carries
    // one and an empty string otherwise.
    if (base::Is(err, common::git::ErrShortRef())) {
      const auto* detail = base::As<common::git::Error>(err);
      return base::Errorf(
          "Unable to resolve action `%s`, the provided ref `%s` is the shortened version of a "
          "commit SHA, which is not supported. Please use the full commit SHA `%s` instead",
          Step.Uses, remote->Ref, detail ? detail->Commit() : "");
    }
    return err;
  }

  // The clone lock is taken after the clone and before any file of the action directory is
  // resolved or read.
  auto lock = common::git::AcquireCloneLock(ctx, dir);
  if (!lock) return lock.error();
  // The repository's links are followed only while they stay inside the clone: a link to
  // another cached action or to any file of this machine is refused. (A path missing from the
  // repository is left to the reads below, whose not-found errors lead to the fallbacks.)
  std::string location = filecollector::JoinPath(dir, remote->Path);
  // A location that cannot be resolved because it is missing stays as joined; any other failure,
  // such as a link leading out of the clone, ends the fetch.
  if (auto resolved = resolveBelowOnHost(dir, location)) {
    location = std::move(*resolved);
  } else if (!base::IsKind(resolved.error(), base::ErrorKind::kNotFound)) {
    return base::Errorf("the action %q is outside its repository: %w", Step.Uses, resolved.error());
  }
  auto read = [&dir, &location](const std::string& name) -> base::Result<std::string> {
    // Each name is resolved again below the clone, so a link inside the action directory still
    // cannot reach outside it.
    auto file = resolveBelowOnHost(dir, filecollector::JoinPath(location, name));
    if (!file) return base::Fail(file.error());
    return base::fs::ReadFile(*file);
  };
  auto write = [&dir, &location](const std::string& name, const std::string& data, int mode) {
    // The parent directory is resolved below the clone at each write, then writeHostFile replaces
    // whatever sits at the name.
    auto parent = resolveBelowOnHost(dir, location);
    if (!parent) return parent.error();
    return writeHostFile(filecollector::JoinPath(*parent, name), data, mode);
  };
  auto read_action = readAction(ctx, Step, dir, remote->Path, read, write);
  if (!read_action) return read_action.error();
  action = std::move(*read_action);
  return {};
}

common::Executor stepActionRemote::pre() {
  return common::Executor([this](const base::Context& ctx) -> base::Error {
    env.clear();
    if (base::Error err = prepareActionExecutor(ctx)) return err;
    // A skipped checkout or missing metadata leaves nothing to run before main; this is logged and
    // is not an error.
    if (!action) {
      common::Logger(ctx).Debugf("skip pre step for '%s': no action model available",
                                 Step.String());
      return {};
    }
    if (!hasPreStep(&*action)) return {};
    return runStepExecutor(this, stepStagePre, runPreStep(this))(ctx);
  });
}

common::Executor stepActionRemote::main() {
  return common::Executor([this](const base::Context& ctx) -> base::Error {
    // Runs again for main so that a step whose pre stage did not prepare it still gets its action;
    // it returns at once when pre already did.
    if (base::Error err = prepareActionExecutor(ctx)) return err;
    return runStepExecutor(this, stepStageMain, common::Executor([this](const base::Context& c) {
                             return runMain(c);
                           }))(ctx);
  });
}

base::Error stepActionRemote::runMain(const base::Context& ctx) {
  printRunActionHeader(ctx, &Step, env, rc);
  struct endGroup {
    const base::Context& ctx;
    ~endGroup() { common::Logger(ctx).WithField("raw_output", true).Info("::endgroup::"); }
  } end_group{ctx};

  // A skipped checkout runs no action: with a bound workspace there is nothing to copy, and
  // otherwise the working copy is copied to `with.path` inside the job's workspace.
  if (skipsLocalCheckout(ctx)) {
    const Config& config = *rc->Config;
    if (config.BindWorkdir) {
      common::Logger(ctx).Debugf(
          "Skipping local actions/checkout because you bound your workspace");
      return {};
    }
    if (!rc->JobContainer) return base::Error::New("the job has no environment to copy into");
    std::string path;
    if (auto it = Step.With.find("path"); it != Step.With.end()) {
      path = rc->NewStepExpressionEvaluator(ctx, this)->Interpolate(ctx, it->second);
    }
    // The checkout path is relative to the workspace and stays inside it.
    auto target = joinBelow(rc->JobContainer->ToContainerPath(config.Workdir), path);
    if (!target) return base::Errorf("the checkout path %q: %w", path, target.error());
    return rc->JobContainer->CopyDir(*target, config.Workdir + "/.", config.UseGitIgnore)(ctx);
  }
  // The action runs from actionDir with the parsed remote passed along, or null when none was
  // parsed.
  return runAction(this, actionDir(), remote ? &*remote : nullptr)(ctx);
}

common::Executor stepActionRemote::post() { return actionPostStage(this); }

}  // namespace jix::runner
