#include "pkg/config/config.h"

namespace tarvo::config {

// Every key below is read back by LoadDefault to the value written here.
const std::string_view Example = R"(# Example configuration file. It is safe to copy this file and use it as is;
# `tarvo-runner generate-config > config.yaml` produces it.

log:
  # The level of logging, can be trace, debug, info, warn, error, fatal, panic.
  # trace and debug also print the caller (file:line) of each message.
  # Default is info. It concerns only the runner's own log on standard error,
  # not the job logs streamed to the forge.
  level: info

runner:
  # Where to store the registration result.
  file: .runner
  # Execute how many tasks concurrently at the same time.
  capacity: 1
  # Extra environment variables to run jobs.
  envs:
    A_TEST_ENV_NAME_1: a_test_env_value_1
    A_TEST_ENV_NAME_2: a_test_env_value_2
  # Extra environment variables to run jobs from a file.
  # It will be ignored if it's empty or the file doesn't exist.
  env_file: .env
  # The timeout for a job to be finished.
  # Please note that the forge instance also has a timeout (3h by default) for the job.
  # So the job could be stopped by the forge instance if its timeout is shorter than this.
  timeout: 3h
  # The timeout for the runner to wait for running jobs to finish when shutting down.
  # Any running jobs that haven't finished after this timeout will be cancelled.
  shutdown_timeout: 0s
  # Whether skip verifying the TLS certificate of the forge instance.
  insecure: false
  # The timeout for fetching the job from the forge instance.
  fetch_timeout: 5s
  # The interval for fetching the job from the forge instance.
  fetch_interval: 2s
  # The maximum interval for fetching the job from the forge instance.
  # While idle, the runner backs off exponentially up to this value.
  # Set it to fetch_interval to disable the back-off. A value of zero or less means 5s,
  # and a value below fetch_interval is raised to fetch_interval.
  fetch_interval_max: 5s
  # Task workspaces older than this are removed while the runner is idle.
  # A value of zero or less disables the cleanup.
  workdir_cleanup_age: 24h
  # How often the idle cleanup runs. A value of zero or less disables the cleanup.
  idle_cleanup_interval: 10m
  # The interval at which buffered log rows are sent to the forge.
  log_report_interval: 5s
  # The longest time a log row may wait in the buffer before it is sent.
  log_report_max_latency: 3s
  # Send the buffered log rows at once when this many have accumulated.
  log_report_batch_size: 100
  # The interval at which the task state is sent to the forge.
  # State is also sent at once when a step starts or stops.
  state_report_interval: 5s
  # The deadline of each attempt of the final log and state report of a task.
  report_close_timeout: 10s
  # A mirror for actions fetched from the default action host, e.g. https://mirror.example/
  # Leave it empty to fetch from the default host.
  github_mirror: ''
  # Fetch actions with a shallow clone.
  action_shallow_clone: true
  # The labels of a runner are used to determine which jobs the runner can run, and how to run them.
  # Like: "macos-arm64:host" or "ubuntu-latest:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-latest"
  # If it's empty when registering, it will ask for inputting labels.
  # If it's empty when executing `daemon`, the labels in the `.runner` file will be used.
  labels:
    - "ubuntu-latest:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-latest"
    - "ubuntu-24.04:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-24.04"
    - "ubuntu-22.04:docker://docker.zelvo.org/tarvo/runner-images:ubuntu-22.04"
  # Allocate a pseudo-terminal for the processes of steps.
  allocate_pty: false
  # A host executable run after each task, e.g. to clean up.
  # Warning: heartbeats to the forge stop while it runs. Its output goes to the runner's log,
  # and a non-zero exit status is only logged as a warning.
  post_task_script: ''
  # The hard limit of the post-task script's run time.
  post_task_script_timeout: 5m

cache:
  # Enable cache server to use the cache action.
  enabled: true
  # The directory to store the cache data.
  # If it's empty, the cache data will be stored in $HOME/.cache/jixcache.
  dir: ""
  # The host of the cache server.
  # It's not for the address to listen, but the address to connect from job containers.
  # So 0.0.0.0 is a bad choice, leave it empty to detect automatically.
  host: ""
  # The port of the cache server.
  # 0 means to use a random available port.
  port: 0
  # The external cache server URL. Valid only when enabled is true.
  # If it's specified, the runner will use this URL as the ACTIONS_CACHE_URL rather than start a server by itself.
  # The URL should generally end with "/".
  external_server: ""
  # The shared secret of the external cache server. Required when external_server is set.
  # Configure the same value on every runner and on the tarvo-runner cache-server.
  external_secret: ""
  # Reuse the actions already in the cache instead of fetching them again.
  offline_mode: false

container:
  # Specifies the network to which the container will connect.
  # Could be host, bridge or the name of a custom network.
  # If it's empty, the runner will create a network automatically.
  # (The deprecated key network_mode is still read.)
  network: ""
  # Options used when the runner creates a network for a job.
  network_create_options:
    enable_ipv4: true
    enable_ipv6: false
  # Whether to use privileged mode or not when launching task containers (privileged mode is required for Docker-in-Docker).
  privileged: false
  # Any other options to be used when the container is started (e.g., --add-host=my.zelvo.host:host-gateway).
  options:
  # The parent directory of a job's working directory.
  # NOTE: There is no need to add the first '/' of the path as the runner will add it automatically.
  # If the path starts with '/', the '/' will be trimmed.
  # For example, if the parent directory is /path/to/my/dir, workdir_parent should be path/to/my/dir
  # If it's empty, /workspace will be used.
  # Purely numeric subdirectories are reserved for task workspaces and may be removed by idle cleanup.
  workdir_parent:
  # Volumes (including bind mounts) can be mounted to containers. Glob patterns are supported: '*' matches within a path segment, '**' across segments.
  # You can specify multiple volumes. If the sequence is empty, no volumes can be mounted.
  # For example, if you only allow containers to mount the `data` volume and all the json files in `/src`, you should change the config to:
  # valid_volumes:
  #   - data
  #   - /src/*.json
  # If you want to allow any volume, please use the following configuration:
  # valid_volumes:
  #   - '**'
  valid_volumes: []
  # Overrides the docker client host with the specified one.
  # If it's empty, the runner will find an available docker host automatically.
  # If it's "-", the runner will find an available docker host automatically, but the docker host won't be mounted to the job containers and service containers.
  # If it's not empty or "-", the specified docker host will be used. An error will be returned if it doesn't work.
  docker_host: ""
  # Pull docker image(s) even if already present
  force_pull: true
  # Rebuild docker image(s) even if already present
  force_rebuild: false
  # Always require a reachable docker daemon, even if not required by the runner's labels.
  require_docker: false
  # How long to wait for the docker daemon to be reachable.
  docker_timeout: 0s
  # Bind the workspace to the host filesystem instead of using a docker volume.
  bind_workdir: false

host:
  # The parent directory of a job's working directory.
  # If it's empty, $HOME/.cache/jix/ will be used.
  workdir_parent:

metrics:
  # Enable the Prometheus metrics endpoint.
  # It is served at /metrics, with a liveness check at /healthz, without authentication.
  enabled: false
  # The address the metrics endpoint listens on.
  addr: "127.0.0.1:9101"
)";

}  // namespace tarvo::config
