/*
 * Tests the daemon's metrics HTTP server end to end. SetupDaemonMetrics or StartServer binds an
 * address, a request is fetched through a shared loopback client, and the exposition body is
 * parsed with regular expressions. The parsed result is then checked family by family and, when
 * promtool is installed, linted by it. Further cases cover shutdown when the context is cancelled,
 * dropping clients whose request head is too slow, reporting bad or busy addresses as errors, and
 * SplitHostPort's parsing rules. The metric objects and RunnerRegistry are process-wide, so the
 * order of the cases matters.
 */
#include "pkg/metrics/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/http_client.h"
#include "pkg/metrics/metrics.h"

// The cases share the process-wide registry when run in one process; the first one, which
// checks that nothing is registered while metrics are disabled, must then run first.

namespace tarvo::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The client is built on first use, never freed, and shared by every Get. Its empty proxy
// configuration sends requests straight to loopback, and the 10s timeout bounds each request.
base::http::Client& HTTP() {
  static base::http::Client* c = [] {
    base::http::ClientOptions o;
    o.proxy = base::http::ProxyConfig{};  // loopback only, whatever the environment says
    o.timeout = 10s;
    return new base::http::Client(o);
  }();
  return *c;
}

// Makes a plain GET under the background context. A transport failure comes back as the error, and
// any HTTP status counts as a result.
base::Result<base::http::Response> Get(const std::string& url) {
  base::http::Request req;
  req.url = url;
  return HTTP().Do(base::Background(), req);
}

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
  // Binding port 0 lets the kernel pick a free port, and getsockname reads which one it chose. The
  // socket is closed before returning, so another process could take the port in the meantime.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// The connect succeeds only while something accepts on the loopback port. A refused connection
// gives false.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A parsed exposition: TYPE and HELP per family, and every series line.
struct Exposition {
  // TYPE and HELP are keyed by family name. Each series keeps its labels in a std::map, so label
  // names come out sorted.
  std::map<std::string, std::string> type, help;
  struct Series {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
  };
  std::vector<Series> series;

  // Matches exact series names only, so histogram parts must be looked up with their _bucket, _sum
  // or _count suffix.
  std::vector<Series> Of(const std::string& name) const {
    std::vector<Series> out;
    for (const auto& s : series) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
};

// Every line must be either a HELP or TYPE comment or a series line; anything else is a test
// failure. For example, `a{x="1"} 2` gives name "a", label x mapped to "1", and value "2". Label
// values keep their escapes as written.
Exposition Parse(const std::string& text) {
  Exposition e;
  static const std::regex kMeta(R"(# (HELP|TYPE) (\S+) (.*))");
  static const std::regex kLine(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
  // A backslash followed by any character is consumed as one unit, so an escaped quote does not
  // end the value.
  static const std::regex kLabel(R"re(([a-zA-Z_]\w*)="((?:[^"\\]|\\.)*)")re");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kMeta)) {
      (m[1] == "HELP" ? e.help : e.type)[m[2]] = m[3];
    } else if (std::regex_match(line, m, kLine)) {
      Exposition::Series s{m[1], {}, m[4]};
      std::string labels = m[3];
      for (std::sregex_iterator it(labels.begin(), labels.end(), kLabel), end; it != end; ++it) {
        s.labels[(*it)[1]] = (*it)[2];
      }
      e.series.push_back(std::move(s));
    } else {
      ADD_FAILURE() << "unparsable line: " << line;
    }
  }
  return e;
}

// Runs `promtool check metrics` on `text`; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // The pid in the directory name keeps parallel test processes apart. The whole directory is
  // removed after the output is read.
  auto dir = std::filesystem::temp_directory_path() / ("metrics_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.txt") << text;
  std::string cmd = "promtool check metrics < " + (dir / "in.txt").string() + " > " +
                    (dir / "out.txt").string() + " 2>&1";
  // std::system returns a wait status. It is decoded at the return, and an abnormal exit gives -1.
  int status = std::system(cmd.c_str());
  std::ifstream out(dir / "out.txt");
  std::string output((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// command -v succeeds only when promtool is found on PATH.
bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

config::Config Cfg(bool enabled, std::string addr, int capacity) {
  config::Config cfg;
  cfg.Metrics.Enabled = enabled;
  cfg.Metrics.Addr = std::move(addr);
  cfg.Runner.Capacity = capacity;
  return cfg;
}

// With metrics disabled, no server is returned and the chosen port stays closed. This case must
// run first, because any earlier enabled case would already have filled RunnerRegistry.
TEST(MetricsServerTest, DisabledRegistersNothingAndListensNowhere) {
  int port = FreePort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto server = SetupDaemonMetrics(ctx, Cfg(false, "127.0.0.1:" + std::to_string(port), 4), "v1",
                                   "r", [] { return int64_t{0}; });
  EXPECT_EQ(server, nullptr);
  EXPECT_FALSE(Listening(port));
  // The objects work all the same; they are just not exposed.
  ReportLogBufferRows().Set(3);
  ReportLogBufferRows().Inc();
  EXPECT_EQ(ReportLogBufferRows().Value(), 4);
  // An empty gather shows that disabling skipped registration, even though the metric objects were
  // used just above.
  EXPECT_TRUE(RunnerRegistry().Gather().empty());
  cancel();
}

TEST(MetricsServerTest, ScrapeHoldsEverySeriesAndPassesPromtool) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int64_t> running{0};
  // The quotes in the runner name test label escaping. The running count is read through the
  // lambda at scrape time, not when the server is set up.
  auto server = SetupDaemonMetrics(ctx, Cfg(true, "127.0.0.1:0", 4), "1.2.3", "runner-\"x\"",
                                   [&running] { return running.load(); });
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(server->error()) << server->error().message();
  // If this second call registered anything again, the info family would show more than the single
  // series checked below.
  Init();  // a second call changes nothing

  // Alive before anything has been fetched.
  auto health = Get(server->url() + "/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");

  // Touch every label value the runner uses, as polling, jobs and reporting would.
  for (auto r : {kLabelResultTask, kLabelResultEmpty, kLabelResultError}) {
    // A labelled counter with no children writes nothing, so every label value is touched to make
    // each family appear in the scrape.
    PollFetchTotal().WithLabelValues({std::string(r)}).Inc();
  }
  for (auto s : {kLabelStatusSuccess, kLabelStatusFailure, kLabelStatusCancelled,
                 kLabelStatusSkipped, kLabelStatusUnknown}) {
    JobTotal().WithLabelValues({std::string(s)}).Inc();
  }
  for (auto r : {kLabelResultSuccess, kLabelResultError}) {
    ReportLogTotal().WithLabelValues({std::string(r)}).Inc();
    ReportStateTotal().WithLabelValues({std::string(r)}).Inc();
  }
  for (auto m : {kLabelMethodFetchTask, kLabelMethodUpdateLog, kLabelMethodUpdateTask}) {
    ClientErrors().WithLabelValues({std::string(m)}).Inc();
  }
  JobDuration().Observe(3);
  PollFetchDuration().Observe(0.2);
  ReportLogDuration().Observe(0.05);
  ReportStateDuration().Observe(7);
  PollBackoffSeconds().Set(2);
  ReportLogBufferRows().Set(5);
  // Set before the scrape so the running-jobs gauge and the utilization ratio both read 1.
  running = 1;

  auto res = Get(server->url() + "/metrics");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  Exposition e = Parse(res->body);

  // The label names for each family must be listed in sorted order, because Parse stores them in a
  // map.
  struct Want {
    std::string name, type, help;
    std::vector<std::string> labels;
  } wants[] = {
      {"tarvo_runner_info",
       "gauge",
       "Runner metadata. Always 1. Labels carry version and name.",
       {"name", "version"}},
      {"tarvo_runner_capacity", "gauge", "Configured maximum concurrent jobs.", {}},
      {"tarvo_runner_poll_fetch_total",
       "counter",
       "Total number of FetchTask RPCs by result (task, empty, error).",
       {"result"}},
      {"tarvo_runner_poll_fetch_duration_seconds",
       "histogram",
       "Latency of FetchTask RPCs, excluding expected long-poll timeouts.",
       {}},
      {"tarvo_runner_poll_backoff_seconds",
       "gauge",
       "Last observed polling backoff interval in seconds.",
       {}},
      {"tarvo_runner_job_total",
       "counter",
       "Total jobs processed by status (success, failure, cancelled, skipped, unknown).",
       {"status"}},
      {"tarvo_runner_job_duration_seconds",
       "histogram",
       "Duration of job execution from start to finish.",
       {}},
      {"tarvo_runner_report_log_total",
       "counter",
       "Total UpdateLog RPCs by result (success, error).",
       {"result"}},
      {"tarvo_runner_report_log_duration_seconds", "histogram", "Latency of UpdateLog RPCs.", {}},
      {"tarvo_runner_report_state_total",
       "counter",
       "Total UpdateTask (state) RPCs by result (success, error).",
       {"result"}},
      {"tarvo_runner_report_state_duration_seconds",
       "histogram",
       "Latency of UpdateTask RPCs.",
       {}},
      {"tarvo_runner_report_log_buffer_rows",
       "gauge",
       "Current number of buffered log rows awaiting send.",
       {}},
      {"tarvo_runner_client_errors_total",
       "counter",
       "Total client RPC errors by method.",
       {"method"}},
      {"tarvo_runner_uptime_seconds", "gauge", "Seconds since the runner daemon started.", {}},
      {"tarvo_runner_job_running", "gauge", "Number of jobs currently executing.", {}},
      {"tarvo_runner_job_capacity_utilization_ratio",
       "gauge",
       "Ratio of running jobs to configured capacity (0.0-1.0).",
       {}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(e.type[w.name], w.type);
    EXPECT_EQ(e.help[w.name], w.help);
    // A histogram has no series under its bare name, so its _count series stands in for it.
    auto series = e.Of(w.type == "histogram" ? w.name + "_count" : w.name);
    ASSERT_FALSE(series.empty());
    for (const auto& s : series) {
      std::vector<std::string> names;
      for (const auto& [k, v] : s.labels) names.push_back(k);
      // The _count series carries no le label, so histogram families expect an empty list here.
      EXPECT_EQ(names, w.labels);
    }
  }

  // Maps each series' value for the given label to its sample text. at() throws if a series lacks
  // that label.
  auto values = [&](const std::string& name, const std::string& label) {
    std::map<std::string, std::string> out;
    for (const auto& s : e.Of(name)) out[s.labels.at(label)] = s.value;
    return out;
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(values("tarvo_runner_poll_fetch_total", "result"),
            (M{{"empty", "1"}, {"error", "1"}, {"task", "1"}}));
  EXPECT_EQ(values("tarvo_runner_job_total", "status"), (M{{"cancelled", "1"},
                                                           {"failure", "1"},
                                                           {"skipped", "1"},
                                                           {"success", "1"},
                                                           {"unknown", "1"}}));
  EXPECT_EQ(values("tarvo_runner_client_errors_total", "method"),
            (M{{"FetchTask", "1"}, {"UpdateLog", "1"}, {"UpdateTask", "1"}}));
  ASSERT_EQ(e.Of("tarvo_runner_info").size(), 1u);
  // Parse keeps escapes as written, so each quote in the runner name appears with a backslash in
  // front of it.
  EXPECT_EQ(e.Of("tarvo_runner_info")[0].labels,
            (M{{"name", "runner-\\\"x\\\""}, {"version", "1.2.3"}}));
  EXPECT_EQ(e.Of("tarvo_runner_info")[0].value, "1");
  EXPECT_EQ(e.Of("tarvo_runner_capacity")[0].value, "4");
  EXPECT_EQ(e.Of("tarvo_runner_job_running")[0].value, "1");
  // One running job divided by a capacity of 4 gives 0.25.
  EXPECT_EQ(e.Of("tarvo_runner_job_capacity_utilization_ratio")[0].value, "0.25");
  EXPECT_EQ(e.Of("tarvo_runner_poll_backoff_seconds")[0].value, "2");
  EXPECT_EQ(e.Of("tarvo_runner_report_log_buffer_rows")[0].value, "5");
  EXPECT_GE(std::stod(e.Of("tarvo_runner_uptime_seconds")[0].value), 0);

  // Buckets, ending with +Inf, cumulative.
  auto les = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& s : e.Of(name + "_bucket")) out.push_back(s.labels.at("le"));
    return out;
  };
  // The poll histogram has one more bound (10) than the two report histograms. The job histogram
  // doubles from 1 to 8192.
  EXPECT_THAT(les("tarvo_runner_poll_fetch_duration_seconds"),
              ElementsAre("0.01", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "10", "+Inf"));
  for (std::string rpc :
       {"tarvo_runner_report_log_duration_seconds", "tarvo_runner_report_state_duration_seconds"}) {
    EXPECT_THAT(les(rpc), ElementsAre("0.01", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "+Inf"));
  }
  EXPECT_THAT(les("tarvo_runner_job_duration_seconds"),
              ElementsAre("1", "2", "4", "8", "16", "32", "64", "128", "256", "512", "1024", "2048",
                          "4096", "8192", "+Inf"));
  std::vector<std::string> job_counts;
  for (const auto& s : e.Of("tarvo_runner_job_duration_seconds_bucket")) {
    job_counts.push_back(s.value);
  }
  // The single job lasted 3 seconds, so buckets 1 and 2 hold 0 and every bucket from 4 up holds 1,
  // counts being cumulative.
  EXPECT_THAT(job_counts, ElementsAre("0", "0", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1",
                                      "1", "1", "1"));
  // Only one poll of 0.2 was observed, so the sum equals that observation.
  EXPECT_EQ(e.Of("tarvo_runner_poll_fetch_duration_seconds_sum")[0].value, "0.2");
  EXPECT_EQ(e.Of("tarvo_runner_report_state_duration_seconds_count")[0].value, "1");

  // The standard collectors.
  EXPECT_EQ(e.type["process_cpu_seconds_total"], "counter");
  for (std::string g :
       {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds", "cxx_threads"}) {
    EXPECT_EQ(e.type[g], "gauge") << g;
    EXPECT_EQ(e.Of(g).size(), 1u) << g;
  }
  // At least two threads are required: the test thread plus the server's threads.
  EXPECT_GE(std::stod(e.Of("cxx_threads")[0].value), 2);  // we and the server's threads

  // The skip comes after every other check, so those checks still run when promtool is missing.
  if (!HavePromtool()) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus); exposition not linted";
  }
  auto [status, output] = Promtool(res->body);
  EXPECT_EQ(status, 0) << output;
  // Cancelling the context stops the server, and Wait blocks until it has finished.
  cancel();
  server->Wait();
}

// The server answers an unknown path with 404 while it runs. Once its context is cancelled and
// Wait returns, the port refuses connections.
TEST(MetricsServerTest, StopsWhenItsContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto server = StartServer(ctx, "127.0.0.1:0");
  ASSERT_FALSE(server->error()) << server->error().message();
  int port = server->port();
  ASSERT_GT(port, 0);
  auto missing = Get(server->url() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(Listening(port));
  cancel();
  server->Wait();
  EXPECT_FALSE(Listening(port));
}

// The silent client never sends anything. The partial client sends a head without the closing
// blank line, then keeps sending bytes after it. Both must be closed within kReadHeaderTimeout of
// connecting.
TEST(MetricsServerTest, HeadsThatDoNotArriveInTimeAreDropped) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto server = StartServer(ctx, "127.0.0.1:0");
  ASSERT_FALSE(server->error()) << server->error().message();
  auto dial = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  };
  // One client sends nothing, the other starts a scrape and trickles its head a byte a
  // second, which would never end it.
  int silent = dial();
  int partial = dial();
  std::string_view start = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  // No blank line follows, so the server is still waiting for the end of the head.
  ASSERT_EQ(send(partial, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  auto opened = std::chrono::steady_clock::now();
  // Probes are answered meanwhile.
  auto health = Get(server->url() + "/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->body, "ok");
  // Both are closed by the server once the head limit is up; the trickle does not extend it.
  auto give_up = opened + kReadHeaderTimeout + 30s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    pollfd p{partial, POLLIN, 0};
    // If nothing becomes readable within a second, another byte is sent and the wait repeats.
    // Readable means data or end of stream.
    if (poll(&p, 1, 1000) == 0) {
      send(partial, "X", 1, MSG_NOSIGNAL);
      continue;
    }
    char buf[256];
    // A return of 0 or less means the server closed or reset the connection.
    ended = recv(partial, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(ended) << "the trickling client was not dropped";
  close(partial);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  // The receive timeout keeps the blocking recv from hanging. On expiry recv returns -1 rather
  // than 0, so the check fails.
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  EXPECT_EQ(recv(silent, buf, sizeof buf, 0), 0) << "the silent client was not dropped";
  close(silent);
  auto took = std::chrono::steady_clock::now() - opened;
  std::cout << "slow clients dropped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms (head limit " << kReadHeaderTimeout.count() << " s)\n";
  cancel();
  server->Wait();
}

// The cases are: no port, a port above 65535, an unclosed bracket, and the port the first server
// already holds. Each still returns a server object, carrying an error and port 0.
TEST(MetricsServerTest, BadOrBusyAddressIsReportedNotFatal) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto first = StartServer(ctx, "127.0.0.1:0");
  ASSERT_FALSE(first->error());
  for (const std::string& addr : std::vector<std::string>{
           "no-port", "127.0.0.1:99999", "[::1:80", "127.0.0.1:" + std::to_string(first->port())}) {
    auto s = StartServer(ctx, addr);
    EXPECT_TRUE(s->error()) << addr;
    EXPECT_EQ(s->port(), 0) << addr;
  }
  cancel();
}

TEST(MetricsServerTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9101", "127.0.0.1", 9101},
      {":9101", "0.0.0.0", 9101},
      {"[::1]:80", "::1", 80},
      {"localhost:0", "localhost", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (const char* bad : {"", "9101", "a:b:c", "host:", "host:x", "host:-1", "host:65536"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvo::metrics
