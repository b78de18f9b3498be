// hashFiles() bound to a job environment: the script is copied in and run with `node`; its
// result is the tagged line it writes last.
//
// The tag is a value made up for each call and handed to the script in its environment only.
// The script prints file names and patterns on its way, and a file may be named like a result
// line; without the tag in it, such a line is not taken for the result. (With a terminal the
// two output streams arrive merged, so the stream alone cannot tell them apart.)
#include "jix/runner/hash_files.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "jix/common/context_values.h"
#include "jix/common/line_writer.h"
#include "jix/exprparser/coerce.h"
#include "jix/exprparser/text.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/run_context.h"

namespace jix::runner {
namespace {

using exprparser::Value;

constexpr std::chrono::seconds kHashFilesTimeout{60};
constexpr std::string_view kFollowOption = "--follow-symbolic-links";
constexpr std::string_view kMarker = "__OUTPUT__";
constexpr size_t kTagBytes = 16;
constexpr size_t kSha256HexLength = 64;
// Output kept per stream: the result comes last, and the end of the output is what explains
// a failure.
constexpr size_t kKeptOutput = 64 * 1024;

// Keeps the last kKeptOutput bytes written.
class TailBuffer : public common::Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    if (data_.size() > 2 * kKeptOutput) data_.erase(0, data_.size() - kKeptOutput);
    return bytes.size();
  }
  std::string Contents() const {
    std::lock_guard lock(mu_);
    return data_.size() > kKeptOutput ? data_.substr(data_.size() - kKeptOutput) : data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Puts the environment's previous output streams back when the call ends, whatever happens.
class WriterSwap {
 public:
  WriterSwap(container::ExecutionsEnvironment& env, container::WriterPtr out,
             container::WriterPtr err)
      : env_(env), previous_(env.ReplaceLogWriter(std::move(out), std::move(err))) {}
  ~WriterSwap() { env_.ReplaceLogWriter(previous_.first, previous_.second); }
  WriterSwap(const WriterSwap&) = delete;
  WriterSwap& operator=(const WriterSwap&) = delete;

 private:
  container::ExecutionsEnvironment& env_;
  std::pair<container::WriterPtr, container::WriterPtr> previous_;
};

base::Result<std::string> NewTag() {
  auto tag = base::RandomHex(kTagBytes);
  if (!tag) {
    return base::Fail(base::Error::New("hashFiles: cannot read random bytes for the result tag"));
  }
  return tag;
}

bool IsDigest(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != kSha256HexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The digest in the result line tagged `tag`, looked for in `output`; nullopt when there is none.
std::optional<std::string> FindResult(std::string_view output, std::string_view tag) {
  const std::string start = std::string(kMarker) + std::string(tag) + ":";
  size_t at = output.rfind(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + start.size());
  size_t end = rest.find(kMarker);
  if (end == std::string_view::npos || !IsDigest(rest.substr(0, end))) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::string Excerpt(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  constexpr size_t kExcerpt = 2000;
  if (text.size() > kExcerpt) text = "..." + text.substr(text.size() - kExcerpt);
  return text;
}

// `node` is looked up the way step commands look up their programs: through the directories
// steps added to PATH, then the job's own PATH, else the image's or the environment's default.
// (A host environment gets no search path but the one its command is given.)
void withProgramSearchPath(const base::Context& ctx, RunContext& rc, container::EnvMap& env) {
  rc.ApplyExtraPath(ctx, env);
  container::ExecutionsEnvironment& job_env = *rc.JobContainer;
  const std::string name = job_env.GetPathVariableName();
  if (auto it = env.find(name); it != env.end() && !it->second.empty()) return;
  container::EnvMap image_env;
  if (base::Error err = job_env.UpdateFromImageEnv(&image_env)(ctx)) {
    common::Logger(ctx).Debugf("hashFiles: reading the image's environment: %v", err);
  }
  auto found = image_env.find(name);
  env[name] = found != image_env.end() && !found->second.empty() ? found->second
                                                                 : job_env.DefaultPathVariable();
}

struct HashRequest {
  std::vector<std::string> patterns;
  bool follow = false;
};

// The arguments as texts; a first one beginning with "--" is an option, not a pattern.
base::Result<HashRequest> ParseArgs(std::span<const Value> args) {
  HashRequest request;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string text = exprparser::ToString(args[i]);
    if (i == 0 && text.starts_with("--")) {
      if (!exprparser::text::EqualFold(text, kFollowOption)) {
        return base::Fail(base::Errorf(
            "Invalid glob option %s, available option: '--follow-symbolic-links'", text));
      }
      request.follow = true;
      continue;
    }
    request.patterns.push_back(std::move(text));
  }
  return request;
}

base::Result<Value> hashFiles(const base::Context& parent, RunContext& rc,
                              const HashRequest& request) {
  container::ExecutionsEnvironment& env = *rc.JobContainer;
  const std::vector<std::string>& patterns = request.patterns;
  const bool follow = request.follow;
  auto tag = NewTag();
  if (!tag) return base::Fail(tag.error());

  auto [ctx, cancel] = base::WithTimeout(parent, kHashFilesTimeout);
  container::EnvMap script_env = rc.Env;
  script_env["patterns"] = base::Join(patterns, "\n");
  if (follow) script_env["followSymbolicLinks"] = "true";
  script_env["hashFilesTag"] = *tag;
  withProgramSearchPath(ctx, rc, script_env);

  auto out = std::make_shared<TailBuffer>();
  auto err = std::make_shared<TailBuffer>();
  base::Error failure;
  {
    WriterSwap swap(env, out, err);
    const std::string jix = env.GetJixPath();
    failure = env.Copy(jix, {container::FileEntry{.Name = std::string(kHashFilesScriptPath),
                                                  .Mode = 0644,
                                                  .Body = std::string(kHashFilesScript)}})(ctx);
    if (failure) {
      cancel();
      return base::Fail(base::Errorf("hashFiles: cannot copy the hashing script: %w", failure));
    }
    const std::string script = jix + "/" + std::string(kHashFilesScriptPath);
    failure = env.Exec({"node", script}, std::move(script_env), "", "")(ctx);
  }
  cancel();
  const std::string err_text = err->Contents();
  if (failure) {
    return base::Fail(base::Errorf("hashFiles: the hashing script failed: %w: %s", failure,
                                   Excerpt(err_text.empty() ? out->Contents() : err_text)));
  }
  // The script writes its result to standard error; with a terminal both streams arrive as
  // standard output.
  std::optional<std::string> digest = FindResult(err_text, *tag);
  if (!digest) digest = FindResult(out->Contents(), *tag);
  if (!digest) {
    return base::Fail(
        base::Errorf("hashFiles: the hashing script gave no result: %s", Excerpt(err_text)));
  }
  return Value::Str(std::move(*digest));
}

}  // namespace

HashFilesBinding hashFilesBinding(RunContext* rc) {
  return [rc](const base::Context& ctx, std::span<const Value> args) -> base::Result<Value> {
    auto request = ParseArgs(args);
    if (!request) return base::Fail(request.error());
    // Checked at call time: the job-level evaluator is made before the environment exists.
    if (!rc->JobContainer) return Value::Str("");
    return hashFiles(ctx, *rc, *request);
  };
}

}  // namespace jix::runner
