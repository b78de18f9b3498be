// Jobs that call another workflow instead of running steps (`uses` on the job). The called
// file is found in the working copy, or fetched with Git into the action cache, planned for the
// event "workflow_call" and run by a nested plan runner whose run contexts know the calling job
// through a caller record: they see the calling job's `with` values as `inputs` and its
// `secrets`, and hand back their outputs and results to it.
//
// Thread safety: the executors run on the calling job's worker; the called workflow's own jobs
// run on workers of the nested runner. A fetched workflow's cache directory is named after the
// clone URL it came from and guarded by its clone lock while it is fetched and read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jix/common/executor.h"

namespace jix::runner {

struct RunContext;

// A workflow file in another repository:
// [URL/]owner/repo/.<platform>/workflows/<file>@<ref>.
struct remoteReusableWorkflow {
  std::string URL;  // scheme and host, or the forge's instance address
  std::string Org;
  std::string Repo;
  std::string Filename;  // the file name inside the workflow directory
  std::string Ref;
  std::string GitPlatform;  // the hidden directory without its dot: "tarvo", "github", …

  // URL/Org/Repo, with "https://" in front unless URL has an http(s) scheme.
  std::string CloneURL() const;
  // The workflow file relative to the repository's root: "./.<platform>/workflows/<file>".
  std::string FilePath() const;
};

// owner/repo/.<platform>/workflows/<file>@<ref>, with `instance` as URL; nullopt when `uses`
// has another form.
std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowWithPlat(std::string_view uses,
                                                                        std::string_view instance);
// http(s)://host/owner/repo/.<platform>/workflows/<file>@<ref>; nullopt for anything else.
std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowFromAbsoluteURL(
    std::string_view uses);

// The executor of a job whose `uses` names a workflow of this repository (./path/x.yml).
common::Executor newLocalReusableWorkflowExecutor(RunContext* rc);
// The executor of a job whose `uses` names a workflow of another repository.
common::Executor newRemoteReusableWorkflowExecutor(RunContext* rc);

}  // namespace jix::runner
