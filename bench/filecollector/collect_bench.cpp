// Collecting a tree of 20,000 small files into a tar stream, against GNU tar archiving the
// same tree. Both read every file: tar's output goes to a pipe that is drained and dropped
// (GNU tar skips reading files when it sees its archive is /dev/null), the collector's to
// /dev/null. Prints the ratio of the two at the end.
#include <archive.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "jix/filecollector/file_collector.h"

namespace {

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;  // 20,000 files

// The tree, made once for the whole run and removed at exit.
class Tree {
 public:
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "collect-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::string content;
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = root_ + "/src/dir" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        content.assign(64 + (d * 31 + f * 17) % 900, static_cast<char>('a' + f % 26));
        std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << content;
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string src() const { return root_ + "/src"; }

 private:
  std::string root_;
};

const Tree& TheTree() {
  static Tree tree;
  return tree;
}

void BM_CollectorTar(benchmark::State& state) {
  const std::string src = TheTree().src();
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_fd(a, fd);
    auto tar = std::make_shared<jix::filecollector::TarCollector>();
    tar->TarWriter = a;
    tar->DstDir = "src";
    jix::filecollector::FileCollector fc{nullptr, src, src + "/",
                                         std::make_shared<jix::filecollector::DefaultFs>(), tar};
    if (base::Error err = fc.Collect(base::Background())) {
      state.SkipWithError(err.message().c_str());
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

void BM_GnuTar(benchmark::State& state) {
  const std::string src = TheTree().src();
  for (auto _ : state) {
    base::process::Options opts;
    opts.on_stdout = [](std::string_view) {};
    auto out = base::process::Run(base::Background(), {"tar", "-cf", "-", "-C", src, "."}, opts);
    if (!out || !out->status.ok()) state.SkipWithError("tar failed");
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

BENCHMARK(BM_CollectorTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GnuTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the real time per iteration of each benchmark to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheTree();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, time] : reporter.times) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return 0;
  };
  double collector = find("BM_CollectorTar"), tar = find("BM_GnuTar");
  if (collector > 0 && tar > 0) {
    std::printf("collector / tar time ratio: %.2f (goal: at most 1.50)\n", collector / tar);
  }
  benchmark::Shutdown();
  return 0;
}
