/*
 * Turns image, network and volume chores into executors that run against the Docker engine, plus
 * the helpers they share. Each executor gets its own client from GetDockerClient, and a
 * ClientCloser closes it when the lambda returns, so no client outlives one call. Pull and build
 * progress arrives as JSON lines: ParseDockerMessage decodes each line and DockerResponseLogger
 * turns it into a log entry, stopping on the first error message. A pull first asks
 * ImageExistsLocally, then builds its options from parsePlatform and from either the input's
 * credentials or the stored Docker config read by LoadDockerAuthConfig.
 */
#include "jix/container/docker_images.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http_header.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_auth.h"
#include "jix/container/docker_build_context.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_reference.h"

namespace jix::container {
namespace {

using nlohmann::json;

// Upper bound of 65536 bytes on one progress line in logDockerResponse; it also bounds the
// unfinished tail kept between reads, so a stream without line feeds cannot grow the buffer
// without limit.
constexpr size_t kMaxResponseLine = 64 * 1024;

// Closes a client when the operation that made it ends.
struct ClientCloser {
  // Not owned; a null pointer makes the destructor do nothing.
  docker::Client* cli;
  ~ClientCloser() {
    // The close result is dropped because a destructor cannot return it; the close runs on every
    // return path of the enclosing lambda, early error returns included.
    if (cli) (void)cli->Close();
  }
};

// One pull with its progress stream in the job log.
base::Error PullOnce(const base::Context& ctx, docker::Client& cli, const std::string& image,
                     const docker::ImagePullOptions& options) {
  // Each line goes to Line, and the error Line returns for an error message is what the callback
  // returns to ImagePull.
  DockerResponseLogger progress(common::Logger(ctx), /*is_error=*/false);
  return cli.ImagePull(ctx, image, options,
                       [&](std::string_view line) { return progress.Line(line); });
}

}  // namespace

base::Result<dockerMessage> ParseDockerMessage(std::string_view line) {
  // Passing false makes parse return a discarded value instead of throwing, so malformed input
  // becomes an error result.
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error::New("not valid JSON"));
  if (!j.is_object()) return base::Fail(base::Error::New("not a JSON object"));
  dockerMessage m;
  auto take = [](const json& v, std::string_view key, std::string* out) -> base::Error {
    // A JSON null leaves the field empty, the same as an absent key.
    if (v.is_null()) return {};
    // A non-string value is an error that names its JSON type with an article, e.g. {"id": 5}
    // gives "field id must be a string, found a number".
    if (!v.is_string()) {
      return base::Errorf("field %s must be a string, found %s %s", key,
                          std::string_view(v.is_array() || v.is_object() ? "an" : "a"),
                          std::string(v.type_name()));
    }
    *out = v.get<std::string>();
    return {};
  };
  // Unknown keys are skipped, and the first field of the wrong type ends the parse with its error.
  // id, stream, error, status and progress must match exactly, while errorDetail and its message
  // key match case-insensitively.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    base::Error err;
    if (key == "id") {
      err = take(*it, key, &m.ID);
    } else if (key == "stream") {
      err = take(*it, key, &m.Stream);
    } else if (key == "error") {
      err = take(*it, key, &m.Error);
    } else if (key == "status") {
      err = take(*it, key, &m.Status);
    } else if (key == "progress") {
      err = take(*it, key, &m.Progress);
    } else if (base::http::EqualFold(key, "errorDetail") && it->is_object()) {
      for (auto d = it->begin(); d != it->end(); ++d) {
        if (base::http::EqualFold(d.key(), "message"))
          err = take(*d, "errorDetail.message", &m.ErrorDetail.Message);
        // Only a message key of the wrong type stops the inner loop; other detail keys are
        // ignored.
        if (err) break;
      }
    }
    if (err) return base::Fail(err);
  }
  return m;
}

base::Error DockerResponseLogger::Line(std::string_view line) {
  auto msg = ParseDockerMessage(line);
  // is_error_ picks error or debug level for everything this logger writes, error messages
  // included.
  auto write = [&](std::string text) {
    logger_.Log(is_error_ ? base::log::Level::kError : base::log::Level::kDebug, std::move(text));
  };
  // A line that does not parse is noted at debug level and otherwise ignored, so a stray non-JSON
  // line never ends the stream.
  if (!msg) {
    logger_.Debugf("Unable to unmarshal line [%s] ==> %v", line, msg.error());
    return {};
  }
  // error takes precedence over errorDetail.message, and both over status and stream; either error
  // field ends the stream with its text as the error.
  if (!msg->Error.empty()) {
    write(msg->Error);
    return base::Error::New(msg->Error);
  }
  if (!msg->ErrorDetail.Message.empty()) {
    write(msg->ErrorDetail.Message);
    return base::Error::New(msg->ErrorDetail.Message);
  }
  // A status line carries its layer id, e.g. status "Downloading", id "abc" and progress "[=> ]"
  // log "Downloading :: abc :: [=> ]".
  if (!msg->Status.empty()) {
    if (!msg->Progress.empty()) {
      write(base::Sprintf("%s :: %s :: %s\n", msg->Status, msg->ID, msg->Progress));
    } else {
      write(base::Sprintf("%s :: %s\n", msg->Status, msg->ID));
    }
  } else if (!msg->Stream.empty()) {
    write(msg->Stream);
  } else {
    // A line with none of the known fields is noted at debug level and is not an error.
    logger_.Debugf("Unable to handle line: %s", line);
  }
  return {};
}

base::Error logDockerResponse(const base::log::Entry& logger, ReadCloser* stream, bool is_error) {
  // With no stream there is nothing to read or close, so this is a success.
  if (!stream) return {};
  DockerResponseLogger lines(logger, is_error);
  std::string pending;
  char buf[8192];
  base::Error result;
  bool done = false;
  while (!done) {
    // An empty result or a count of 0 means the input is over.
    auto n = stream->Read(buf, sizeof buf);
    if (!n || *n == 0) {
      // A read failure ends the stream like its end does; a last line without a line feed
      // still counts.
      if (!pending.empty() && pending.size() <= kMaxResponseLine) result = lines.Line(pending);
      break;
    }
    pending.append(buf, *n);
    size_t start = 0;
    // Complete lines are handled in place, and start moves past each line feed so the unfinished
    // remainder stays in pending. E.g. pending "a\nbc" handles "a", ends with start 2 and keeps
    // "bc" for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // A CRLF ending loses its carriage return before the length check and the parse.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // An overlong line stops reading without an error, so result keeps whatever it held.
      if (line.size() > kMaxResponseLine) {
        done = true;
        break;
      }
      if (base::Error err = lines.Line(line)) {
        result = err;
        done = true;
        break;
      }
    }
    // Once done, everything is dropped; otherwise only the lines already handled are erased.
    pending.erase(0, done ? pending.size() : start);
    // A partial line already past the limit also stops reading, which keeps pending within the
    // limit plus one buffer.
    if (pending.size() > kMaxResponseLine) done = true;
  }
  // The stream is closed on every exit, after an error line too, so the caller must not close it
  // again.
  stream->Close();
  return result;
}

base::Result<std::optional<docker::Platform>> parsePlatform(std::string_view platform) {
  if (platform.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on every slash and keeps empty pieces, so "linux//amd64" gives three pieces with an
  // empty middle one and is refused.
  while (true) {
    size_t slash = platform.find('/', start);
    parts.emplace_back(
        platform.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool ok = parts.size() == 2 || parts.size() == 3;
  for (const auto& p : parts) ok = ok && !p.empty();
  if (!ok) {
    return base::Fail(base::Errorf("invalid platform %q: expected os/arch[/variant]", platform));
  }
  // E.g. "Linux/ARM64/V8" gives OS linux, Architecture arm64 and Variant v8, while "linux" alone
  // or four pieces fail above.
  docker::Platform p;
  p.OS = base::AsciiLower(parts[0]);
  p.Architecture = base::AsciiLower(parts[1]);
  if (parts.size() == 3) p.Variant = base::AsciiLower(parts[2]);
  return p;
}

std::string cleanImage(const base::Context& ctx, const std::string& image) {
  // Normalises through ParseAnyReference, e.g. "ubuntu:22.04" becomes
  // "docker.io/library/ubuntu:22.04"; on failure the error is logged and the result is empty.
  auto ref = docker::ParseAnyReference(image);
  if (!ref) {
    common::Logger(ctx).Error(ref.error().message());
    return "";
  }
  return ref->String();
}

base::Result<docker::AuthConfig> LoadDockerAuthConfig(const base::Context& ctx,
                                                      const std::string& image) {
  auto log = common::Logger(ctx);
  auto config = docker::LoadConfigFile();
  if (!config) {
    log.Warnf("Could not load docker config: %v", config.error());
    return base::Fail(config.error());
  }
  // The Hub credentials key is the default. It is kept for an empty or unparsable image and for
  // docker.io or index.docker.io names, because Hub credentials are stored under kIndexServer
  // rather than under a domain.
  std::string key = docker::kIndexServer;
  if (!image.empty()) {
    auto named = docker::ParseNormalizedNamed(image);
    if (!named) {
      log.Warnf("Could not normalize image reference: %v", named.error());
    } else if (named->Domain != docker::kDefaultDomain &&
               named->Domain != docker::kLegacyDefaultDomain) {
      // E.g. "ghcr.io/org/app" looks up the key "ghcr.io".
      key = named->Domain;
    }
  }
  auto auth = config->GetAuthConfig(ctx, key);
  if (!auth) {
    log.Warnf("Could not get auth config from docker config: %v", auth.error());
    return base::Fail(auth.error());
  }
  return auth;
}

std::optional<std::map<std::string, docker::AuthConfig>> LoadDockerAuthConfigs(
    const base::Context& ctx) {
  auto log = common::Logger(ctx);
  auto config = docker::LoadConfigFile();
  if (!config) {
    log.Warnf("Could not load docker config: %v", config.error());
    return std::nullopt;
  }
  // Any failure here yields nullopt after a warning, so callers go on without stored credentials.
  auto all = config->GetAllCredentials(ctx);
  if (!all) {
    log.Warnf("Could not get docker auth configs: %v", all.error());
    return std::nullopt;
  }
  return std::move(*all);
}

base::Result<docker::ImagePullOptions> getImagePullOptions(
    const base::Context& ctx, const NewDockerPullExecutorInput& input) {
  docker::ImagePullOptions options;
  // A malformed platform fails the options before any credential lookup.
  auto platform = parsePlatform(input.Platform);
  if (!platform) return base::Fail(platform.error());
  if (*platform) options.Platform = docker::FormatPlatform(**platform);
  auto log = common::Logger(ctx);
  // Explicit credentials are used only when both are non-empty; one alone falls through to the
  // stored config.
  if (!input.Username.empty() && !input.Password.empty()) {
    log.Debugf("using authentication for docker pull");
    options.RegistryAuth =
        docker::EncodeAuthConfig({.Username = input.Username, .Password = input.Password});
    return options;
  }
  auto auth = LoadDockerAuthConfig(ctx, input.Image);
  // An unreadable Docker config or a failed lookup fails the options, and with them the pull.
  if (!auth) return base::Fail(auth.error());
  // An entry with neither username nor password leaves RegistryAuth empty, so the pull is
  // anonymous; an entry with either one is encoded.
  if (auth->Username.empty() && auth->Password.empty()) return options;
  log.Infof("using DockerAuthConfig authentication for docker pull");
  options.RegistryAuth = docker::EncodeAuthConfig(*auth);
  return options;
}

base::Result<bool> ImageExistsLocally(const base::Context& ctx, const std::string& image,
                                      const std::string& platform) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return base::Fail(cli.error());
  ClientCloser closer{cli->get()};
  auto inspect = (*cli)->ImageInspectWithRaw(ctx, image);
  if (!inspect) {
    // Not found is an answer (false), not an error; any other inspect failure is passed up.
    if (docker::IsErrNotFound(inspect.error())) return false;
    return base::Fail(inspect.error());
  }
  if (platform.empty() || platform == "any") return true;
  // Compared exactly, without variant and without case folding: "linux/amd64" matches an image
  // that reports linux and amd64, while "linux/arm64/v8" never matches.
  return base::Sprintf("%s/%s", inspect->Os, inspect->Architecture) == platform;
}

base::Result<bool> RemoveImage(const base::Context& ctx, const std::string& image, bool force,
                               bool prune_children) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return base::Fail(cli.error());
  ClientCloser closer{cli->get()};
  // Inspecting first makes a missing image return false instead of an error, and lets removal
  // target the resolved image id rather than the reference text.
  auto inspect = (*cli)->ImageInspectWithRaw(ctx, image);
  if (!inspect) {
    if (docker::IsErrNotFound(inspect.error())) return false;
    return base::Fail(inspect.error());
  }
  auto removed =
      (*cli)->ImageRemove(ctx, inspect->Id, {.Force = force, .PruneChildren = prune_children});
  if (!removed) return base::Fail(removed.error());
  return true;
}

common::Executor NewDockerPullExecutor(NewDockerPullExecutorInput input) {
  return [input = std::move(input)](const base::Context& ctx) -> base::Error {
    auto log = common::Logger(ctx);
    log.Debugf("docker pull %v", input.Image);
    // A dry run stops after logging, before any engine call.
    if (common::Dryrun(ctx)) return {};
    if (!input.ForcePull) {
      // The existence check uses the input text as given, not the cleaned reference.
      auto exists = ImageExistsLocally(ctx, input.Image, input.Platform);
      // A failed check logs false here and then aborts the pull below, wrapped with the image and
      // platform.
      log.Debugf("Image exists? %v", exists.value_or(false));
      if (!exists) {
        return base::Errorf("unable to determine if image already exists for image '%s' (%s): %w",
                            input.Image, input.Platform, exists.error());
      }
      if (*exists) return {};
    }
    std::string image = cleanImage(ctx, input.Image);
    log.Debugf("pulling image '%v' (%s)", image, input.Platform);
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    ClientCloser closer{cli->get()};
    auto options = getImagePullOptions(ctx, input);
    if (!options) return options.error();
    base::Error err = PullOnce(ctx, **cli, image, *options);
    // The retry happens only when credentials were sent and the error text contains
    // "unauthorized"; the second attempt uses the same options minus RegistryAuth, and its result
    // is final.
    if (err && !options->RegistryAuth.empty() &&
        err.message().find("unauthorized") != std::string::npos) {
      log.Errorf(
          "pulling image '%v' (%s) failed with credentials %s retrying without them, please "
          "check for stale docker config files",
          image, input.Platform, err.message());
      options->RegistryAuth.clear();
      err = PullOnce(ctx, **cli, image, *options);
    }
    return err;
  };
}

common::Executor NewDockerBuildExecutor(NewDockerBuildExecutorInput input) {
  return [input = std::move(input)](const base::Context& ctx) -> base::Error {
    auto log = common::Logger(ctx);
    if (!input.Platform.empty()) {
      log.Infof("docker build -t %s --platform %s %s", input.ImageTag, input.Platform,
                input.ContextDir);
    } else {
      log.Infof("docker build -t %s %s", input.ImageTag, input.ContextDir);
    }
    if (common::Dryrun(ctx)) return {};
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    ClientCloser closer{cli->get()};
    log.Debugf("Building image from '%v'", input.ContextDir);
    docker::ImageBuildOptions options;
    options.Tags = {input.ImageTag};
    options.Remove = true;
    // A failed step would otherwise leave its stopped container on the runner's engine.
    options.ForceRemove = true;
    // This is nullopt when credentials cannot be loaded, and the build then goes on without them.
    options.AuthConfigs = LoadDockerAuthConfigs(ctx);
    options.Dockerfile = input.Dockerfile;
    auto platform = parsePlatform(input.Platform);
    if (!platform) return platform.error();
    if (*platform) options.Platform = docker::FormatPlatform(**platform);

    std::unique_ptr<ReadCloser> archive;
    // A given context stream is used as is and not closed here; only an archive made from
    // ContextDir is owned and closed after the build.
    Reader* build_context = input.BuildContext.get();
    if (!build_context) {
      auto made = docker::createBuildContext(ctx, input.ContextDir, input.Dockerfile);
      if (!made) return made.error();
      archive = std::move(*made);
      build_context = archive.get();
    }
    log.Debugf("Creating image from context dir '%s' with tag '%s' and platform '%s'",
               input.ContextDir, input.ImageTag, input.Platform);
    DockerResponseLogger progress(log, /*is_error=*/false);
    base::Error err = (*cli)->ImageBuild(
        ctx, build_context, options, [&](std::string_view line) { return progress.Line(line); });
    // The archive is closed whether or not the build succeeded, and its close result is not
    // reported.
    if (archive) archive->Close();
    return err;
  };
}

common::Executor NewDockerNetworkCreateExecutor(std::string name,
                                                NewDockerNetworkCreateExecutorInput input) {
  return [name = std::move(name), input](const base::Context& ctx) -> base::Error {
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    ClientCloser closer{cli->get()};
    // All networks are listed and names compared exactly, so any existing network of that name,
    // whatever its driver, counts as done.
    auto networks = (*cli)->NetworkList(ctx, {});
    if (!networks) return networks.error();
    for (const auto& n : *networks) {
      if (n.Name == name) {
        common::Logger(ctx).Debugf("Network %v exists", name);
        return {};
      }
    }
    docker::NetworkCreateRequest req;
    req.Name = name;
    req.Driver = "bridge";
    req.Scope = "local";
    // Unset optionals leave the address family to the engine.
    req.EnableIPv4 = input.EnableIPv4;
    req.EnableIPv6 = input.EnableIPv6;
    auto created = (*cli)->NetworkCreate(ctx, req);
    return created ? base::Error() : created.error();
  };
}

common::Executor NewDockerNetworkRemoveExecutor(std::string name) {
  return [name = std::move(name)](const base::Context& ctx) -> base::Error {
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    ClientCloser closer{cli->get()};
    auto networks = (*cli)->NetworkList(ctx, {});
    if (!networks) return networks.error();
    auto log = common::Logger(ctx);
    // Every network with this name is considered, and each is inspected so that one still holding
    // containers is skipped.
    for (const auto& n : *networks) {
      if (n.Name != name) continue;
      auto inspected = (*cli)->NetworkInspect(ctx, n.Id);
      // A failed inspect ends the executor with that error, leaving later matches untouched.
      if (!inspected) return inspected.error();
      if (!inspected->Containers.empty()) {
        log.Debugf("Refusing to remove network %v because it still has active endpoints", name);
        continue;
      }
      // A failed removal is only logged at debug level and the loop goes on, so the executor still
      // succeeds.
      if (base::Error err = (*cli)->NetworkRemove(ctx, n.Id)) log.Debugf("%v", err);
    }
    return {};
  };
}

common::Executor NewDockerVolumeRemoveExecutor(std::string volume, bool force) {
  return [volume = std::move(volume), force](const base::Context& ctx) -> base::Error {
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    ClientCloser closer{cli->get()};
    // Results are compared by exact name below before anything is removed.
    auto volumes = (*cli)->VolumeList(ctx, {{"name", {volume}}});
    if (!volumes) return volumes.error();
    for (const auto& v : *volumes) {
      if (v.Name != volume) continue;
      common::Logger(ctx).Debugf("docker volume rm %s", volume);
      // The dry-run check comes only after a match, so a dry run still queries the engine.
      if (common::Dryrun(ctx)) return {};
      return (*cli)->VolumeRemove(ctx, volume, force);
    }
    // With no exact match nothing is removed, and that is a success.
    return {};
  };
}

}  // namespace jix::container
