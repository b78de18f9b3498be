// Cost of hiding secrets in job log lines: 100-byte lines with 100 secrets against the same
// lines with none, through the replacer alone, through a job logger's masker (a record with
// its context, as the masking hook gets it), and through a job logger's whole entry path to a
// writer that discards.
// Every benchmark reports lines per second; at the end the program prints, for each path, the
// ratio of the speed without secrets to the speed with them. Without any secret the masker has
// nothing to do, so for the replacer alone the telling ratio is one secret against many.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/runner/config.h"
#include "jix/runner/job_log_formatter.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/secret_masker.h"

namespace {

using namespace jix::runner;

constexpr size_t kLineLength = 100;
constexpr int kLines = 1024;  // a power of two, cycled through
// One line in this many carries a secret; the rest are ordinary output.
constexpr int kSecretEvery = 50;

constexpr int kSecrets = 100;
// Secrets made in all; lines carry only the first kSecrets, so larger sets show what the
// number of secrets alone costs.
constexpr int kAllSecrets = 1000;

// Job loggers whose output goes nowhere, in the plain console format.
struct DiscardFactory : JobLoggerFactory {
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    logger->SetFormatter(std::make_shared<jobLogFormatter>(34, false, false));
    return logger;
  }
};

struct Workload {
  std::vector<std::pair<std::string, std::string>> secrets;  // name, value
  std::vector<std::string> lines;
};

// kSecrets secrets of 16 to 40 letters and digits, and lines of printable text with one of them
// planted in every kSecretEvery-th line. Every benchmark runs on these same lines and
// configures all of the secrets or none of them.
const Workload& TheWorkload() {
  static const Workload w = [] {
    const std::string secret_bytes =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string text_bytes = secret_bytes + " .,:;-_/=()[]'\"#";
    std::mt19937 rng(42);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    Workload w;
    for (int i = 0; i < kAllSecrets; ++i) {
      std::string s;
      size_t len = 16 + pick(25);
      for (size_t j = 0; j < len; ++j) s.push_back(secret_bytes[pick(secret_bytes.size())]);
      w.secrets.emplace_back("SECRET_" + std::to_string(i), s);
    }
    for (int i = 0; i < kLines; ++i) {
      std::string line;
      while (line.size() < kLineLength) line.push_back(text_bytes[pick(text_bytes.size())]);
      if (i % kSecretEvery == 0) {
        const std::string& s = w.secrets[pick(kSecrets)].second;
        line.replace(pick(kLineLength - s.size()), s.size(), s);
      }
      w.lines.push_back(std::move(line));
    }
    return w;
  }();
  return w;
}

std::map<std::string, std::string> SecretMap(int64_t count) {
  const auto& all = TheWorkload().secrets;
  return {all.begin(), all.begin() + count};
}

void BM_Replacer(benchmark::State& state) {
  const Workload& w = TheWorkload();
  SecretPairs pairs;
  for (const auto& [name, value] : SecretMap(state.range(0))) {
    pairs = AppendSecretMasker(std::move(pairs), value);
  }
  SecretReplacer replacer(pairs);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    bool changed = replacer.Masked(w.lines[i++ & (kLines - 1)], out);
    benchmark::DoNotOptimize(changed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Replacer)->ArgName("secrets")->Arg(0)->Arg(1)->Arg(100)->Arg(1000);

// A job step's context: the record carries it as a job logger's entries do.
base::Context StepContext() {
  base::Context ctx = WithJobLoggerFactory(base::Background(), std::make_shared<DiscardFactory>());
  ctx = WithJobLogger(ctx, "build", "build", Config(), nullptr, {{"os", "linux"}});
  return withStepLogger(ctx, 1, "compile", "Compile", "Main");
}

void BM_ValueMasker(benchmark::State& state) {
  const Workload& w = TheWorkload();
  SecretMaskerPtr mask = valueMasker(false, SecretMap(state.range(0)));
  base::Context ctx = StepContext();
  base::log::Entry entry = jix::common::Logger(ctx).WithField("raw_output", true);
  size_t i = 0;
  for (auto _ : state) {
    base::log::Record r;
    r.message = w.lines[i++ & (kLines - 1)];
    r.fields = entry.fields();
    r.context = entry.context();
    (*mask)(r);
    benchmark::DoNotOptimize(r.message.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueMasker)->ArgName("secrets")->Arg(0)->Arg(100);

// Arg 0: configured secrets; arg 1: values registered with add-mask.
void BM_JobLogger(benchmark::State& state) {
  const Workload& w = TheWorkload();
  Config config;
  config.Secrets = SecretMap(state.range(0));
  auto masks = std::make_shared<MaskList>();
  for (const auto& [name, value] : SecretMap(state.range(1))) masks->Append(value);
  base::Context ctx = WithJobLoggerFactory(base::Background(), std::make_shared<DiscardFactory>());
  ctx = WithJobLogger(ctx, "build", "build", config, masks, {{"os", "linux"}});
  ctx = withStepLogger(ctx, 1, "compile", "Compile", "Main");
  base::log::Entry entry = jix::common::Logger(ctx).WithField("raw_output", true);
  size_t i = 0;
  for (auto _ : state) entry.Info(w.lines[i++ & (kLines - 1)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobLogger)
    ->ArgNames({"secrets", "masks"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({0, 100})
    ->Args({1000, 0});

// Prints the usual table and remembers each benchmark's lines per second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        medians_.insert(name);
      } else if (medians_.count(name)) {
        continue;
      }
      rates_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& without, const std::string& with) const {
    auto a = rates_.find(without), b = rates_.find(with);
    if (a == rates_.end() || b == rates_.end() || b->second <= 0) return;
    std::printf("%-40s %12.0f lines/s  vs  %-34s %12.0f lines/s  ratio %.2f\n", without.c_str(),
                a->second, with.c_str(), b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSpeed without secrets / speed with them (1.00 = no cost):\n");
  reporter.PrintRatio("BM_Replacer/secrets:0", "BM_Replacer/secrets:100");
  reporter.PrintRatio("BM_Replacer/secrets:1", "BM_Replacer/secrets:100");
  reporter.PrintRatio("BM_Replacer/secrets:1", "BM_Replacer/secrets:1000");
  reporter.PrintRatio("BM_ValueMasker/secrets:0", "BM_ValueMasker/secrets:100");
  reporter.PrintRatio("BM_JobLogger/secrets:0/masks:0", "BM_JobLogger/secrets:100/masks:0");
  reporter.PrintRatio("BM_JobLogger/secrets:0/masks:0", "BM_JobLogger/secrets:0/masks:100");
  reporter.PrintRatio("BM_JobLogger/secrets:0/masks:0", "BM_JobLogger/secrets:1000/masks:0");
  benchmark::Shutdown();
  return 0;
}
