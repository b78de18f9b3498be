// What a job needs from Docker beyond its containers: images (present locally, pulled with
// the right registry credentials, or built from a Dockerfile for container actions), a private
// network for the job and its services, and the removal of the job's volumes. Each operation
// makes its own engine client and closes it when done. The JSON progress streams of pulls and
// builds become job log lines.
//
// Thread safety: the executors and functions share nothing; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "jix/common/executor.h"
#include "jix/container/container.h"
#include "jix/container/docker_client.h"
#include "jix/container/docker_types.h"

namespace jix::container {

struct NewDockerPullExecutorInput {
  std::string Image;
  bool ForcePull = false;
  std::string Platform;
  std::string Username;
  std::string Password;
};

struct NewDockerBuildExecutorInput {
  std::string ContextDir;  // directory on the runner's machine
  std::string Dockerfile;  // relative to the context
  // A ready tar stream of the context; nullptr: ContextDir is archived.
  std::shared_ptr<Reader> BuildContext;
  std::string ImageTag;
  std::string Platform;
};

// Address families of a job network; unset: the engine's default.
struct NewDockerNetworkCreateExecutorInput {
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
};

// One line of the engine's JSON progress stream.
struct dockerMessage {
  struct ErrorDetailT {
    std::string Message;  // "message"
  };
  std::string ID;            // "id"
  std::string Stream;        // "stream"
  std::string Error;         // "error"
  ErrorDetailT ErrorDetail;  // "errorDetail"
  std::string Status;        // "status"
  std::string Progress;      // "progress"
};

// Decodes one progress line.
base::Result<dockerMessage> ParseDockerMessage(std::string_view line);

// Makes `Image` present: unless forced, an image already there (for the platform) is kept;
// otherwise it is pulled with the given or stored credentials, and an "unauthorized" pull with
// credentials is retried once without them.
common::Executor NewDockerPullExecutor(NewDockerPullExecutorInput input);
// Builds `ImageTag` from the context directory (or the given context stream).
common::Executor NewDockerBuildExecutor(NewDockerBuildExecutorInput input);
// Creates a local bridge network of that name unless one exists.
common::Executor NewDockerNetworkCreateExecutor(std::string name,
                                                NewDockerNetworkCreateExecutorInput input);
// Removes the networks of that name that no container uses any more.
common::Executor NewDockerNetworkRemoveExecutor(std::string name);
// Removes the volume of that name; a missing volume is a success.
common::Executor NewDockerVolumeRemoveExecutor(std::string volume, bool force);

// Whether the image is present; with a platform other than "" and "any", only when its
// os/arch is exactly that platform.
base::Result<bool> ImageExistsLocally(const base::Context& ctx, const std::string& image,
                                      const std::string& platform);
// Removes the image when present (true); false when it is not there.
base::Result<bool> RemoveImage(const base::Context& ctx, const std::string& image, bool force,
                               bool prune_children);

// The stored credentials for the registry of `image` (Docker Hub's for an empty reference).
base::Result<docker::AuthConfig> LoadDockerAuthConfig(const base::Context& ctx,
                                                      const std::string& image);
// Every stored credential by registry, or nullopt when they cannot be had.
std::optional<std::map<std::string, docker::AuthConfig>> LoadDockerAuthConfigs(
    const base::Context& ctx);

// "os/arch[/variant]", lower-cased; nullopt for "".
base::Result<std::optional<docker::Platform>> parsePlatform(std::string_view platform);
base::Result<docker::ImagePullOptions> getImagePullOptions(const base::Context& ctx,
                                                           const NewDockerPullExecutorInput& input);
// The canonical text of a reference ("ubuntu" → "docker.io/library/ubuntu"); "" (with an
// error in the log) when it cannot be parsed.
std::string cleanImage(const base::Context& ctx, const std::string& image);

// Logs the lines of a progress stream one by one (see logDockerResponse).
class DockerResponseLogger {
 public:
  DockerResponseLogger(base::log::Entry logger, bool is_error)
      : logger_(std::move(logger)), is_error_(is_error) {}
  // Handles one line; an error message in it ends the stream with that error.
  base::Error Line(std::string_view line);

 private:
  base::log::Entry logger_;
  bool is_error_;
};

// Reads a progress stream line by line (up to 64 KiB a line; a longer line ends the reading)
// and logs it at error level with `is_error`, else at debug level. The first error message in
// the stream ends it with that error. nullptr is a success. The stream is closed at the end.
base::Error logDockerResponse(const base::log::Entry& logger, ReadCloser* stream, bool is_error);

}  // namespace jix::container
