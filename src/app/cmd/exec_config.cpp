// The engine configuration of an `exec` run, made from its flags and what the run decided.
#include <algorithm>
#include <cctype>

#include "app/cmd/exec.h"
#include "base/log.h"

namespace tarvo::cmd {

namespace {

// Every volume and bind source may be mounted: the operator runs their own workflows.
constexpr const char* kAllVolumes = "**";

// Compares byte by byte after std::tolower, so "Ubuntu-Latest" equals "ubuntu-latest". Strings of
// different lengths are unequal before any byte is looked at. The cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Accepts an entry only when it has an '=' after at least one character. "=node:20" and
// "ubuntu-latest" are refused, while "ubuntu-latest=" passes with an empty image. Returns an empty
// error when every entry passes, including when there are none.
base::Error checkPlatforms(const executeArgs& args) {
  for (const std::string& entry : args.platforms) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      return base::Errorf("invalid --platform %q: write it as LABEL=IMAGE", entry);
    }
  }
  return {};
}

// Builds the label table once, splitting each entry at its first '=', so "a=b=c" maps label "a" to
// image "b=c". The picker tries the job's labels in their own order and scans the table from the
// end for each one; the first hit wins, and with no hit it falls back to --image. Example: with -P
// x=img1 -P x=img2 and labels {"y","x"}, y misses and x gives img2.
jix::runner::PlatformPickerFunc newPlatformPicker(const executeArgs& args) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const std::string& entry : args.platforms) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;  // refused by checkPlatforms
    table.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return [table = std::move(table), image = args.image](const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
      // A later entry for a label overrides an earlier one.
      for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (EqualFold(it->first, label)) return it->second;
      }
    }
    return image;
  };
}

// Copies flags and run-derived values into the engine config. Containers are always auto-removed
// and never reused, and the workdir is not bind-mounted. JIX_EXEC=true overwrites any env entry of
// that name taken from the run.
jix::runner::Config newEngineConfig(const executeArgs& args, const execRunValues& run) {
  jix::runner::Config c;
  c.Workdir = run.workdir;
  c.BindWorkdir = false;
  c.EventName = run.eventName;
  c.ReuseContainers = false;
  c.ForcePull = args.forcePull;
  c.ForceRebuild = args.forceRebuild;
  c.LogOutput = true;
  c.JSONLogger = args.jsonLogger;
  c.Env = run.env;
  c.Env["JIX_EXEC"] = "true";
  c.Vars = run.vars;
  c.Secrets = run.secrets;
  c.InsecureSecrets = args.insecureSecrets;
  c.Privileged = args.privileged;
  c.UsernsMode = args.usernsMode;
  c.ContainerArchitecture = args.containerArchitecture;
  c.ContainerDaemonSocket = args.containerDaemonSocket;
  c.UseGitIgnore = args.useGitIgnore;
  c.GitHubInstance = args.githubInstance;
  c.ContainerCapAdd = args.containerCapAdd;
  c.ContainerCapDrop = args.containerCapDrop;
  c.ContainerOptions = args.containerOptions;
  c.AutoRemove = true;
  c.ArtifactServerPath = run.artifactServerPath;
  c.ArtifactServerAddr = run.artifactServerAddr;
  c.ArtifactServerPort = run.artifactServerPort;
  c.ArtifactRuntimeToken = run.runtimeToken;
  c.NoSkipCheckout = args.noSkipCheckout;
  // The prefix is the exec prefix constant followed by the event and, when there is a run ID, "-"
  // and the ID; a push event with run ID 7 ends in "push-7".
  c.ContainerNamePrefix = kExecContainerNamePrefix + run.eventName;
  if (!run.runID.empty()) c.ContainerNamePrefix += "-" + run.runID;
  c.ContainerMaxLifetime = run.containerMaxLifetime;
  c.ContainerNetworkMode = args.network;
  c.DefaultActionInstance = args.defaultActionsURL;
  // Only a non-empty URL other than the default host counts as self-hosted; an empty URL does not.
  c.DefaultActionInstanceIsSelfHosted =
      !args.defaultActionsURL.empty() && args.defaultActionsURL != jix::runner::kDefaultActionHost;
  c.PlatformPicker = newPlatformPicker(args);
  c.ValidVolumes = {kAllVolumes};
  c.Token = c.GetToken();
  // Without --debug the job logger is held at info; with it, the level keeps the Config default.
  if (!args.debug) c.JobLoggerLevel = base::log::Level::kInfo;
  return c;
}

}  // namespace tarvo::cmd
