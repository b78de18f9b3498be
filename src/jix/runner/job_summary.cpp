// Step summaries: at the end of a job, each step's summary file goes to the forge when the
// forge has said it takes them.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_util.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/local_files.h"

namespace jix::runner {

namespace {

// Appended to every cut summary. Its length is taken out of the limit first, so that the notice
// itself fits inside `limit`.
constexpr std::string_view kTruncationNotice =
    "\n\n---\n\n*Job summary truncated: it exceeded the maximum allowed size.*\n";

// Values are trimmed, and an absent name gives an empty string. A variable holding only whitespace
// therefore counts as unset in the checks of tryUploadJobSummary.
std::string lookup(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : base::TrimSpace(it->second);
}

// Cuts an over-long summary to `limit` bytes, the notice included.
std::string truncateSummary(const base::Context& ctx, std::string body, const std::string& path,
                            size_t limit) {
  // With limit L and a notice of n bytes, the first L - n bytes are kept. A limit smaller than the
  // notice keeps no body bytes, and the result is the notice alone.
  if (body.size() <= limit) return body;
  size_t keep = limit > kTruncationNotice.size() ? limit - kTruncationNotice.size() : 0;
  body.resize(keep);
  body.append(kTruncationNotice);
  common::Logger(ctx).Warnf("job summary truncated: path=%s max=%d", path,
                            static_cast<int64_t>(limit));
  return body;
}

// One PUT of the summary; the status, or the transport error.
base::Result<int> putJobSummary(const base::Context& ctx, const base::http::Client& client,
                                const std::string& url, const std::string& token,
                                const std::string& body) {
  // Any HTTP status, error codes included, comes back as a value for uploadJobSummary to classify.
  // Only a transport failure is returned as an error.
  base::http::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "text/markdown; charset=utf-8");
  req.body = body;
  req.timeout = kJobSummaryRequestTimeout;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  return resp->status;
}

// Makes up to kJobSummaryAttempts tries and returns quietly on the first 2xx status. Otherwise it
// gives up with a single warning, so a failed upload never fails the job.
void uploadJobSummary(const base::Context& ctx, const base::http::Client& client,
                      const std::string& url, const std::string& token, const std::string& body) {
  base::Error last_error;
  int last_status = 0;
  for (int attempt = 1; attempt <= kJobSummaryAttempts; ++attempt) {
    auto status = putJobSummary(ctx, client, url, token, body);
    if (status && *status >= 200 && *status < 300) return;
    bool retry;
    // Transport errors are always retried. Among statuses, only 408, 429 and 5xx are retried; a
    // 404, for example, ends the loop after one try.
    if (!status) {
      last_error = status.error();
      last_status = 0;
      retry = true;
    } else {
      last_error = {};
      last_status = *status;
      retry = *status == 408 || *status == 429 || *status >= 500;
    }
    if (!retry || attempt == kJobSummaryAttempts) break;
    // A true result means the context ended during the delay, through cancellation or the phase
    // budget. Its error then replaces the last status in the warning.
    if (ctx.WaitFor(kJobSummaryRetryDelay)) {
      last_error = ctx.Err();
      last_status = 0;
      break;
    }
  }
  auto log = common::Logger(ctx);
  // last_error is set only by transport or context failures. A plain bad status is reported by its
  // number instead.
  if (last_error) {
    log.WithError(last_error).Warn("job summary upload failed");
  } else {
    log.Warnf("job summary upload failed: status=%d", last_status);
  }
}

}  // namespace

// Splits on commas and whitespace and compares whole words, case-sensitively. For example, "cache,
// job-summary" gives true and "job-summaries" gives false. Consecutive separators only compare an
// empty word.
bool hasJobSummaryCapability(std::string_view capabilities) {
  std::string word;
  auto flush = [&]() {
    bool found = word == "job-summary";
    word.clear();
    return found;
  };
  for (char c : capabilities) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (flush()) return true;
    } else {
      word.push_back(c);
    }
  }
  // The last word has no trailing separator, so it is checked here.
  return flush();
}

// Any failure gives 0, which tryUploadJobSummary treats as "do not upload". A negative JobID is
// returned as it is, and the caller's check `job_id <= 0` rejects it too.
int64_t extractJobIDFromRuntimeToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The token must have exactly three dot-separated parts; the middle one is decoded.
  if (parts.size() != 3) return 0;
  if (parts[1].find('=') != std::string_view::npos) return 0;  // unpadded form only
  if (parts[1].find_first_of("+/") != std::string_view::npos) return 0;
  auto payload = container::docker::Base64Decode(parts[1]);
  if (!payload) return 0;
  // Parsing runs without exceptions. Invalid JSON yields a discarded value, which is not an
  // object, so the result is 0.
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return 0;
  auto it = claims.find("JobID");
  // A JobID given as a string, such as "42", is not an integer and gives 0.
  if (it == claims.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Compares both paths with one leading slash removed and the rest cleaned. Failing that, it
// compares the entry with the requested path's last element, because the archive names a single
// file by its base name. For example, the entry "step-summary-0.md" matches the request
// "/j/workflow/step-summary-0.md".
bool archiveEntryMatchesPath(std::string_view entry, std::string_view requested) {
  auto clean = [](std::string_view p) {
    if (p.starts_with('/')) p.remove_prefix(1);
    return filecollector::CleanPath(p);
  };
  std::string e = clean(entry);
  std::string r = clean(requested);
  if (e == r) return true;
  // The last element of the requested path (the archive names a single file by its base name).
  std::string_view req = requested;
  while (req.size() > 1 && req.back() == '/') req.remove_suffix(1);
  std::string base;
  if (req.empty()) {
    base = ".";
  } else if (req.find_first_not_of('/') == std::string_view::npos) {
    base = "/";
  } else {
    auto slash = req.rfind('/');
    base = std::string(slash == std::string_view::npos ? req : req.substr(slash + 1));
  }
  return e == base;
}

// Returns the first regular file whose name matches `path`. It gives nullopt when the archive
// cannot be fetched, a read fails, or the archive ends without a match.
std::optional<std::string> readSingleFileFromContainerArchive(const base::Context& ctx,
                                                              container::ExecutionsEnvironment& env,
                                                              const std::string& path,
                                                              size_t limit) {
  auto stream = env.GetContainerArchive(ctx, path);
  if (!stream) return std::nullopt;
  std::unique_ptr<container::ReadCloser> reader = std::move(*stream);
  // Closes the stream on every return path out of the loop below.
  struct Closer {
    container::ReadCloser* r;
    ~Closer() { r->Close(); }
  } closer{reader.get()};
  container::TarReader tar(reader.get());
  for (;;) {
    auto header = tar.Next();
    if (!header || !header->has_value()) return std::nullopt;
    const auto& h = **header;
    if (!S_ISREG(h.mode) || !archiveEntryMatchesPath(h.name, path)) continue;
    std::string body;
    char buf[64 * 1024];
    // Each read is capped at limit + 1 - body.size(), so the body never exceeds limit + 1 bytes.
    // With limit 10, eleven bytes stop the loop and truncateSummary cuts the body. A read error
    // drops the whole summary rather than sending part of it.
    while (body.size() <= limit) {
      auto n = tar.Content()->Read(buf, std::min(sizeof buf, limit + 1 - body.size()));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      body.append(buf, *n);
    }
    return truncateSummary(ctx, std::move(body), path, limit);
  }
}

// The whole phase runs under kJobSummaryPhaseBudget. The loop over steps stops once that budget
// has expired.
void tryUploadJobSummary(const base::Context& ctx, RunContext* rc) {
  if (!rc || !rc->JobContainer || !rc->Config) return;
  auto [budget, cancel] = base::WithTimeout(ctx, kJobSummaryPhaseBudget);
  // From the configuration the task gave, not the job environment: a step can change that
  // one (GITHUB_ENV) and must not point the runner's own upload, with its token, elsewhere.
  const EnvMap& env = rc->Config->Env;
  std::string capabilities = lookup(env, "GIT_ACTIONS_CAPABILITIES");
  std::string runtime_url = lookup(env, "ACTIONS_RUNTIME_URL");
  std::string token = lookup(env, "ACTIONS_RUNTIME_TOKEN");
  std::string run_id = lookup(env, "GIT_RUN_ID");
  model::Job* job = rc->Run.Job();
  if (!hasJobSummaryCapability(capabilities) || runtime_url.empty() || token.empty() ||
      run_id.empty() || !job) {
    // Every early return cancels the timeout context.
    cancel();
    return;
  }
  int64_t job_id = extractJobIDFromRuntimeToken(token);
  if (job_id <= 0) {
    cancel();
    return;
  }
  while (runtime_url.ends_with('/')) runtime_url.pop_back();
  // Trailing slashes are stripped first. A runtime URL "R/" thus gives
  // "R/_apis/pipelines/workflows/<run>/jobs/<id>/steps/".
  std::string base_url =
      base::Sprintf("%s/_apis/pipelines/workflows/%s/jobs/%d/steps/", runtime_url, run_id, job_id);
  base::http::Client client;
  for (size_t i = 0; i < job->Steps.size() && !budget.Err(); ++i) {
    // The file index is the step's position in job->Steps, and the same index names the step in
    // the upload URL.
    std::string rel = base::Sprintf("workflow/step-summary-%d.md", static_cast<int64_t>(i));
    std::optional<std::string> body;
    if (!rc->LocalJixPath.empty()) {
      // The per-job directory is reachable directly: read at most limit + 1 bytes, never
      // through a link a step planted.
      if (auto data = readBeneath(rc->LocalJixPath, rel, kJobSummaryLimit + 1)) {
        // readBeneath was asked for limit + 1 bytes so that an over-long file is seen and cut. Any
        // read error, a missing file included, leaves body unset.
        body = truncateSummary(budget, std::move(*data), rc->LocalJixPath + "/" + rel,
                               kJobSummaryLimit);
      }
    } else {
      body = readSingleFileFromContainerArchive(
          budget, *rc->JobContainer, rc->JobContainer->GetJixPath() + "/" + rel, kJobSummaryLimit);
    }
    // A step without a summary file, or with an empty one, is skipped. An upload failure is only
    // logged, and the next step is still tried.
    if (!body || body->empty()) continue;
    uploadJobSummary(budget, client, base_url + std::to_string(i) + "/summary", token, *body);
  }
  cancel();
}

}  // namespace jix::runner
