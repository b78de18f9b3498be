/*
 * Runs HTTP requests on libcurl, one blocking transfer per call. Each call builds a Transfer that
 * the libcurl callbacks share, takes a PooledConn from the client's ConnPool by origin, resets and
 * configures its easy handle, and drives it through the multi handle until it finishes or the
 * Context ends. It then returns the pair to the pool. Header lines are gathered into one final
 * Response head, handed once to on_head. The body goes to a string for Do or to the chunk handler
 * for Stream. Errors from handlers, body sources and libcurl are recorded in the Transfer and
 * ranked by Perform after the transfer ends.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/http_url.h"

namespace base::http {

namespace {

constexpr int kPollIntervalMs = 1000;  // a wake-up interrupts it at once on cancellation

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it a single time for the process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pool key of a request: connections are reused only toward the same endpoint.
std::string OriginOf(const ClientOptions& o, std::string_view url) {
  // Every request over a unix socket shares one key, whatever host its URL names.
  if (!o.unix_socket.empty()) return "unix:" + o.unix_socket;
  size_t sep = url.find("://");
  // Without a scheme the whole URL is the key, so such a request reuses a pair only toward an
  // identical URL.
  if (sep == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string origin(url.substr(0, end));
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Rejects control characters, space, DEL, non-ASCII bytes and the HTTP separators, leaving
    // only token characters.
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) {
  // A CR, LF or NUL in a URL or header value would break the request's line framing, so
  // ValidateRequest refuses them.
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != s.npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing CR and LF are trimmed as well, because libcurl passes header lines with their line
  // ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Owns a libcurl header list; CURLOPT_HTTPHEADER keeps only the pointer, so the list must outlive
// the transfer.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Append(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Points at the caller's Request, which lives for the whole of Perform.
  const Request* req = nullptr;
  bool follow_redirects = false;
  // Request body.
  size_t body_pos = 0;
  // Set by OnReadBody when the body source fails; Perform reports it wrapped with the method and
  // URL.
  Error source_err;
  // Response.
  Response head;
  // Reset at each status line, so the fields of an interim or followed redirect response never
  // reach `head`.
  std::vector<Header::Field> fields;  // of the header block being read
  bool head_done = false;
  const ResponseHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  // Set by Do to collect the whole body; when it is set, on_chunk is never consulted.
  std::string* collect = nullptr;
  // The first handler error other than ErrStopBody; Perform returns it as it is.
  Error handler_err;
  bool stopped = false;  // a handler returned ErrStopBody()

  // Hands the head to the caller once; false aborts the transfer.
  bool FinishHead() {
    // Later calls repeat the first verdict, so OnBody can call this for every chunk and keep
    // aborting once a handler has refused.
    if (head_done) return !handler_err && !stopped;
    head_done = true;
    // Do sets no on_head, so its head is accepted without any call.
    if (on_head && *on_head) {
      Error err = (*on_head)(head);
      if (err) {
        if (Is(err, ErrStopBody())) {
          stopped = true;
        } else {
          handler_err = std::move(err);
        }
        // False makes the callback report a failure to libcurl, which then ends the transfer.
        return false;
      }
    }
    return true;
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (t->head_done) return size * n;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    t->fields.clear();
    size_t sp = line.find(' ');
    // The status is the three characters after the first space; "HTTP/1.1 204 No Content" gives
    // 204. A line without a space gives 0, which Perform later replaces with libcurl's response
    // code.
    t->head.status = sp == line.npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // A blank line ends one header block.
  if (TrimSpace(line).empty()) {
    int s = t->head.status;
    // 1xx heads such as 100 Continue come before the real response and are skipped; 101 is treated
    // as a final response.
    bool interim = s >= 100 && s < 200 && s != 101;
    bool has_location = std::any_of(t->fields.begin(), t->fields.end(),
                                    [](const auto& f) { return EqualFold(f.first, "Location"); });
    // When libcurl will follow this redirect, the next block belongs to the new response, so this
    // one is skipped. With redirects off, a 3xx is the final head.
    bool redirected = t->follow_redirects && has_location &&
                      (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (interim || redirected) return size * n;
    Header h;
    for (auto& [k, v] : t->fields) h.Add(std::move(k), std::move(v));
    t->fields.clear();
    t->head.headers = std::move(h);
    // Returning 0, less than the line's length, makes libcurl abort when the head handler refuses
    // the response.
    return t->FinishHead() ? size * n : 0;
  }
  // The line cannot be empty here, since a line of only whitespace returned above.
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t->fields.empty()) {
      t->fields.back().second += ' ';
      t->fields.back().second += TrimSpace(line);
    }
    return size * n;
  }
  // Lines without a colon are dropped.
  size_t colon = line.find(':');
  if (colon != line.npos) {
    t->fields.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Checking the head first makes every chunk after a refusing handler end the transfer with a
  // write error.
  if (!t->FinishHead()) return CURL_WRITEFUNC_ERROR;
  std::string_view chunk(data, size * n);
  if (t->collect) {
    t->collect->append(chunk);
  } else if (t->on_chunk && *t->on_chunk) {
    Error err = (*t->on_chunk)(chunk);
    if (err) {
      if (Is(err, ErrStopBody())) {
        t->stopped = true;
      } else {
        t->handler_err = std::move(err);
      }
      // Perform tells a stop from a failure by `stopped`, so the write error caused by ErrStopBody
      // is not reported.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * n;
}

size_t OnReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t max = size * n;
  // A body source fills libcurl's buffer directly; when it returns 0, libcurl takes that as the
  // end of the body.
  if (t->req->body_source) {
    Result<size_t> got = t->req->body_source(buf, max);
    if (!got) {
      t->source_err = got.error();
      return CURL_READFUNC_ABORT;
    }
    // More than `max` would overrun libcurl's buffer, so the source is treated as failed.
    if (*got > max) {
      t->source_err = Error::New("body source returned more bytes than asked for");
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  const std::string& body = t->req->body;
  // body_pos never passes body.size(), so the subtraction cannot wrap; at the end this returns 0,
  // which ends the body.
  size_t len = std::min(max, body.size() - t->body_pos);
  std::memcpy(buf, body.data() + t->body_pos, len);
  t->body_pos += len;
  return len;
}

// A retry on a fresh connection needs the body again from the start; only a body held in
// memory can do that.
int OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only SEEK_SET to an offset inside the in-memory body is honored; e.g. offset 0 rewinds, while
  // an offset past the size is refused.
  if (t->req->body_source || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->req->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

const Error& ErrStopBody() {
  // Allocated once and never destroyed, so the reference stays valid even during static
  // destruction; callers test handler errors with Is(err, ErrStopBody()).
  static const Error& kErr = *new Error(Error::New("http: body reading stopped by the caller"));
  return kErr;
}

namespace {

// One libcurl multi handle with its easy handle. The multi handle owns the connection cache,
// so the pair is pooled together and an idle pair keeps at most one open connection.
struct PooledConn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set by Acquire to the current request's origin, so after Release the next request to that
  // origin finds this pair.
  std::string origin;
  // Stamped by Release; TakeExpired compares it with idle_timeout.
  TimePoint idle_since;

  PooledConn() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~PooledConn() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
};

struct ConnPool {
  std::mutex mu;
  std::vector<std::unique_ptr<PooledConn>> idle;  // least recently used first
  size_t max_idle = 0;
  Duration idle_timeout{};

  // Moves the connections idle for too long into `out`, to be closed outside the lock.
  // REQUIRES: mu held.
  void TakeExpired(TimePoint now, std::vector<std::unique_ptr<PooledConn>>& out) {
    // Expired entries are moved out, leaving null slots that the erase below removes in one pass
    // while keeping the least-recently-used order.
    for (auto& c : idle) {
      if (now - c->idle_since > idle_timeout) out.push_back(std::move(c));
    }
    std::erase(idle, nullptr);
  }

  std::unique_ptr<PooledConn> Acquire(const std::string& origin) {
    std::unique_ptr<PooledConn> conn;
    std::vector<std::unique_ptr<PooledConn>> expired;
    {
      std::lock_guard lock(mu);
      TakeExpired(Clock::now(), expired);
      // Scans from the back to take the most recently used pair for this origin.
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i]->origin == origin) {
          conn = std::move(idle[i]);
          idle.erase(idle.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
      // Otherwise the least recently used idle pair of any origin is taken, so handles are
      // recycled rather than created anew.
      if (!conn && !idle.empty()) {
        conn = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    // Creating the handles may fail; Perform checks multi and easy for null before use.
    if (!conn) conn = std::make_unique<PooledConn>();
    conn->origin = origin;
    return conn;
  }

  void Release(std::unique_ptr<PooledConn> conn) {
    // The release time both stamps the pair and serves as `now` for expiry.
    conn->idle_since = Clock::now();
    std::vector<std::unique_ptr<PooledConn>> closing;  // closed outside the lock
    // The guard is declared after `closing`, so it is destroyed first and the pairs in `closing`
    // are cleaned up after the mutex is released.
    std::lock_guard lock(mu);
    TakeExpired(conn->idle_since, closing);
    // A max_idle of 0, from max_idle_connections of 0 or below, keeps nothing: each pair is closed
    // after its request.
    if (max_idle == 0) {
      closing.push_back(std::move(conn));
      return;
    }
    // At the limit the least recently used pair is evicted; e.g. with max_idle 10, an eleventh
    // idle pair pushes out the oldest.
    if (idle.size() >= max_idle) {
      closing.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(conn));
  }
};

Error ValidateRequest(const Request& req) {
  // Every check runs before a connection is taken, so an invalid request never touches the pool.
  if (!IsToken(req.method)) return Errorf("invalid HTTP method %q", req.method);
  if (req.url.empty() || HasLineBreak(req.url)) {
    return Errorf("%s: invalid URL %q", req.method, RedactURL(req.url));
  }
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) {
      return Errorf("%s %q: invalid header name %q", req.method, RedactURL(req.url), name);
    }
    if (HasLineBreak(value)) {
      // The value itself may be a secret; only the name is reported.
      return Errorf("%s %q: invalid value for header %q", req.method, RedactURL(req.url), name);
    }
  }
  return {};
}

// Buffer size of streamed transfers (libcurl's default is 16 KiB down, 64 KiB up).
constexpr long kStreamBufferSize = 512L << 10;

bool SendsBody(const Request& req) {
  // POST, PUT and PATCH count as sending even with an empty body, so they go out with a
  // Content-Length of 0.
  return req.body_source || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
         req.method == "PATCH";
}

// Sets every option of one request on a freshly reset easy handle.
void Configure(CURL* easy, const ClientOptions& o, const ProxyConfig& proxy, const Request& req,
               Transfer& t, CurlSlist& headers, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when calls run on
  // many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An aborted transfer must not wait for a name lookup still running in its resolver thread.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Only http and https are allowed, for the request and for any redirect it follows.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // The path goes out exactly as given; dot segments are the server's business.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(o.connect_timeout).count()));
  // MAXAGE_CONN mirrors idle_timeout in whole seconds, at least 1, so libcurl also drops a cached
  // connection the pool would have expired; e.g. 90 s gives 90 and 500 ms gives 1.
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(o.idle_timeout).count())));
  // With no idle pool, libcurl closes the connection after each transfer instead of caching it.
  if (o.max_idle_connections <= 0) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  if (o.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    // OnHeaderLine uses this to skip the heads of redirects that libcurl follows.
    t.follow_redirects = true;
  }

  // The proxy is always chosen explicitly ("" = none), so that libcurl does not apply its
  // own reading of the proxy variables.
  std::string p = o.unix_socket.empty() ? proxy.ProxyFor(req.url) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, p.c_str());  // libcurl copies strings
  // An empty no-proxy list keeps libcurl from consulting the environment's list; ProxyFor has
  // already decided.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Drops the proxy's CONNECT response headers, so OnHeaderLine sees only the server's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!o.unix_socket.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  }

  if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.cert_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, o.cert_file.c_str());
  if (!o.key_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, o.key_file.c_str());
  if (o.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // NOBODY makes libcurl send HEAD and read no body.
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || SendsBody(req)) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Streamed bodies move in large pieces: far fewer system calls and callbacks per byte.
  if (t.on_chunk) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamBufferSize);
  // A HEAD never uploads, even with a body or body source set.
  if (SendsBody(req) && req.method != "HEAD") {
    if (req.body_source) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBufferSize);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (!req.body_source) {
      // An in-memory body always sends its Content-Length, 0 for an empty one.
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.body_length) {
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_length));
    }
    // Without a length libcurl sends the body chunked (HTTP/1.1) or framed (HTTP/2) itself.
  }

  bool has_expect = false, has_agent = false;
  for (const auto& [name, value] : req.headers) {
    // A caller's own Expect or User-Agent header takes precedence over the defaults set below.
    has_expect |= EqualFold(name, "Expect");
    has_agent |= EqualFold(name, "User-Agent");
    // "Name;" is libcurl's way of sending a header with an empty value.
    headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Waiting for "100 Continue" only costs a round trip with the servers we talk to.
  if (!has_expect) headers.Append("Expect:");
  if (!has_agent && !o.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  }
  // The list must stay alive until the transfer ends; Perform's `headers` covers that span.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  // All callbacks get the same Transfer, which must outlive Run.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// Drives the transfer on `conn` until it ends or `ctx` does. Returns the transfer's result,
// or nullopt when the context ended first.
std::optional<CURLcode> Run(PooledConn& conn, const Context& ctx) {
  // The easy handle joins the multi handle only for this transfer and leaves it below, before the
  // pair goes back to the pool.
  curl_multi_add_handle(conn.multi, conn.easy);
  // When the context ends, curl_multi_wakeup interrupts the poll from whichever thread ends it;
  // wake.Reset() below ends the subscription before the handle is removed.
  Subscription wake = ctx.OnDone([m = conn.multi] { curl_multi_wakeup(m); });
  std::optional<CURLcode> result;
  // If ctx ends first, the loop exits with `result` still empty, which Perform reports as
  // cancellation or timeout.
  while (!ctx.Done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(conn.multi, &running);
    int left = 0;
    // Drains every queued message; with one easy handle at most one is a DONE.
    while (CURLMsg* msg = curl_multi_info_read(conn.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) break;
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Nothing running and no DONE message means the transfer ended without a result.
    if (running == 0) {
      result = CURLE_GOT_NOTHING;
      break;
    }
    curl_multi_poll(conn.multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  wake.Reset();
  curl_multi_remove_handle(conn.multi, conn.easy);
  return result;
}

Result<Response> Perform(const ClientOptions& o, const ProxyConfig& proxy, ConnPool* pool,
                         const Context& parent, const Request& req, Transfer& t) {
  if (Error err = ValidateRequest(req)) return Fail(err);
  std::string where = Sprintf("%s %q", req.method, RedactURL(req.url));
  // A context that has already ended fails before a connection is taken; the error wraps the
  // context's error and keeps its kind.
  if (Error err = parent.Err()) {
    return Fail(Error::Wrap(where + ": " + err.message(), err, err.kind()));
  }
  std::unique_ptr<PooledConn> conn = pool->Acquire(OriginOf(o, req.url));
  if (!conn->multi || !conn->easy) {
    return Fail(Error::New(where + ": cannot create a libcurl handle"));
  }

  Context ctx = parent;
  CancelFunc cancel_timeout;
  // A request's own timeout replaces the client's; e.g. 5 s on the request with 30 s on the client
  // gives 5 s.
  std::optional<Duration> timeout = req.timeout ? req.timeout : o.timeout;
  // The timeout context derives from parent, so afterwards Perform can tell the parent ending from
  // this timeout expiring.
  if (timeout) std::tie(ctx, cancel_timeout) = WithTimeout(parent, *timeout);

  t.req = &req;
  // Reset clears every option left by the previous request on this pooled handle.
  curl_easy_reset(conn->easy);
  // errbuf lives in this frame, so the option pointing at it is cleared after the transfer, before
  // the handle goes back to the pool.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  Configure(conn->easy, o, proxy, req, t, headers, errbuf);

  std::optional<CURLcode> code = Run(*conn, ctx);
  long status = 0;
  // Read before Release, since another request may reuse the handle once it is back in the pool.
  curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(conn->easy, CURLOPT_ERRORBUFFER, nullptr);
  pool->Release(std::move(conn));
  if (timeout) cancel_timeout();

  // No code means Run stopped on the context: a parent error wins; otherwise only the timeout
  // context can have ended.
  if (!code) {
    if (Error err = parent.Err()) {
      return Fail(Error::Wrap(where + ": " + err.message(), err, err.kind()));
    }
    return Fail(Error::Wrap(Sprintf("%s: timeout %s exceeded", where, FormatDuration(*timeout)),
                            ErrDeadlineExceeded(), ErrorKind::kDeadlineExceeded));
  }
  // Errors are ranked: a handler's error first, then the body source's, then libcurl's.
  if (t.handler_err) return Fail(t.handler_err);
  if (t.source_err) return Fail(Errorf("%s: read request body: %w", where, t.source_err));
  // A stop by a handler ends libcurl with a write error, which counts as success here.
  if (*code != CURLE_OK && !t.stopped) {
    // libcurl's detailed error text is preferred over the generic text for its code.
    std::string reason = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(*code);
    if (!o.unix_socket.empty()) reason += Sprintf(" (unix socket %s)", o.unix_socket);
    return Fail(Error::New(where + ": " + reason));
  }
  // The status parsed from the final head wins; libcurl's response code fills in only when no
  // status line was parsed.
  if (t.head.status == 0) t.head.status = static_cast<int>(status);
  // If no head block was completed during the transfer, the head is handed over now, so on_head
  // still runs once.
  if (!t.head_done && !t.stopped) {
    t.FinishHead();
    if (t.handler_err) return Fail(t.handler_err);
  }
  return std::move(t.head);
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        proxy(options.proxy ? *options.proxy : ProxyConfig::FromEnvironment()) {
    // A negative max_idle_connections is clamped to 0, which keeps no idle connections.
    pool.max_idle = static_cast<size_t>(std::max(0, options.max_idle_connections));
    pool.idle_timeout = options.idle_timeout;
  }
  const ClientOptions options;
  const ProxyConfig proxy;
  // Mutable so the const Do and Stream can take and return connections.
  mutable ConnPool pool;
};

Client::Client(ClientOptions options) {
  // libcurl's global setup runs before this Client's pool creates any handle.
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

// The body collects into a local string and moves into the response only on success.
Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  Transfer t;
  std::string body;
  t.collect = &body;
  auto resp = Perform(impl_->options, impl_->proxy, &impl_->pool, ctx, req, t);
  if (resp) resp->body = std::move(body);
  return resp;
}

// The handlers are held by pointer in the Transfer; the call runs synchronously, so the caller's
// references outlive it.
Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                const ResponseHandler& on_head,
                                const ChunkHandler& on_chunk) const {
  Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  return Perform(impl_->options, impl_->proxy, &impl_->pool, ctx, req, t);
}

}  // namespace base::http
