/*
 * Tests the metrics library from value formatting up to the full text exposition. It checks how
 * collectors registered in a Registry are gathered and written, and which names and labels
 * registration refuses. It checks how counters, gauges and histograms behave under concurrent
 * updates. It also checks how process statistics are parsed from a stat line and reported for the
 * running process.
 */
#include "pkg/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/process_collector.h"

namespace tarvo::metrics {
namespace {

// Whole numbers print without a fraction, and negative zero prints as "0". Large or tiny
// magnitudes switch to exponent form, so 1e6 gives "1e+06" while 123456.5 stays plain. The largest
// uint64 value, taken as a double, prints with enough digits to round-trip.
TEST(MetricsExpositionTest, FormatValue) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.25, "0.25"},
      {0.01, "0.01"},
      {8192, "8192"},
      {1e6, "1e+06"},
      {123456.5, "123456.5"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(MetricsExpositionTest, Escaping) {
  // Label values escape backslash, quote and newline but leave a tab as it is. Help text escapes
  // backslash and newline but leaves quotes alone.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
}

// Families are written sorted by full name. The name joins namespace, subsystem and name with
// underscores, and empty parts are skipped, so "ns_temp" has no double underscore. Label pairs are
// sorted by label name, so code comes before path. A labelled vector that has no children writes
// nothing, not even HELP. For the histogram, 0.1 lands in the le="0.1" bucket, 0.5 raises le="1"
// to 2, and 7 appears only in +Inf. The sum is 0.1+0.5+7=7.6.
TEST(MetricsExpositionTest, WritesEveryKind) {
  Registry r;
  auto c = std::make_shared<CounterVec>(Opts{"ns", "sub", "hits_total", "Hits.\nBy path."},
                                        std::vector<std::string>{"path", "code"});
  c->WithLabelValues({"/a\"b", "200"}).Add(3);
  c->WithLabelValues({"/", "500"}).Inc();
  auto g = std::make_shared<Gauge>(Opts{"ns", "", "temp", "Temperature."});
  g->Set(-2.5);
  auto h = std::make_shared<Histogram>(Opts{"", "", "lat_seconds", "Latency."},
                                       std::vector<double>{0.1, 1});
  h->Observe(0.1);  // on a bound: counted in that bucket
  h->Observe(0.5);
  h->Observe(7);
  auto f = std::make_shared<GaugeFunc>(Opts{"", "", "answer", "Answer."}, [] { return 42.0; });
  auto empty = std::make_shared<CounterVec>(Opts{"", "", "never_total", "Never."},
                                            std::vector<std::string>{"x"});
  for (auto col : std::vector<std::shared_ptr<Collector>>{c, g, h, f, empty}) {
    // Describe()[0] names the collector in the message if registration fails.
    ASSERT_FALSE(r.Register(col)) << col->Describe()[0];
  }
  EXPECT_EQ(WriteText(r.Gather()),
            "# HELP answer Answer.\n"
            "# TYPE answer gauge\n"
            "answer 42\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.1\"} 1\n"
            "lat_seconds_bucket{le=\"1\"} 2\n"
            "lat_seconds_bucket{le=\"+Inf\"} 3\n"
            "lat_seconds_sum 7.6\n"
            "lat_seconds_count 3\n"
            "# HELP ns_sub_hits_total Hits.\\nBy path.\n"
            "# TYPE ns_sub_hits_total counter\n"
            "ns_sub_hits_total{code=\"200\",path=\"/a\\\"b\"} 3\n"
            "ns_sub_hits_total{code=\"500\",path=\"/\"} 1\n"
            "# HELP ns_temp Temperature.\n"
            "# TYPE ns_temp gauge\n"
            "ns_temp -2.5\n");
}

// The histogram's own labels come before le on every bucket line. The observed value 2 exceeds the
// only bound of 1, so that bucket stays at 0 while +Inf counts 1.
TEST(MetricsExpositionTest, LabelledHistogram) {
  auto h = std::make_shared<HistogramVec>(Opts{"", "", "rpc_seconds", "RPC."},
                                          std::vector<double>{1}, std::vector<std::string>{"m"});
  h->WithLabelValues({"Get"}).Observe(2);
  std::vector<MetricFamily> fams;
  h->Collect(fams);
  EXPECT_EQ(WriteText(fams),
            "# HELP rpc_seconds RPC.\n"
            "# TYPE rpc_seconds histogram\n"
            "rpc_seconds_bucket{m=\"Get\",le=\"1\"} 0\n"
            "rpc_seconds_bucket{m=\"Get\",le=\"+Inf\"} 1\n"
            "rpc_seconds_sum{m=\"Get\"} 2\n"
            "rpc_seconds_count{m=\"Get\"} 1\n");
}

// The first "dup" is registered, so a second collector with the same full name is refused even
// though its help differs. Other refusals cover a name that starts with a digit, a label name that
// starts with a double underscore, a repeated label name, and "le" used as a histogram label.
TEST(MetricsRegistryTest, RefusesBadRegistrations) {
  Registry r;
  auto a = std::make_shared<Gauge>(Opts{"", "", "dup", "x"});
  ASSERT_FALSE(r.Register(a));
  struct Case {
    std::shared_ptr<Collector> c;
    const char* want;
  } cases[] = {
      {std::make_shared<Gauge>(Opts{"", "", "dup", "y"}),
       "duplicate metrics collector registration attempted: \"dup\""},
      {std::make_shared<Gauge>(Opts{"", "", "1bad", "y"}), "\"1bad\" is not a valid metric name"},
      {std::make_shared<GaugeVec>(Opts{"", "", "ok", "y"}, std::vector<std::string>{"__x"}),
       "\"__x\" is not a valid label name"},
      {std::make_shared<GaugeVec>(Opts{"", "", "ok", "y"}, std::vector<std::string>{"a", "a"}),
       "duplicate label name \"a\""},
      {std::make_shared<HistogramVec>(Opts{"", "", "ok", "y"}, std::vector<double>{1},
                                      std::vector<std::string>{"le"}),
       "\"le\" is reserved in histogram \"ok\""},
  };
  for (const auto& c : cases) {
    base::Error err = r.Register(c.c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  // Unregister returns true only while the collector is registered. Once it is removed, its name
  // can be registered again.
  EXPECT_TRUE(r.Unregister(a.get()));
  EXPECT_FALSE(r.Unregister(a.get()));
  EXPECT_FALSE(r.Register(std::make_shared<Gauge>(Opts{"", "", "dup", "z"})));
}

// Negative and NaN increments are dropped rather than applied, so the value stays at the first 2.
TEST(MetricValuesTest, CounterIgnoresNegativeAndNaN) {
  Counter c(Opts{"", "", "c_total", "c"});
  c.Add(2);
  c.Add(-1);
  c.Add(std::nan(""));
  EXPECT_EQ(c.Value(), 2);
}

// Four threads each run 5000 iterations. Odd threads observe 1 and even threads observe 0.25, so
// 10000 observations fall under the 0.5 bound. The sum is 10000*1 + 10000*0.25 = 12500, which is
// exact because both values are binary-exact. Counter children "0", "1" and "2" share the 20000
// increments.
TEST(MetricValuesTest, ConcurrentUpdatesAreNotLost) {
  auto vec =
      std::make_shared<CounterVec>(Opts{"", "", "n_total", "n"}, std::vector<std::string>{"k"});
  Histogram h(Opts{"", "", "h", "h"}, {0.5});
  Gauge g(Opts{"", "", "g", "g"});
  constexpr int kThreads = 4, kEach = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          vec->WithLabelValues({std::to_string(i % 3)}).Inc();
          h.Observe(t % 2 ? 1 : 0.25);
          g.Add(1);
        }
      });
    }
    // A concurrent gather never sees buckets and count disagree.
    for (int i = 0; i < 50; ++i) {
      // Snapshots are taken while writers are still running. The first bucket must never exceed
      // the count taken in the same snapshot.
      Sample s = h.Snapshot();
      EXPECT_LE(s.buckets[0].cumulative_count, s.count);
    }
  }
  // The jthreads join when the block above ends, so every total read from here on is final.
  double total = 0;
  for (int k = 0; k < 3; ++k) total += vec->WithLabelValues({std::to_string(k)}).Value();
  EXPECT_EQ(total, kThreads * kEach);
  Sample s = h.Snapshot();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.buckets[0].cumulative_count, static_cast<uint64_t>(kThreads * kEach / 2));
  EXPECT_EQ(s.sum, kThreads * kEach / 2 * 1.25);
  EXPECT_EQ(g.Value(), kThreads * kEach);
}

// The command name is wrapped in parentheses and may contain spaces and ")" itself. The parser
// must therefore find the end of the name from the last ")". Counted from the pid, utime is field
// 14, stime 15, the thread count 20, the start time 22, vsize 23 and rss 24. A line with no
// parentheses, or one cut short before these fields, is rejected.
TEST(ProcessCollectorTest, ParsesStatWithAwkwardCommandName) {
  std::string line =
      "4242 (a b) c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 7 0 12345 "
      "409600 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto st = internal::ParseProcStat(line);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->utime_ticks, 150);
  EXPECT_EQ(st->stime_ticks, 50);
  EXPECT_EQ(st->threads, 7);
  EXPECT_EQ(st->start_ticks, 12345);
  EXPECT_EQ(st->vsize_bytes, 409600);
  EXPECT_EQ(st->rss_pages, 300);
  EXPECT_FALSE(internal::ParseProcStat("no parens here"));
  EXPECT_FALSE(internal::ParseProcStat("1 (x) S 1 2"));
}

// Only the first sample of each family is kept, by family name. The start time must fall within
// the last hour and at most one second ahead of now, which allows for clock rounding.
TEST(ProcessCollectorTest, ReportsThisProcess) {
  std::vector<MetricFamily> fams;
  NewProcessCollector()->Collect(fams);
  NewRuntimeCollector()->Collect(fams);
  std::map<std::string, double> got;
  for (const auto& f : fams) got[f.name] = f.samples.at(0).value;
  for (const char* n : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                        "process_virtual_memory_bytes", "process_resident_memory_bytes",
                        "process_start_time_seconds", "cxx_threads", "cxx_info"}) {
    EXPECT_TRUE(got.contains(n)) << n;
  }
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  // The test process holds at least three open descriptors.
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GE(got["cxx_threads"], 1);
  double now = static_cast<double>(time(nullptr));
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace tarvo::metrics
