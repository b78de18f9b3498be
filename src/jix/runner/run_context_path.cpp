// PATH bookkeeping of a run context: directories steps add, and how they reach a step's
// environment.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/http_header.h"
#include "jix/common/context_values.h"
#include "jix/container/tar_stream.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

namespace {

// Longest line of a PATH command file that is read.
constexpr size_t kMaxPathFileLine = 64 * 1024;

}  // namespace

// Puts ExtraPath in front of the environment's path variable. Example: ExtraPath {"/b", "/a"} and
// PATH "/usr/bin" give "/b", "/a", "/usr/bin" joined by the environment's separator.
void RunContext::ApplyExtraPath(const base::Context& ctx, EnvMap& env) {
  if (ExtraPath.empty() || !JobContainer) return;
  std::string name = JobContainer->GetPathVariableName();
  // Reuses the key that env already spells, such as "Path", so no second variable is added.
  if (JobContainer->IsEnvironmentCaseInsensitive()) {
    for (const auto& [k, v] : env) {
      if (base::http::EqualFold(k, name)) {
        name = k;
        break;
      }
    }
  }
  auto it = env.find(name);
  // An absent or empty value falls back to the image's value, then to the environment's default.
  if (it == env.end() || it->second.empty()) {
    // The image's variables do not change during the job: ask the engine once.
    if (!imageEnvCache || imageEnvOf != JobContainer.get()) {
      auto image_env = std::make_shared<EnvMap>();
      // A failed read is only logged; the empty map is still cached, so the engine is not asked
      // again for this environment.
      if (base::Error err = JobContainer->UpdateFromImageEnv(image_env.get())(ctx)) {
        common::Logger(ctx).Debugf("reading the image's environment: %v", err);
      }
      imageEnvCache = image_env;
      imageEnvOf = JobContainer.get();
    }
    const EnvMap& image_env = *imageEnvCache;
    auto found = image_env.find(name);
    std::string value = found == image_env.end() ? std::string() : found->second;
    if (value.empty()) value = JobContainer->DefaultPathVariable();
    env[name] = value;
  }
  std::vector<std::string> parts = ExtraPath;
  parts.push_back(env[name]);
  env[name] = JobContainer->JoinPathVariable(parts);
}

// Reads the file through an archive of the job environment and hands each non-empty line to
// addPath.
base::Error RunContext::UpdateExtraPath(const base::Context& ctx, const std::string& path) {
  if (common::Dryrun(ctx) || !JobContainer) return {};
  auto stream = JobContainer->GetContainerArchive(ctx, path);
  if (!stream) return stream.error();
  std::unique_ptr<container::ReadCloser> reader = std::move(*stream);
  struct Closer {
    container::ReadCloser* r;
    // Closes the stream on every return path below.
    ~Closer() { r->Close(); }
  } closer{reader.get()};

  container::TarReader tar(reader.get());
  auto header = tar.Next();
  if (!header) return header.error();
  // An archive with no entry adds nothing.
  if (!header->has_value()) return {};
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    auto n = tar.Content()->Read(buf, sizeof(buf));
    if (!n) return n.error();
    if (*n == 0) break;
    content.append(buf, *n);
  }
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    // Cuts a longer line to kMaxPathFileLine bytes and drops a trailing CR, so CRLF files work.
    std::string line = content.substr(pos, std::min(end - pos, kMaxPathFileLine));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) addPath(ctx, line);
    pos = end + 1;
  }
  return {};
}

}  // namespace jix::runner
