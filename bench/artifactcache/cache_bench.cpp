// Throughput and memory of the cache server on one large entry over loopback.
//
// Uploads a file (as the cache client does: a reservation, 32 MiB chunks, a commit) and
// downloads it again through a signed URL into a file, and times both against `cp` of the
// same file on the same disk in the same run. The server runs in a child process so that its
// peak resident memory (VmHWM) is its own.
//
// Two clients are timed. The lean one is a minimal HTTP/1.1 client that sends the file with
// sendfile and receives into the file with splice, so that the time is the server's and the
// disk's rather than the client's; the general one is our libcurl-based client, which copies
// every byte through its own memory twice (as most clients do). The goals are judged on the
// lean client; both are printed.
//
//   cache_bench [--size-mib N] [--dir DIR] [--rounds N]
//
// Goals: download within 1.5x of cp, upload within 2x, server peak RSS under 64 MiB. A third
// line, the loopback floor, moves the file with the same kernel calls and no HTTP at all: it
// shows how much of a transfer's time is the machine's rather than the server's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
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

// A minimal HTTP/1.1 client on a kept-alive loopback connection (opened again when the
// server has closed it): request bodies go out with sendfile, response bodies come in with
// splice.
class LeanClient {
 public:
  explicit LeanClient(int port) : port_(port) { Connect(); }
  ~LeanClient() { ::close(fd_); }

  // Reserve, upload in 32 MiB chunks straight from the file, commit.
  void Upload(const std::string& path, int64_t size, const std::string& key) {
    std::string body = nlohmann::json{{"key", key}, {"version", "v"}, {"cacheSize", size}}.dump();
    auto reserve = Call("POST", "/_apis/artifactcache/caches", "", body);
    uint64_t id = nlohmann::json::parse(reserve)["cacheId"];
    int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0) Die("open " + path);
    std::string url = "/_apis/artifactcache/caches/" + std::to_string(id);
    for (int64_t start = 0; start < size; start += kUploadChunk) {
      int64_t len = std::min(kUploadChunk, size - start);
      std::string extra = "Content-Type: application/octet-stream\r\nContent-Range: bytes " +
                          std::to_string(start) + "-" + std::to_string(start + len - 1) + "/*\r\n";
      SendHead("PATCH", url, extra, len);
      off_t off = start;
      for (int64_t left = len; left > 0;) {
        ssize_t n = ::sendfile(fd_, file, &off, static_cast<size_t>(left));
        if (n <= 0) Die("sendfile");
        left -= n;
      }
      ReadResponse(-1);
    }
    ::close(file);
    Call("POST", url, "", nlohmann::json{{"size", size}}.dump());
  }

  // Find, then stream the blob into `path`.
  void Download(const std::string& key, const std::string& path) {
    auto hit = Call("GET", "/_apis/artifactcache/cache?keys=" + key + "&version=v", "", "");
    std::string loc = nlohmann::json::parse(hit)["archiveLocation"];
    size_t slash = loc.find('/', loc.find("://") + 3);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) Die("create " + path);
    SendHead("GET", loc.substr(slash), "", -1);
    ReadResponse(out);
    ::close(out);
  }

 private:
  void Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }

  void SendAll(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) Die("send");
      done += static_cast<size_t>(n);
    }
  }

  // The server closes a connection that has been idle for too long (a large entry's `cp` and
  // loopback measurements alone can take longer); a request must not go out on a connection
  // the server has already closed. Between responses nothing is due from the server, so a
  // readable socket means it was closed (or reset), and a fresh one is opened.
  void ReconnectIfClosed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) Die("the server sent data outside a response");
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd_);
    Connect();
  }

  void SendHead(const std::string& method, const std::string& target, const std::string& extra,
                int64_t length) {
    ReconnectIfClosed();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Authorization: Bearer bench-token\r\n" + extra;
    if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
    SendAll(head + "\r\n");
  }

  std::string Call(const std::string& method, const std::string& target, const std::string& extra,
                   const std::string& body) {
    bool has_body = method != "GET";
    SendHead(method, target, extra + (has_body ? "Content-Type: application/json\r\n" : ""),
             has_body ? static_cast<int64_t>(body.size()) : -1);
    SendAll(body);
    return ReadResponse(-1);
  }

  // Reads one response; its body goes into `out` when given, else it is returned.
  std::string ReadResponse(int out) {
    std::string buf;
    size_t end;
    char tmp[4096];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) Die("connection closed while reading a response head");
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    bool close_after = false;
    // The server ends a connection after a number of requests; the next one opens another.
    struct Reconnect {
      LeanClient* c;
      bool* when;
      ~Reconnect() {
        if (*when) {
          ::close(c->fd_);
          c->Connect();
        }
      }
    } reconnect{this, &close_after};
    std::string body = buf.substr(end + 4);
    int status = std::atoi(head.c_str() + 9);
    int64_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        length = std::atoll(line.c_str() + 15);
      if (strncasecmp(line.c_str(), "Connection: close", 17) == 0) close_after = true;
    }
    int64_t left = length - static_cast<int64_t>(body.size());
    if (out >= 0 && status == 200) {
      if (::write(out, body.data(), body.size()) != static_cast<ssize_t>(body.size())) Die("write");
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
      ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
      while (left > 0) {
        ssize_t n = ::splice(fd_, nullptr, p[1], nullptr,
                             static_cast<size_t>(std::min<int64_t>(left, 1 << 20)), SPLICE_F_MOVE);
        if (n <= 0) Die("splice from socket");
        left -= n;
        while (n > 0) {
          ssize_t m = ::splice(p[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
          if (m <= 0) Die("splice to file");
          n -= m;
        }
      }
      ::close(p[0]);
      ::close(p[1]);
      return {};
    }
    while (left > 0) {
      ssize_t n = ::recv(fd_, tmp, static_cast<size_t>(std::min<int64_t>(left, sizeof tmp)), 0);
      if (n <= 0) Die("connection closed while reading a response body");
      body.append(tmp, static_cast<size_t>(n));
      left -= n;
    }
    if (status >= 300) Die("HTTP " + std::to_string(status) + ": " + body);
    return body;
  }

  int port_;
  int fd_ = -1;
};

double TimeCp(const std::string& src, const std::string& dst) {
  auto start = Clock::now();
  auto out = base::process::Run(base::Background(), {"cp", src, dst});
  double t = Seconds(Clock::now() - start);
  if (!out || !out->status.ok()) Die("cp failed");
  return t;
}

// Settles the machine before a measurement: no dirty pages of an earlier one, and memory
// the host has already backed. A virtual machine that hands freed memory back to its host
// makes the next first write to each such page many times slower, so whichever measurement
// happened to get those pages was slowed by luck rather than by its own work. Touching and
// freeing a little more than one transfer's worth of memory just before it gives every
// measurement, `cp` included, the same start.
void Settle(int64_t bytes) {
  ::sync();
  size_t n = static_cast<size_t>(bytes + bytes / 4);
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  std::memset(p, 1, n);
  ::munmap(p, n);
}

// The machine's floor for moving a file over loopback: the same kernel calls as the server
// and the lean client (sendfile on one side, splice into the file on the other) with no HTTP
// and no cache in between. No server can download faster than this; an upload, which also
// joins its chunks, not faster than this plus a `cp`.
double TimeBareTransfer(const std::string& src, const std::string& dst) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("bare transfer: listen");
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat st;
  if (in < 0 || out < 0 || ::fstat(in, &st) != 0) Die("bare transfer: open");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Die("bare transfer: pipe");
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  auto start = Clock::now();
  std::thread sender([&] {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    off_t off = 0;
    while (c >= 0 && off < st.st_size) {
      if (::sendfile(c, in, &off, size_t{4} << 20) <= 0) Die("bare transfer: sendfile");
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("bare transfer: connect");
  }
  for (int64_t left = st.st_size; left > 0;) {
    ssize_t n = ::splice(s, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n <= 0) Die("bare transfer: splice from socket");
    left -= n;
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) Die("bare transfer: splice to file");
      n -= m;
    }
  }
  double t = Seconds(Clock::now() - start);
  sender.join();
  for (int fd : {s, ls, in, out, p[0], p[1]}) ::close(fd);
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
  ::signal(SIGPIPE, SIG_IGN);  // a closed connection shows as an error, not a silent exit
  int64_t size = size_mib * kMiB;
  std::string work = parent + "/cache_bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  std::string src = work + "/source.bin";
  MakeFile(src, size);

  ServerChild server = StartServerChild(work + "/cachedir");
  Client client(server.port);
  LeanClient lean(server.port);

  // Best (lowest) of the rounds, per measurement.
  struct Best {
    double wall = 1e9, server_cpu = 1e9, client_cpu = 1e9;
    void Take(double w, double s, double c) {
      wall = std::min(wall, w);
      server_cpu = std::min(server_cpu, s);
      client_cpu = std::min(client_cpu, c);
    }
  };
  Best cp, floor, lean_up, lean_down, curl_up, curl_down;
  double commit_of_best = 0;
  std::string down = work + "/download.bin";
  // Times one transfer: wall clock, the server's CPU and this process's CPU.
  auto measure = [&](Best& best, const std::function<void()>& run) {
    Settle(size);
    double cpu = CPUSeconds(server.pid);
    double self = RusageSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    run();
    double wall = Seconds(Clock::now() - start);
    best.Take(wall, CPUSeconds(server.pid) - cpu, RusageSeconds(RUSAGE_SELF) - self);
    return wall;
  };
  auto check_download = [&] {
    if (!SameFiles(src, down)) Die("downloaded file differs from the source");
    fs::remove(down);
  };
  for (int r = 0; r < rounds; ++r) {
    std::string copy = work + "/copy.bin";
    Settle(size);
    double children = RusageSeconds(RUSAGE_CHILDREN);
    double t = TimeCp(src, copy);
    cp.Take(t, 0, RusageSeconds(RUSAGE_CHILDREN) - children);
    fs::remove(copy);
    Settle(size);
    floor.Take(TimeBareTransfer(src, copy), 0, 0);
    fs::remove(copy);

    std::string key = "lean-" + std::to_string(r);
    measure(lean_up, [&] { lean.Upload(src, size, key); });
    measure(lean_down, [&] { lean.Download(key, down); });
    check_download();

    key = "curl-" + std::to_string(r);
    double wall = measure(curl_up, [&] { client.Upload(src, size, key); });
    if (wall <= curl_up.wall) commit_of_best = client.last_commit;
    measure(curl_down, [&] { client.Download(key, down); });
    check_download();
  }
  int64_t peak_kib = PeakRSSKiB(server.pid);
  ::close(server.control);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  fs::remove_all(work);

  double mib = static_cast<double>(size_mib);
  auto line = [&](const char* what, const Best& b, const char* goal) {
    std::printf("%-24s %7.3f s %8.1f MiB/s  %.2fx cp%s  CPU: server %.3f s, client %.3f s\n", what,
                b.wall, mib / b.wall, b.wall / cp.wall, goal, b.server_cpu, b.client_cpu);
  };
  std::printf("entry size               %lld MiB, best of %d rounds, dir %s\n",
              static_cast<long long>(size_mib), rounds, parent.c_str());
  std::printf("%-24s %7.3f s %8.1f MiB/s  CPU %.3f s\n", "cp", cp.wall, mib / cp.wall,
              cp.client_cpu);
  std::printf("%-24s %7.3f s %8.1f MiB/s  %.2fx cp (sendfile, loopback, splice; no HTTP)\n",
              "loopback floor", floor.wall, mib / floor.wall, floor.wall / cp.wall);
  line("upload, lean client", lean_up, " (goal <= 2.0x)");
  line("download, lean client", lean_down, " (goal <= 1.5x)");
  line("upload, libcurl client", curl_up, "");
  std::printf("  of which commit        %7.3f s (joining the chunks into the blob)\n",
              commit_of_best);
  line("download, libcurl client", curl_down, "");
  std::printf("server peak RSS          %7.1f MiB (goal < 64 MiB)\n",
              static_cast<double>(peak_kib) / 1024.0);
  return 0;
}
