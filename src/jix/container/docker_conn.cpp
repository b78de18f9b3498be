/*
 * Carries one HTTP/1.1 exchange with the Docker engine over a connection that libcurl only
 * establishes, then writes the request head and parses the answer by hand. Open connects, sends
 * the head and body in one write and reads the status line and headers. The framing picked from
 * them (raw stream, none, chunked, length or until close) decides how Read hands out body bytes.
 * ReadLine, ReadBuffered and the body readers share the leftover bytes in pending_. Sends and
 * receives poll in short steps so that Close and context cancellation are seen, and every use of
 * the libcurl handle happens under io_mu_.
 */
#include "jix/container/docker_conn.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace jix::container::docker {
namespace {

// How long one wait on the socket lasts before closing and cancellation are looked at again.
constexpr int kPollStepMs = 50;
// Bounds only the connect phase; a cancelled context also ends it early through the progress
// callback.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Caps both a single line still lacking its line feed in ReadLine and the summed header lines in
// ReadHead.
constexpr size_t kMaxHeadBytes = size_t{1} << 20;
// The most bytes one Read of a raw or until-close body asks for.
constexpr size_t kRecvChunk = 32 * 1024;

// curl_global_init must not run concurrently, so call_once runs it once per process even when
// several Conns open at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Easy(void* p) { return static_cast<CURL*>(p); }

// The host part of a base URL ("http://localhost:2375" → "localhost:2375").
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Strips spaces and tabs from both ends and also a trailing carriage return, since header lines
// may end in one.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Written by the context's OnDone callback and read by libcurl's progress callback, which may run
// on different threads, hence atomic.
struct Abort {
  std::atomic<bool> flag{false};
};

// A nonzero return makes libcurl abort the connect with a callback error.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Abort*>(p)->flag.load() ? 1 : 0;
}

}  // namespace

Conn::Conn(base::Context ctx) : ctx_(std::move(ctx)) {}

// Close first so a reader blocked in poll wakes; taking io_mu_ then waits out any send or receive
// still using the handle before it is freed.
Conn::~Conn() {
  Close();
  std::lock_guard lock(io_mu_);
  if (easy_) curl_easy_cleanup(Easy(easy_));
}

// The exchange makes Close idempotent: only the first call shuts the socket down.
void Conn::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a reader blocked in poll at once; libcurl closes the descriptor itself later.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Error Conn::Connect(const Endpoint& ep) {
  GlobalInit();
  CURL* e = curl_easy_init();
  if (!e) return base::Error::New("connect to docker engine: curl_easy_init failed");
  easy_ = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, ep.base_url.c_str());
  // Connect-only makes curl_easy_perform stop after the connection (and any TLS handshake),
  // leaving the HTTP request to be written by hand.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy string keeps libcurl from using any proxy, including ones named by environment
  // variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (!ep.unix_socket.empty())
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, ep.unix_socket.c_str());
  if (!ep.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ep.ca_file.c_str());
  if (!ep.cert_file.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, ep.cert_file.c_str());
  if (!ep.key_file.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, ep.key_file.c_str());
  if (ep.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // abort lives on the stack, so the progress callback is removed before Connect returns.
  Abort abort;
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &abort);
  CURLcode rc;
  {
    // The subscription ends with this block, so the callback cannot touch abort after the perform
    // returns.
    base::Subscription sub = ctx_.OnDone([&abort] { abort.flag = true; });
    rc = curl_easy_perform(e);
  }
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  // errbuf is a local array, so the handle must stop pointing at it before Connect returns.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  // Cancellation is checked before rc so the caller gets the context's error, wrapped, instead of
  // libcurl's callback-abort message.
  if (ctx_.Done()) return base::Errorf("connect to docker engine: %w", ctx_.Err());
  if (rc != CURLE_OK) {
    return base::Errorf("connect to docker engine at %s: %s", ep.base_url,
                        errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  // The active socket is what poll waits on and what Close shuts down.
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return base::Error::New("connect to docker engine: no socket");
  }
  fd_ = static_cast<int>(sock);
  return {};
}

// curl_easy_send may take only part of the data or answer CURLE_AGAIN; then it waits up to
// kPollStepMs for writability and retries, checking closed_ every round.
base::Error Conn::SendAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return base::Error::New("write: use of closed network connection");
    size_t sent = 0;
    CURLcode rc;
    {
      std::lock_guard lock(io_mu_);
      rc = curl_easy_send(Easy(easy_), data.data(), data.size(), &sent);
    }
    if (rc == CURLE_OK) {
      data.remove_prefix(sent);
      continue;
    }
    if (rc != CURLE_AGAIN) return base::Errorf("write: %s", curl_easy_strerror(rc));
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, kPollStepMs);
  }
  return {};
}

// A receive of 0 bytes with CURLE_OK means the peer ended the stream. closed_ is checked again
// after a failure so a read broken by Close reports "file already closed".
base::Result<size_t> Conn::RecvSome(char* buf, size_t n) {
  while (true) {
    if (closed_) return base::Fail(base::Error::New("file already closed"));
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    size_t got = 0;
    CURLcode rc;
    {
      std::lock_guard lock(io_mu_);
      rc = curl_easy_recv(Easy(easy_), buf, n, &got);
    }
    if (rc == CURLE_OK) return got;
    if (rc != CURLE_AGAIN) {
      if (closed_) return base::Fail(base::Error::New("file already closed"));
      return base::Fail(base::Errorf("read: %s", curl_easy_strerror(rc)));
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, kPollStepMs);
  }
}

// Leftover bytes from line reading are served before the socket is touched; the buffer is emptied
// once drained so it does not keep growing.
base::Result<size_t> Conn::ReadBuffered(char* buf, size_t n) {
  if (pending_pos_ < pending_.size()) {
    size_t take = std::min(n, pending_.size() - pending_pos_);
    std::memcpy(buf, pending_.data() + pending_pos_, take);
    pending_pos_ += take;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    }
    return take;
  }
  return RecvSome(buf, n);
}

// With pending_ "ab\r\ncd" at position 0 this returns "ab", moves to 4 and keeps "cd" for later
// reads.
base::Result<std::string> Conn::ReadLine() {
  while (true) {
    size_t nl = pending_.find('\n', pending_pos_);
    if (nl != std::string::npos) {
      std::string line = pending_.substr(pending_pos_, nl - pending_pos_);
      pending_pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() - pending_pos_ > kMaxHeadBytes) {
      return base::Fail(base::Error::New("docker engine answer: line too long"));
    }
    // The consumed prefix is dropped only before more bytes are appended, so substrings already
    // returned stay valid.
    if (pending_pos_ > 0) {
      pending_.erase(0, pending_pos_);
      pending_pos_ = 0;
    }
    char chunk[4096];
    auto got = RecvSome(chunk, sizeof chunk);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(base::Error::New("docker engine answer: unexpected EOF"));
    pending_.append(chunk, *got);
  }
}

base::Error Conn::ReadHead(bool head_request) {
  auto status_line = ReadLine();
  if (!status_line) return status_line.error();
  // "HTTP/1.1 101 UPGRADED"
  if (status_line->rfind("HTTP/1.", 0) != 0 || status_line->size() < 12) {
    return base::Errorf("docker engine answer: malformed status line %q", *status_line);
  }
  // atoi yields 0 for non-digits, which the range check rejects.
  status_ = std::atoi(status_line->substr(9, 3).c_str());
  if (status_ < 100 || status_ > 999) {
    return base::Errorf("docker engine answer: malformed status line %q", *status_line);
  }
  size_t head_bytes = 0;
  while (true) {
    auto line = ReadLine();
    if (!line) return line.error();
    if (line->empty()) break;
    head_bytes += line->size();
    if (head_bytes > kMaxHeadBytes)
      return base::Error::New("docker engine answer: header too large");
    size_t colon = line->find(':');
    // Lines without a colon are skipped rather than failing the answer.
    if (colon == std::string::npos) continue;
    headers_.Add(TrimSpace(line->substr(0, colon)), TrimSpace(line->substr(colon + 1)));
  }
  std::string te = headers_.Get("Transfer-Encoding");
  std::string ctype = headers_.Get("Content-Type");
  // Checked first: an upgrade or a Docker stream content type is read raw until the peer closes,
  // whatever Transfer-Encoding or Content-Length say.
  if (status_ == 101 || ctype == "application/vnd.docker.raw-stream" ||
      ctype == "application/vnd.docker.multiplexed-stream") {
    framing_ = Framing::kRaw;
  } else if (head_request || status_ == 204 || status_ == 304) {
    framing_ = Framing::kNone;
    body_done_ = true;
  } else if (base::http::EqualFold(te, "chunked")) {
    framing_ = Framing::kChunked;
  } else if (headers_.Has("Content-Length")) {
    framing_ = Framing::kLength;
    // "Content-Length: 0" marks the body done immediately.
    remaining_ = std::strtoull(headers_.Get("Content-Length").c_str(), nullptr, 10);
    body_done_ = remaining_ == 0;
  } else {
    framing_ = Framing::kUntilClose;
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx, const Endpoint& ep,
                                               const ConnRequest& req) {
  std::unique_ptr<Conn> c(new Conn(ctx));
  if (base::Error err = c->Connect(ep)) return base::Fail(err);
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  head += "Host: " + HostOf(ep.base_url) + "\r\n";
  head += "User-Agent: tarvo-runner\r\n";
  for (const auto& [name, value] : req.headers) {
    // A carriage return or line feed in a value would start a new header line, so such values are
    // refused.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(base::Errorf("invalid value for header %q", name));
    }
    head += name + ": " + value + "\r\n";
  }
  // Asks the engine to turn the connection into a raw stream, which it answers with 101.
  if (req.upgrade) head += "Connection: Upgrade\r\nUpgrade: tcp\r\n";
  // POST and PUT always carry Content-Length, even 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (base::Error err = c->SendAll(head + req.body)) return base::Fail(err);
  if (base::Error err = c->ReadHead(req.method == "HEAD")) return base::Fail(err);
  return c;
}

// remaining_ of 0 means a chunk size line comes next; strtoull in base 16 reads "1a" as 26 and
// stops at a ';' extension. A size of 0 ends the body after any trailer lines.
base::Result<size_t> Conn::ReadChunked(char* buf, size_t n) {
  if (remaining_ == 0) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    uint64_t size = std::strtoull(line->c_str(), nullptr, 16);
    if (size == 0) {
      // Trailer fields, up to the empty line.
      while (true) {
        auto t = ReadLine();
        if (!t) return base::Fail(t.error());
        if (t->empty()) break;
      }
      body_done_ = true;
      return 0;
    }
    remaining_ = size;
  }
  // Never reads past the current chunk, so the next size line stays in the stream.
  auto got = ReadBuffered(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
  if (!got) return got;
  if (*got == 0) return base::Fail(base::Error::New("unexpected EOF in chunked body"));
  remaining_ -= *got;
  // Consumes the CRLF that follows each chunk's data.
  if (remaining_ == 0) {
    auto crlf = ReadLine();
    if (!crlf) return base::Fail(crlf.error());
  }
  return got;
}

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  // After the body ends Read keeps returning 0, unless the Conn was closed.
  if (body_done_) {
    if (closed_) return base::Fail(base::Error::New("file already closed"));
    return 0;
  }
  switch (framing_) {
    case Framing::kNone:
      return 0;
    case Framing::kChunked: {
      auto got = ReadChunked(buf, n);
      // A chunk header followed by the end of the body reads as 0 once; try the next chunk.
      while (got && *got == 0 && !body_done_) got = ReadChunked(buf, n);
      return got;
    }
    case Framing::kLength: {
      auto got = ReadBuffered(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
      if (!got) return got;
      if (*got == 0) return base::Fail(base::Error::New("unexpected EOF"));
      remaining_ -= *got;
      if (remaining_ == 0) body_done_ = true;
      return got;
    }
    case Framing::kUntilClose:
    case Framing::kRaw: {
      // Raw and until-close bodies end only when the peer closes and a receive yields 0.
      auto got = ReadBuffered(buf, std::min(n, kRecvChunk));
      if (got && *got == 0) body_done_ = true;
      return got;
    }
  }
  return 0;
}

// Reads until the body ends; once `limit` would be passed it returns the first `limit` bytes
// without error. With limit 10, 8 bytes held and 5 more read, 2 are added and 10 returned.
base::Result<std::string> Conn::ReadAll(size_t limit) {
  std::string out;
  char buf[8192];
  while (true) {
    auto got = Read(buf, sizeof buf);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return out;
    if (out.size() + *got > limit)
      return out + std::string(buf, std::min(*got, limit - out.size()));
    out.append(buf, *got);
  }
}

// Bytes go straight onto the connection with no framing, as an attached or upgraded stream
// expects.
base::Error Conn::Write(std::string_view data) { return SendAll(data); }

}  // namespace jix::container::docker
