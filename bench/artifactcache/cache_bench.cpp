// Throughput and memory of the cache server on one large entry over loopback.
//
// Uploads a file (as the cache client does: a reservation, 32 MiB chunks, a commit) and
// downloads it again through a signed URL into a file, and times both against `cp` of the
// same file on the same disk in the same run. The server runs in a child process so that its
// peak resident memory (VmHWM) is its own.
//
//   cache_bench [--size-mib N] [--dir DIR] [--rounds N]
//
// Goals: download within 1.5x of cp, upload within 2x, server peak RSS under 64 MiB.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "jix/artifactcache/handler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kUploadChunk = 32 * kMiB;  // what the cache client sends per request

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "cache_bench: %s\n", msg.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void MakeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("create " + path);
  std::vector<uint64_t> buf(kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, size - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    done += static_cast<int64_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (;;) {
    fa.read(ba.data(), kMiB);
    fb.read(bb.data(), kMiB);
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

// The server child: starts the handler, reports its port, and runs until its pipe closes.
struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int control = -1;  // closing it ends the child
};

ServerChild StartServerChild(const std::string& dir) {
  int ready[2], control[2];
  if (::pipe(ready) != 0 || ::pipe(control) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(control[1]);
    auto h = jix::artifactcache::StartHandler(dir, "127.0.0.1", 0, "", std::nullopt);
    if (!h) {
      std::fprintf(stderr, "StartHandler: %s\n", h.error().message().c_str());
      ::_exit(2);
    }
    (*h)->RegisterJob("bench-token", "bench/repo");
    int port = (*h)->port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(3);
    char c;
    while (::read(control[0], &c, 1) > 0) {
    }
    (*h)->Close();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  ServerChild child;
  child.pid = pid;
  child.control = control[1];
  if (::read(ready[0], &child.port, sizeof child.port) != sizeof child.port) {
    Die("server child did not start");
  }
  ::close(ready[0]);
  return child;
}

// CPU seconds (user + system) the process has used so far.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process (who = RUSAGE_SELF) or its waited-for children.
double RusageSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

int64_t PeakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

class Client {
 public:
  explicit Client(int port)
      : base_("http://127.0.0.1:" + std::to_string(port)),
        client_(base::http::ClientOptions{.proxy = base::http::ProxyConfig{}}) {}

  base::http::Response Do(base::http::Request req) {
    req.headers.Set("Authorization", "Bearer bench-token");
    if (!req.url.starts_with("http")) req.url = base_ + req.url;
    auto res = client_.Do(base::Background(), req);
    if (!res) Die(req.method + " " + req.url + ": " + res.error().message());
    if (res->status >= 300) {
      Die(req.method + " " + req.url + ": " + std::to_string(res->status) + " " + res->body);
    }
    return *res;
  }

  // Reserve, upload in 32 MiB chunks streamed from the file, commit.
  void Upload(const std::string& path, int64_t size, const std::string& key) {
    base::http::Request reserve;
    reserve.method = "POST";
    reserve.url = "/_apis/artifactcache/caches";
    reserve.body = nlohmann::json{{"key", key}, {"version", "v"}, {"cacheSize", size}}.dump();
    uint64_t id = nlohmann::json::parse(Do(reserve).body)["cacheId"];
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("open " + path);
    for (int64_t start = 0; start < size; start += kUploadChunk) {
      int64_t len = std::min(kUploadChunk, size - start);
      base::http::Request patch;
      patch.method = "PATCH";
      patch.url = "/_apis/artifactcache/caches/" + std::to_string(id);
      patch.headers.Set("Content-Type", "application/octet-stream");
      patch.headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                             std::to_string(start + len - 1) + "/*");
      auto off = std::make_shared<int64_t>(start);
      int64_t end = start + len;
      patch.body_source = [fd, off, end](char* buf, size_t max) -> base::Result<size_t> {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), end - *off));
        if (want == 0) return size_t{0};
        ssize_t n = ::pread(fd, buf, want, *off);
        if (n <= 0) return base::Fail(base::Error::New("read source"));
        *off += n;
        return static_cast<size_t>(n);
      };
      patch.body_length = static_cast<uint64_t>(len);
      Do(patch);
    }
    ::close(fd);
    base::http::Request commit;
    commit.method = "POST";
    commit.url = "/_apis/artifactcache/caches/" + std::to_string(id);
    commit.body = nlohmann::json{{"size", size}}.dump();
    auto start = Clock::now();
    Do(commit);
    last_commit = Seconds(Clock::now() - start);
  }

  double last_commit = 0;  // seconds the last commit took

  // Find and stream the blob into `path`.
  void Download(const std::string& key, const std::string& path) {
    base::http::Request find;
    find.url = "/_apis/artifactcache/cache?keys=" + key + "&version=v";
    auto hit = Do(find);
    std::string loc = nlohmann::json::parse(hit.body)["archiveLocation"];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die("create " + path);
    base::http::Request get;
    get.url = loc;
    auto res = client_.Stream(
        base::Background(), get, [](const base::http::Response&) { return base::Error(); },
        [fd](std::string_view chunk) -> base::Error {
          while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n <= 0) return base::Error::New("write download");
            chunk.remove_prefix(static_cast<size_t>(n));
          }
          return {};
        });
    ::close(fd);
    if (!res || res->status != 200) Die("download failed");
  }

 private:
  std::string base_;
  base::http::Client client_;
};

double TimeCp(const std::string& src, const std::string& dst) {
  auto start = Clock::now();
  auto out = base::process::Run(base::Background(), {"cp", src, dst});
  double t = Seconds(Clock::now() - start);
  if (!out || !out->status.ok()) Die("cp failed");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int rounds = 3;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::atoll(argv[i + 1]);
    else if (flag == "--dir")
      parent = argv[i + 1];
    else if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else
      Die("unknown flag " + flag);
  }
  int64_t size = size_mib * kMiB;
  std::string work = parent + "/cache_bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  std::string src = work + "/source.bin";
  MakeFile(src, size);

  ServerChild server = StartServerChild(work + "/cachedir");
  Client client(server.port);

  double best_cp = 1e9, best_up = 1e9, best_down = 1e9, commit_of_best = 0;
  double up_cpu = 1e9, down_cpu = 1e9;  // the server's CPU seconds, best round
  double cp_cpu = 1e9, up_client_cpu = 1e9, down_client_cpu = 1e9;
  for (int r = 0; r < rounds; ++r) {
    // Each measurement starts with no dirty pages, so none pays for another's writeback.
    std::string copy = work + "/copy.bin";
    ::sync();
    double children = RusageSeconds(RUSAGE_CHILDREN);
    best_cp = std::min(best_cp, TimeCp(src, copy));
    cp_cpu = std::min(cp_cpu, RusageSeconds(RUSAGE_CHILDREN) - children);
    fs::remove(copy);

    std::string key = "bench-" + std::to_string(r);
    ::sync();
    double cpu = CPUSeconds(server.pid);
    double self = RusageSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    client.Upload(src, size, key);
    up_cpu = std::min(up_cpu, CPUSeconds(server.pid) - cpu);
    up_client_cpu = std::min(up_client_cpu, RusageSeconds(RUSAGE_SELF) - self);
    double up = Seconds(Clock::now() - start);
    if (up < best_up) {
      best_up = up;
      commit_of_best = client.last_commit;
    }

    std::string down = work + "/download.bin";
    ::sync();
    cpu = CPUSeconds(server.pid);
    self = RusageSeconds(RUSAGE_SELF);
    start = Clock::now();
    client.Download(key, down);
    down_cpu = std::min(down_cpu, CPUSeconds(server.pid) - cpu);
    down_client_cpu = std::min(down_client_cpu, RusageSeconds(RUSAGE_SELF) - self);
    best_down = std::min(best_down, Seconds(Clock::now() - start));
    if (!SameFiles(src, down)) Die("downloaded file differs from the source");
    fs::remove(down);
  }
  int64_t peak_kib = PeakRSSKiB(server.pid);
  ::close(server.control);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  fs::remove_all(work);

  double mib = static_cast<double>(size_mib);
  std::printf("entry size            %lld MiB, best of %d rounds, dir %s\n",
              static_cast<long long>(size_mib), rounds, parent.c_str());
  std::printf("cp                    %7.3f s  %8.1f MiB/s\n", best_cp, mib / best_cp);
  std::printf("upload (32 MiB chunks)%7.3f s  %8.1f MiB/s  %.2fx cp (goal <= 2.0x)\n", best_up,
              mib / best_up, best_up / best_cp);
  std::printf("  of which commit     %7.3f s  (joining the chunks into the blob)\n",
              commit_of_best);
  std::printf("download              %7.3f s  %8.1f MiB/s  %.2fx cp (goal <= 1.5x)\n", best_down,
              mib / best_down, best_down / best_cp);
  std::printf("CPU time (user+sys)   cp %.3f s; upload: server %.3f s, client %.3f s; "
              "download: server %.3f s, client %.3f s\n",
              cp_cpu, up_cpu, up_client_cpu, down_cpu, down_client_cpu);
  std::printf("server peak RSS       %7.1f MiB (goal < 64 MiB)\n",
              static_cast<double>(peak_kib) / 1024.0);
  return 0;
}
