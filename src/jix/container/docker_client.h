// The runner's own Docker Engine API client. It reaches the engine the way the Docker client
// does: DOCKER_HOST names a unix socket ("unix:///var/run/docker.sock", the default), a TCP
// address ("tcp://host:2376", with TLS client certificates from DOCKER_CERT_PATH when
// DOCKER_TLS_VERIFY or DOCKER_CERT_PATH is set) or an SSH destination ("ssh://user@host",
// through `ssh ... docker system dial-stdio`); DOCKER_API_VERSION fixes the API version,
// otherwise it is negotiated with the engine through /_ping.
//
// Plain calls go through base::http::Client; calls whose answer is a stream read as it
// arrives (attach, exec start, archive download) get a Conn of their own; progress streams
// (pull, build) are handed to a callback line by line.
//
// Errors: an engine answer of 4xx or 5xx is the error "Error response from daemon: <message>"
// with an EngineError detail; 404 answers also have kind kNotFound (IsErrNotFound).
//
// Thread safety: a Client may be used from several threads at once; Close must not race with
// calls in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/container.h"
#include "jix/container/docker_conn.h"
#include "jix/container/docker_types.h"

namespace base::http {
class Client;
}

namespace jix::container::docker {

class SshTunnel;

inline constexpr char kDefaultDockerHost[] = "unix:///var/run/docker.sock";
// The newest API version this client speaks; the engine may make it older.
inline constexpr char kDefaultAPIVersion[] = "1.47";
// The version an engine speaks when its ping does not say (the oldest with /_ping headers).
inline constexpr char kFallbackAPIVersion[] = "1.24";

// How to reach the engine.
struct ClientOptions {
  std::string host;         // DOCKER_HOST syntax; empty: kDefaultDockerHost
  std::string api_version;  // fixed API version; empty: negotiate
  // A directory holding ca.pem, cert.pem and key.pem: TLS with client certificates. Empty
  // with an https:// host: those of the files that the configuration directory holds.
  std::string cert_path;
  // With cert_path: verify the engine's certificate (DOCKER_TLS_VERIFY).
  bool tls_verify = true;
  // The ssh program for ssh:// hosts.
  std::string ssh_program = "ssh";
};

// The TLS files of a certificate directory.
inline constexpr char kTLSCAFile[] = "ca.pem";
inline constexpr char kTLSCertFile[] = "cert.pem";
inline constexpr char kTLSKeyFile[] = "key.pem";

// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY (a set
// DOCKER_TLS_VERIFY without DOCKER_CERT_PATH takes the certificates from the configuration
// directory, $DOCKER_CONFIG or ~/.docker).
ClientOptions ClientOptionsFromEnv();

// Detail of an engine answer that was an error.
struct EngineError : base::ErrorDetail {
  int status = 0;
  std::string message;
};
bool IsErrNotFound(const base::Error& err);

// Filters of listings: name → accepted values.
using Filters = std::map<std::string, std::vector<std::string>>;

struct PingResult {
  std::string APIVersion;
  std::string OSType;
  bool Experimental = false;
};

struct ContainerListOptions {
  bool All = false;
  Filters filters;
};

struct ContainerRemoveOptions {
  bool RemoveVolumes = false;
  bool RemoveLinks = false;
  bool Force = false;
};

struct AttachOptions {
  bool Stream = false;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool Logs = false;
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;
  bool CopyUIDGID = false;
};

struct ImagePullOptions {
  std::string RegistryAuth;  // the encoded X-Registry-Auth value; empty: none
  std::string Platform;      // "os/arch[/variant]"; empty: the engine's
};

struct ImageBuildOptions {
  std::vector<std::string> Tags;
  bool Remove = false;  // remove intermediate containers after a successful build
  bool ForceRemove = false;
  bool NoCache = false;
  bool PullParent = false;
  std::string Dockerfile;
  std::optional<std::map<std::string, AuthConfig>> AuthConfigs;
  std::string Platform;
  StringMap BuildArgs;
  StringMap Labels;
  std::string Target;
  std::string NetworkMode;
};

struct ImageRemoveOptions {
  bool Force = false;
  bool PruneChildren = false;
};

// Receives each line (without its line feed) of a JSON progress stream as it arrives. An
// error stops the reading and is returned by the call.
using ProgressHandler = std::function<base::Error(std::string_view line)>;

// Encodes credentials as the engine's X-Registry-Auth header value (URL-safe base64 of JSON).
std::string EncodeAuthConfig(const AuthConfig& auth);

class Client {
 public:
  // A client for `options`; no connection is made yet (an ssh:// host starts its local
  // forwarding socket here).
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Releases the connections (and an ssh tunnel). Calls after it fail.
  base::Error Close();

  const std::string& DaemonHost() const { return options_.host; }
  // The API version requests use now.
  std::string ClientVersion() const;
  const Endpoint& endpoint() const { return endpoint_; }

  base::Result<PingResult> Ping(const base::Context& ctx);
  // Pings and, unless the version is fixed, adopts the older of ours and the engine's. A
  // failed ping is returned and the next call tries again.
  base::Error NegotiateAPIVersion(const base::Context& ctx);

  base::Result<ContainerCreateResponse> ContainerCreate(
      const base::Context& ctx, const Config& config, const HostConfig& host_config,
      const NetworkingConfig* networking, const Platform* platform, const std::string& name);
  base::Result<ContainerJSON> ContainerInspect(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<ContainerSummary>> ContainerList(const base::Context& ctx,
                                                            const ContainerListOptions& options);
  base::Error ContainerStart(const base::Context& ctx, const std::string& id);
  // The attached stream; the caller reads it (multiplexed unless the container has a
  // terminal) and closes it.
  base::Result<std::unique_ptr<Conn>> ContainerAttach(const base::Context& ctx,
                                                      const std::string& id,
                                                      const AttachOptions& options);
  // Waits until the container reaches `condition` ("not-running", "next-exit", "removed").
  base::Result<ContainerWaitResponse> ContainerWait(const base::Context& ctx, const std::string& id,
                                                    const std::string& condition);
  base::Error ContainerRemove(const base::Context& ctx, const std::string& id,
                              const ContainerRemoveOptions& options);

  // Returns the exec instance's id.
  base::Result<std::string> ContainerExecCreate(const base::Context& ctx,
                                                const std::string& container,
                                                const ExecConfig& config);
  // Starts the exec instance attached: the stream carries its output until it ends.
  base::Result<std::unique_ptr<Conn>> ContainerExecAttach(const base::Context& ctx,
                                                          const std::string& exec_id, bool tty);
  base::Result<ExecInspect> ContainerExecInspect(const base::Context& ctx,
                                                 const std::string& exec_id);

  // Unpacks the tar stream `content` below `path` in the container; the stream is sent as it
  // is read.
  base::Error CopyToContainer(const base::Context& ctx, const std::string& container,
                              const std::string& path, Reader* content,
                              const CopyToContainerOptions& options);
  // A tar stream of `path` in the container, read as it arrives.
  base::Result<std::unique_ptr<Conn>> CopyFromContainer(const base::Context& ctx,
                                                        const std::string& container,
                                                        const std::string& path);

  base::Result<ImageInspect> ImageInspectWithRaw(const base::Context& ctx,
                                                 const std::string& image);
  // Pulls `ref` (a tag "latest" is added when it has neither tag nor digest); the progress
  // stream goes to `on_line`.
  base::Error ImagePull(const base::Context& ctx, const std::string& ref,
                        const ImagePullOptions& options, const ProgressHandler& on_line);
  // Builds from the tar stream `build_context`, sent as it is read.
  base::Error ImageBuild(const base::Context& ctx, Reader* build_context,
                         const ImageBuildOptions& options, const ProgressHandler& on_line);
  base::Result<std::vector<ImageDeleteResponseItem>> ImageRemove(const base::Context& ctx,
                                                                 const std::string& image,
                                                                 const ImageRemoveOptions& opts);
  // Tags the image `source` as `target` ("repo[:tag]").
  base::Error ImageTag(const base::Context& ctx, const std::string& source,
                       const std::string& target);
  // Image ids and tags of the images matching `filters`.
  base::Result<std::vector<ImageInspect>> ImageList(const base::Context& ctx,
                                                    const Filters& filters);

  base::Result<NetworkCreateResponse> NetworkCreate(const base::Context& ctx,
                                                    const NetworkCreateRequest& request);
  base::Result<std::vector<NetworkResource>> NetworkList(const base::Context& ctx,
                                                         const Filters& filters);
  base::Result<NetworkResource> NetworkInspect(const base::Context& ctx, const std::string& id);
  base::Error NetworkConnect(const base::Context& ctx, const std::string& network,
                             const std::string& container, const EndpointSettings* config);
  base::Error NetworkDisconnect(const base::Context& ctx, const std::string& network,
                                const std::string& container, bool force);
  base::Error NetworkRemove(const base::Context& ctx, const std::string& id);

  base::Result<Volume> VolumeCreate(const base::Context& ctx, const std::string& name,
                                    const StringMap& labels);
  base::Result<std::vector<Volume>> VolumeList(const base::Context& ctx, const Filters& filters);
  base::Error VolumeRemove(const base::Context& ctx, const std::string& name, bool force);

  base::Result<Version> ServerVersion(const base::Context& ctx);
  base::Result<docker::Info> Info(const base::Context& ctx);

 private:
  struct Call;

  explicit Client(ClientOptions options);
  base::Error Init();
  // "/v1.41" + path, negotiating the version first when that is still due.
  std::string VersionedPath(const base::Context& ctx, std::string_view path);
  // Sends a call and returns the body of a successful answer.
  base::Result<std::string> Do(const base::Context& ctx, const Call& call);
  base::Error DoStream(const base::Context& ctx, const Call& call, Reader* body,
                       const ProgressHandler& on_line);
  base::Result<std::unique_ptr<Conn>> OpenConn(const base::Context& ctx, const Call& call,
                                               bool upgrade);

  ClientOptions options_;
  Endpoint endpoint_;
  std::unique_ptr<base::http::Client> http_;
  std::unique_ptr<SshTunnel> tunnel_;
  mutable std::mutex mu_;
  std::string version_;
  bool negotiated_ = false;
  bool closed_ = false;
};

}  // namespace jix::container::docker
