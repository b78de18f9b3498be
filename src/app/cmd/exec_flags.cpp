// The flags of `exec` and the command itself.
#include <CLI/CLI.hpp>

#include "app/cmd/cmd.h"
#include "app/cmd/exec.h"

namespace tarvo::cmd {

// Binds each flag to a field of args, so args must outlive the parser: CLI11 writes parsed values
// straight into the referenced fields. always_capture_default makes help show each field's value
// at registration time as its default.
void addExecFlags(CLI::App* app, executeArgs& args) {
  app->option_defaults()->always_capture_default();
  // A list flag takes one value per use and keeps every use.
  auto list = [](CLI::Option* o) {
    // TakeAll keeps the values of every occurrence in order. Disallowing extra args stops "--env a
    // b" from swallowing b, so each use adds exactly one element.
    return o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
  };

  app->add_flag("-l,--list", args.runList, "list workflows");
  app->add_option("-j,--job", args.job, "run a specific job ID");
  app->add_option("-E,--event", args.event, "run a event name");
  app->add_option("-W,--workflows", args.workflowsPath, "path to workflow file(s)");
  app->add_option("-C,--directory", args.workdir, "working directory");
  app->add_flag("--no-recurse", args.noWorkflowRecurse,
                "Flag to disable running workflows from subdirectories of specified path in "
                "'--workflows'/'-W' flag");
  app->add_flag("--detect-event", args.autodetectEvent,
                "Use first event type from workflow as event that triggered the workflow");
  app->add_flag("-p,--pull", args.forcePull, "pull docker image(s) even if already present");
  app->add_flag("--rebuild", args.forceRebuild,
                "rebuild local action docker image(s) even if already present");
  app->add_flag("--json", args.jsonLogger, "Output logs in json format");
  // Values are stored as typed, "myenv=foo" or bare "myenv"; nothing here splits them at '='.
  list(app->add_option(
      "--env", args.envs,
      "env to make available to actions with optional value (e.g. --env myenv=foo or --env "
      "myenv)"));
  app->add_option("--env-file", args.envfile,
                  "environment file to read and use as env in the containers");
  list(app->add_option(
      "-s,--secret", args.secrets,
      "secret to make available to actions with optional value (e.g. -s mysecret=foo or -s "
      "mysecret)"));
  list(app->add_option(
      "--var", args.vars,
      "variable to make available to actions with optional value (e.g. --var myvar=foo or "
      "--var myvar)"));
  app->add_flag("--insecure-secrets", args.insecureSecrets,
                "NOT RECOMMENDED! Doesn't hide secrets while printing logs.");
  app->add_flag("--privileged", args.privileged, "use privileged mode");
  app->add_option("--userns", args.usernsMode, "user namespace to use");
  app->add_option("--container-architecture", args.containerArchitecture,
                  "Architecture which should be used to run containers, e.g.: linux/amd64. If "
                  "not specified, will use host default architecture. Requires Docker server API "
                  "Version 1.41+. Ignored on earlier Docker server platforms.");
  app->add_option("--container-daemon-socket", args.containerDaemonSocket,
                  "Path to Docker daemon socket which will be mounted to containers");
  app->add_flag("--use-gitignore", args.useGitIgnore,
                "Controls whether paths specified in .gitignore should be copied into container");
  list(app->add_option(
      "--container-cap-add", args.containerCapAdd,
      "kernel capabilities to add to the workflow containers (e.g. --container-cap-add "
      "SYS_PTRACE)"));
  list(app->add_option(
      "--container-cap-drop", args.containerCapDrop,
      "kernel capabilities to remove from the workflow containers (e.g. --container-cap-drop "
      "SYS_PTRACE)"));
  app->add_option("--container-opts", args.containerOptions, "container options");
  // The parser only records the path string here; an empty value is left empty.
  app->add_option("--artifact-server-path", args.artifactServerPath,
                  "Defines the path where the artifact server stores uploads and retrieves "
                  "downloads from. If not specified, a fresh temporary directory is used and "
                  "removed when the run ends.");
  app->add_option("--artifact-server-addr", args.artifactServerAddr,
                  "Defines the address where the artifact server listens");
  app->add_option("--artifact-server-port", args.artifactServerPort,
                  "Defines the port where the artifact server listens (will only bind to "
                  "localhost).");
  app->add_option("--default-actions-url", args.defaultActionsURL,
                  "Defines the default url of action instance.");
  app->add_flag("--no-skip-checkout", args.noSkipCheckout, "Do not skip actions/checkout");
  app->add_flag("-d,--debug", args.debug, "enable debug log");
  app->add_flag("-n,--dryrun", args.dryrun, "dryrun mode");
  // newPlatformPicker returns this image whenever no -P entry matches a job's labels. Giving
  // "-self-hosted" here therefore applies to every job without a matching -P entry.
  app->add_option("-i,--image", args.image,
                  "Docker image to use. Use \"-self-hosted\" to run directly on the host.");
  // checkPlatforms checks these entries, and newPlatformPicker reads them in order, where a later
  // entry for the same label wins over an earlier one.
  list(app->add_option("-P,--platform", args.platforms,
                       "image for jobs whose runs-on has a label, as LABEL=IMAGE (e.g. -P "
                       "ubuntu-latest=node:20, or -P ubuntu-latest=-self-hosted to run those "
                       "jobs on the host); checked before --image"));
  app->add_option("--network", args.network,
                  "Specify the network to which the container will connect");
  // The flag name differs from the field it fills; newEngineConfig passes this field on as the
  // engine's GitHubInstance.
  app->add_option("--tarvo-instance", args.githubInstance, "Zelvo Git instance to use.");
}

// args is shared with the run lambda, so the fields CLI11 fills during parsing stay alive until
// the command runs. max_args is set to 20, while the lambda ignores the positional arguments it
// receives and the global args are not used.
Command NewExecCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>&) {
  auto args = std::make_shared<executeArgs>();
  Command c;
  c.app = root.add_subcommand("exec", "Run workflow locally.");
  c.max_args = 20;
  addExecFlags(c.app, *args);

  c.run = [args](const base::Context& ctx, const std::vector<std::string>&) {
    return runExec(ctx, *args);
  };
  return c;
}

}  // namespace tarvo::cmd
