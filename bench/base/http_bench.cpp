// Throughput of the HTTP client and server on loopback: 1 GiB streamed each way (with the
// growth of the process's peak memory, which stays far below the body size), and small
// request/response round trips over a kept-alive connection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/http_client.h"
#include "base/http_server.h"

namespace base::http {
namespace {

// One GiB is 2^30 = 1,073,741,824 bytes; it is both the declared body length and the byte count
// each transfer must reach to count as a success.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// ru_maxrss is a high-water mark in kilobytes on Linux and never drops, so a later reading minus
// an earlier one shows only how far the peak grew in between.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The remaining count lives in a shared_ptr, so every copy of the returned callback drains the
// same budget; with total 10 and max 4 the calls yield 4, 4, 2 and then 0 bytes.
BodySource ZeroSource(uint64_t total) {
  auto left = std::make_shared<uint64_t>(total);
  return [left](char* buf, size_t max) -> Result<size_t> {
    // The minimum is taken in uint64_t before narrowing, so the result never exceeds max and the
    // cast to size_t cannot truncate.
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, *left));
    std::memset(buf, 0, n);
    *left -= n;
    return n;
  };
}

// Replaces whatever proxy the default options carry with a default-constructed ProxyConfig.
ClientOptions Direct() {
  ClientOptions o;
  o.proxy = ProxyConfig{};
  return o;
}

void BM_DownloadGiB(benchmark::State& state) {
  Server server([](ServerRequest&, ServerResponse& res) {
    res.SetStream(ZeroSource(kGiB), kGiB, "application/octet-stream");
  });
  // A failed start skips the whole benchmark before any client is made.
  if (Error err = server.Start()) return state.SkipWithError(err.message().c_str());
  Client client(Direct());
  // Sampled after the server and client exist, so their setup does not count toward the reported
  // growth.
  long rss_before = PeakRssKiB();
  for (auto _ : state) {
    Request req;
    req.url = server.url() + "/blob";
    uint64_t got = 0;
    // Chunks are counted and dropped instead of kept; returning an empty Error lets the stream
    // continue.
    auto resp = client.Stream(Background(), req, nullptr, [&](std::string_view chunk) -> Error {
      got += chunk.size();
      return {};
    });
    // A short body counts as a failure just like an error result, and returning stops any
    // remaining iterations.
    if (!resp || got != kGiB) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  // For example, 2048 KiB of peak growth is reported as 2.0 MiB.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - rss_before) / 1024;
}
BENCHMARK(BM_DownloadGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_UploadGiB(benchmark::State& state) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    uint64_t got = 0;
    Error err = req.ReadBody([&](std::string_view chunk) -> Error {
      got += chunk.size();
      return {};
    });
    // The reply is the decimal byte count, for example "1073741824", which the client compares
    // against std::to_string(kGiB).
    res.SetBody(err ? "error" : std::to_string(got), "text/plain");
  });
  if (Error err = server.Start()) return state.SkipWithError(err.message().c_str());
  Client client(Direct());
  long rss_before = PeakRssKiB();
  for (auto _ : state) {
    Request req;
    req.method = "PUT";
    req.url = server.url() + "/blob";
    req.body_source = ZeroSource(kGiB);
    req.body_length = kGiB;
    auto resp = client.Do(Background(), req);
    if (!resp || resp->body != std::to_string(kGiB)) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - rss_before) / 1024;
}
BENCHMARK(BM_UploadGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SmallRoundTrip(benchmark::State& state) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    // An unreadable request body is echoed back as an empty body.
    auto body = req.ReadAll();
    res.SetBody(body.value_or(""), "application/proto");
  });
  if (Error err = server.Start()) return state.SkipWithError(err.message().c_str());
  Client client(Direct());
  // The request is built once and reused unchanged by every iteration.
  Request req;
  req.method = "POST";
  req.url = server.url() + "/runner.v1.RunnerService/FetchTask";
  req.headers.Add("Content-Type", "application/proto");
  req.body = std::string(200, 'x');
  for (auto _ : state) {
    auto resp = client.Do(Background(), req);
    if (!resp || resp->status != 200) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace base::http

// BENCHMARK_MAIN defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
