/*
 * An HTTP client for the Docker engine API. Client::New fills in a default host, and Init turns
 * the host URL into an endpoint: a unix socket, TCP with or without TLS, or an SSH tunnel ending
 * in a local socket, plus a base::http::Client. Each operation builds a Call and sends it through
 * Do for buffered answers, DoStream for line-by-line progress, or OpenConn for a raw or upgraded
 * connection. All three prefix the path with "/v<version>", negotiated once through Ping unless
 * the options fix it. mu_ guards the version state and closing.
 */
#include "jix/container/docker_client.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "jix/container/docker_auth.h"
#include "jix/container/docker_reference.h"
#include "jix/container/docker_ssh.h"
#include "jix/container/docker_util.h"

namespace jix::container::docker {
namespace {

using nlohmann::json;

// Upper bound on how much of an error answer is kept for the message; DoStream can go past it by
// at most one chunk.
constexpr size_t kMaxErrorBody = size_t{1} << 20;
constexpr size_t kMaxProgressLine = 64 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes the message from a JSON "message" field, else from the raw body without trailing line
// breaks, else from the status and its standard text. For example, 409 with {"message":"conflict"}
// gives "Error response from daemon: conflict". The EngineError detail keeps the status, and 404
// becomes kNotFound so IsErrNotFound detects it.
base::Error EngineErr(int status, std::string_view body) {
  std::string message;
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  } else {
    message = std::string(body);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
  }
  if (message.empty()) {
    message = base::Sprintf("%d %s", status, std::string(base::http::StatusText(status)));
  }
  auto detail = std::make_shared<EngineError>();
  detail->status = status;
  detail->message = message;
  return base::Error::WithDetail(
      "Error response from daemon: " + message, detail,
      status == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
}

// Writes the engine's filter form, where each name maps to an object of value → true. For example
// {"label": ["a=b"]} gives {"label":{"a=b":true}}, and duplicate values collapse.
std::string FiltersJSON(const Filters& filters) {
  json j = json::object();
  for (const auto& [name, values] : filters) {
    json set = json::object();
    for (const auto& v : values) set[v] = true;
    j[name] = std::move(set);
  }
  return j.dump();
}

// Parsing does not throw, but get<T> can; its exception becomes an error naming `what`.
template <class T>
base::Result<T> Decode(std::string_view body, std::string_view what) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Errorf("decode %s: invalid JSON", what));
  try {
    return j.get<T>();
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("decode %s: %s", what, std::string(e.what())));
  }
}

// Adapts a Reader to the pull-style body source of base::http.
base::http::BodySource SourceOf(Reader* r) {
  // Captures the raw pointer, so the reader has to outlive the request that pulls from it.
  return [r](char* buf, size_t max) { return r->Read(buf, max); };
}

}  // namespace

// One engine call before it is sent.
struct Client::Call {
  // One request before it is sent. path has no version prefix; Do sends it as is when versioned is
  // false. query keeps insertion order and allows repeated names.
  std::string method = "GET";
  std::string path;  // without the version prefix
  std::vector<std::pair<std::string, std::string>> query;
  base::http::Header headers;
  std::string body;
  bool versioned = true;

  Call& Query(std::string name, std::string value) {
    query.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Call& JSON(const json& j) {
    body = j.dump();
    headers.Set("Content-Type", "application/json");
    return *this;
  }
  // Each name and value is escaped on its own; the first pair starts with "?" and the rest with
  // "&".
  std::string QueryString() const {
    std::string q;
    for (const auto& [k, v] : query) {
      q += q.empty() ? "?" : "&";
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
    return q;
  }
};

bool IsErrNotFound(const base::Error& err) { return base::IsKind(err, base::ErrorKind::kNotFound); }

// The AuthConfig's JSON in URL-safe base64, the form ImagePullOptions::RegistryAuth is sent in as
// X-Registry-Auth.
std::string EncodeAuthConfig(const AuthConfig& auth) {
  json j = auth;
  return Base64Encode(j.dump(), /*url_safe=*/true);
}

ClientOptions ClientOptionsFromEnv() {
  ClientOptions o;
  o.host = Env("DOCKER_HOST");
  o.api_version = Env("DOCKER_API_VERSION");
  o.cert_path = Env("DOCKER_CERT_PATH");
  std::string verify = Env("DOCKER_TLS_VERIFY");
  if (!o.cert_path.empty()) {
    // The Docker client's convention: certificates named by DOCKER_CERT_PATH without
    // DOCKER_TLS_VERIFY still encrypt and authenticate the client, but do not check the
    // engine's certificate.
    o.tls_verify = !verify.empty();
  } else {
    // DOCKER_TLS_VERIFY alone takes the certificates from the configuration directory; an
    // https:// host without either checks the engine's certificate too (see Client::Init).
    if (!verify.empty()) o.cert_path = ConfigDir();
    o.tls_verify = true;
  }
  return o;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() { Close(); }

// When Init fails, the unique_ptr destroys the half-built client, and its destructor runs Close.
base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  if (options.host.empty()) options.host = kDefaultDockerHost;
  std::unique_ptr<Client> c(new Client(std::move(options)));
  if (base::Error err = c->Init()) return base::Fail(err);
  return c;
}

base::Error Client::Init() {
  const std::string& host = options_.host;
  // The host has to be written as "<scheme>://<address>"; a bare address is refused.
  size_t sep = host.find("://");
  if (sep == std::string::npos) return base::Errorf("unable to parse docker host `%s`", host);
  std::string scheme = host.substr(0, sep);
  std::string addr = host.substr(sep + 3);
  bool tls = !options_.cert_path.empty();
  if (scheme == "unix") {
    if (addr.empty()) return base::Errorf("unable to parse docker host `%s`", host);
    endpoint_.unix_socket = addr;
    // Over a socket the URL's host is only a placeholder; the connection goes to unix_socket.
    endpoint_.base_url = "http://localhost";
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    if (scheme == "https") tls = true;
    // Anything after the first "/" of the address is dropped.
    std::string hostport = addr.substr(0, addr.find('/'));
    if (hostport.empty()) return base::Errorf("unable to parse docker host `%s`", host);
    bool has_port = hostport.front() == '[' ? hostport.find("]:") != std::string::npos
                                            : hostport.find(':') != std::string::npos;
    if (!has_port) hostport += tls ? ":2376" : ":2375";
    endpoint_.base_url = (tls ? "https://" : "http://") + hostport;
  } else if (scheme == "ssh") {
    auto spec = ParseSshURL(host);
    if (!spec) return base::Errorf("unable to parse docker host `%s`: %w", host, spec.error());
    auto tunnel = SshTunnel::Start(SshDialCommand(*spec, options_.ssh_program));
    if (!tunnel) return tunnel.error();
    tunnel_ = std::move(*tunnel);
    endpoint_.unix_socket = tunnel_->socket_path();
    endpoint_.base_url = "http://localhost";
    // The tunnel delivers a local socket, so TLS is not used even when a certificate path is set.
    tls = false;
  } else {
    return base::Errorf("unable to parse docker host `%s`: unsupported protocol scheme %q", host,
                        scheme);
  }
  if (tls && !options_.cert_path.empty()) {
    endpoint_.ca_file = options_.cert_path + "/" + kTLSCAFile;
    endpoint_.cert_file = options_.cert_path + "/" + kTLSCertFile;
    endpoint_.key_file = options_.cert_path + "/" + kTLSKeyFile;
    endpoint_.insecure_skip_verify = !options_.tls_verify;
  } else if (tls) {
    // An https:// host with no certificate directory given: the files of the configuration
    // directory that exist, the system's trusted authorities otherwise. The engine's
    // certificate is checked unless the options say not to (the environment never does here).
    std::string dir = ConfigDir();
    auto present = [&](const char* name) {
      std::error_code ec;
      std::string path = dir + "/" + name;
      return std::filesystem::is_regular_file(path, ec) ? path : std::string();
    };
    endpoint_.ca_file = present(kTLSCAFile);
    std::string cert = present(kTLSCertFile), key = present(kTLSKeyFile);
    if (!cert.empty() && !key.empty()) {
      endpoint_.cert_file = cert;
      endpoint_.key_file = key;
    }
    endpoint_.insecure_skip_verify = !options_.tls_verify;
  }
  // Certificate settings reach the HTTP client only when TLS is on.
  base::http::ClientOptions ho;
  ho.unix_socket = endpoint_.unix_socket;
  if (tls) {
    ho.ca_file = endpoint_.ca_file;
    ho.cert_file = endpoint_.cert_file;
    ho.key_file = endpoint_.key_file;
    ho.insecure_skip_verify = endpoint_.insecure_skip_verify;
  }
  // An empty proxy configuration keeps environment proxy settings from routing engine traffic.
  ho.proxy = base::http::ProxyConfig{};  // the engine is reached directly
  ho.max_idle_connections = 4;
  ho.user_agent = "tarvo-runner";
  http_ = std::make_unique<base::http::Client>(std::move(ho));
  // A fixed version loses its leading "v" ("v1.41" becomes "1.41"), and negotiated_ is set so that
  // Ping is never used to choose it.
  if (!options_.api_version.empty()) {
    version_ = options_.api_version;
    if (!version_.empty() && version_.front() == 'v') version_.erase(0, 1);
    negotiated_ = true;
  } else {
    version_ = kDefaultAPIVersion;
  }
  return {};
}

// The tunnel is moved out under the lock and stopped after the lock is released. A second call
// finds closed_ set and returns at once.
base::Error Client::Close() {
  std::unique_ptr<SshTunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    http_.reset();
    tunnel = std::move(tunnel_);
  }
  if (tunnel) tunnel->Stop();
  return {};
}

std::string Client::ClientVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Uses the unversioned "/_ping", so negotiation does not recurse. The API-Version header is what
// NegotiateAPIVersion reads.
base::Result<PingResult> Client::Ping(const base::Context& ctx) {
  if (closed_) return base::Fail(base::Error::New("docker client is closed"));
  base::http::Request req;
  req.url = endpoint_.base_url + "/_ping";
  auto r = http_->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  PingResult p;
  p.APIVersion = r->headers.Get("API-Version");
  p.OSType = r->headers.Get("OSType");
  p.Experimental = r->headers.Get("Docker-Experimental") == "true";
  if (r->status >= 400) return base::Fail(EngineErr(r->status, r->body));
  return p;
}

// Picks the lower of the engine's version and kDefaultAPIVersion, or kFallbackAPIVersion when the
// header is empty. If Ping fails, negotiated_ stays false and the next request tries again.
base::Error Client::NegotiateAPIVersion(const base::Context& ctx) {
  if (!options_.api_version.empty()) return {};
  auto ping = Ping(ctx);
  if (!ping) return ping.error();
  std::string server = ping->APIVersion.empty() ? kFallbackAPIVersion : ping->APIVersion;
  std::lock_guard lock(mu_);
  version_ = CompareAPIVersions(server, kDefaultAPIVersion) < 0 ? server : kDefaultAPIVersion;
  negotiated_ = true;
  return {};
}

// A negotiation failure is ignored here; the path then uses the current version_, which is
// kDefaultAPIVersion until a negotiation succeeds.
std::string Client::VersionedPath(const base::Context& ctx, std::string_view path) {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = !negotiated_;
  }
  if (due) (void)NegotiateAPIVersion(ctx);
  return "/v" + ClientVersion() + std::string(path);
}

// Buffers the whole answer body and turns a status of 400 or more into an EngineErr.
base::Result<std::string> Client::Do(const base::Context& ctx, const Call& call) {
  if (closed_) return base::Fail(base::Error::New("docker client is closed"));
  base::http::Request req;
  req.method = call.method;
  req.url = endpoint_.base_url + (call.versioned ? VersionedPath(ctx, call.path) : call.path) +
            call.QueryString();
  req.headers = call.headers;
  req.body = call.body;
  auto r = http_->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  if (r->status >= 400) return base::Fail(EngineErr(r->status, r->body));
  return std::move(r->body);
}

// Streams the request body from `body` when one is given, else sends call.body. Lines of the
// answer go to on_line without '\n' or a trailing '\r', and an error from on_line stops the stream
// and is returned.
base::Error Client::DoStream(const base::Context& ctx, const Call& call, Reader* body,
                             const ProgressHandler& on_line) {
  if (closed_) return base::Error::New("docker client is closed");
  base::http::Request req;
  req.method = call.method;
  req.url = endpoint_.base_url + VersionedPath(ctx, call.path) + call.QueryString();
  req.headers = call.headers;
  if (body) {
    req.body_source = SourceOf(body);
  } else {
    req.body = call.body;
  }
  int status = 0;
  std::string error_body;
  std::string partial;
  auto on_head = [&](const base::http::Response& head) -> base::Error {
    status = head.status;
    return {};
  };
  // For example, the chunks "{\"a\"" and ":1}\n{\"b" deliver nothing for the first call, {"a":1}
  // for the second, and keep {"b" for later.
  auto on_chunk = [&](std::string_view chunk) -> base::Error {
    if (status >= 400) {
      if (error_body.size() < kMaxErrorBody) error_body.append(chunk);
      return {};
    }
    partial.append(chunk);
    if (partial.size() > kMaxProgressLine && partial.find('\n') == std::string::npos) {
      // A progress line this long is no progress message; the rest of the stream is dropped.
      partial.clear();
      return base::http::ErrStopBody();
    }
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (base::Error err = on_line(line)) return err;
    }
    // Keeps the unfinished tail for the next chunk.
    partial.erase(0, start);
    return {};
  };
  auto r = http_->Stream(ctx, req, on_head, on_chunk);
  if (!r) return r.error();
  if (r->status >= 400) return EngineErr(r->status, error_body);
  // A last line without a newline is delivered once the stream has ended.
  if (!partial.empty()) return on_line(partial);
  return {};
}

// upgrade is true for attach and exec, whose streams use the connection after the answer's head,
// and false for downloads such as CopyFromContainer. On an error status, up to kMaxErrorBody bytes
// are read for the message.
base::Result<std::unique_ptr<Conn>> Client::OpenConn(const base::Context& ctx, const Call& call,
                                                     bool upgrade) {
  if (closed_) return base::Fail(base::Error::New("docker client is closed"));
  ConnRequest req;
  req.method = call.method;
  req.target = VersionedPath(ctx, call.path) + call.QueryString();
  req.headers = call.headers;
  req.body = call.body;
  req.upgrade = upgrade;
  auto conn = Conn::Open(ctx, endpoint_, req);
  if (!conn) return conn;
  if ((*conn)->status() >= 400) {
    auto body = (*conn)->ReadAll(kMaxErrorBody);
    return base::Fail(EngineErr((*conn)->status(), body.value_or("")));
  }
  return conn;
}

// --- Containers -----------------------------------------------------------------------------

base::Result<ContainerCreateResponse> Client::ContainerCreate(
    const base::Context& ctx, const Config& config, const HostConfig& host_config,
    const NetworkingConfig* networking, const Platform* platform, const std::string& name) {
  // Config, HostConfig and the optional NetworkingConfig are merged into one JSON object.
  json body = config;
  body["HostConfig"] = host_config;
  if (networking) body["NetworkingConfig"] = *networking;
  Call c{.method = "POST", .path = "/containers/create"};
  if (!name.empty()) c.Query("name", name);
  if (platform && !platform->OS.empty()) {
    // The platform is formatted and lowercased, and it is sent only when its OS is set.
    c.Query("platform", base::AsciiLower(FormatPlatform(*platform)));
  }
  c.JSON(body);
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  auto j = json::parse(*r, nullptr, false);
  ContainerCreateResponse out;
  if (j.is_object()) {
    out.Id = j.value("Id", "");
    if (j.contains("Warnings") && j["Warnings"].is_array()) {
      for (const auto& w : j["Warnings"]) {
        if (w.is_string()) out.Warnings.push_back(w.get<std::string>());
      }
    }
  }
  // An answer without an Id is an error even when its status is a success.
  if (out.Id.empty()) return base::Fail(base::Error::New("container create: no id in answer"));
  return out;
}

base::Result<ContainerJSON> Client::ContainerInspect(const base::Context& ctx,
                                                     const std::string& id) {
  auto r = Do(ctx, Call{.path = "/containers/" + PathEscape(id) + "/json"});
  if (!r) return base::Fail(r.error());
  return Decode<ContainerJSON>(*r, "container inspection");
}

base::Result<std::vector<ContainerSummary>> Client::ContainerList(
    const base::Context& ctx, const ContainerListOptions& options) {
  Call c{.path = "/containers/json"};
  // Without "all" the engine's default applies; filters are sent only when present.
  if (options.All) c.Query("all", "1");
  if (!options.filters.empty()) c.Query("filters", FiltersJSON(options.filters));
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  return Decode<std::vector<ContainerSummary>>(*r, "container list");
}

base::Error Client::ContainerStart(const base::Context& ctx, const std::string& id) {
  auto r = Do(ctx, Call{.method = "POST", .path = "/containers/" + PathEscape(id) + "/start"});
  return r ? base::Error() : r.error();
}

base::Result<std::unique_ptr<Conn>> Client::ContainerAttach(const base::Context& ctx,
                                                            const std::string& id,
                                                            const AttachOptions& options) {
  Call c{.method = "POST", .path = "/containers/" + PathEscape(id) + "/attach"};
  if (options.Stream) c.Query("stream", "1");
  if (options.Stdin) c.Query("stdin", "1");
  if (options.Stdout) c.Query("stdout", "1");
  if (options.Stderr) c.Query("stderr", "1");
  if (options.Logs) c.Query("logs", "1");
  // Each stream flag is sent only when set.
  c.headers.Set("Content-Type", "text/plain");
  return OpenConn(ctx, c, /*upgrade=*/true);
}

base::Result<ContainerWaitResponse> Client::ContainerWait(const base::Context& ctx,
                                                          const std::string& id,
                                                          const std::string& condition) {
  // The condition is passed only when given, so otherwise the engine's default applies.
  Call c{.method = "POST", .path = "/containers/" + PathEscape(id) + "/wait"};
  if (!condition.empty()) c.Query("condition", condition);
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  auto j = json::parse(*r, nullptr, false);
  ContainerWaitResponse out;
  if (!j.is_object()) return base::Fail(base::Error::New("container wait: invalid answer"));
  // A missing StatusCode leaves the default of ContainerWaitResponse. Error.Message is read only
  // when Error is an object.
  if (auto it = j.find("StatusCode"); it != j.end() && it->is_number()) out.StatusCode = *it;
  if (auto it = j.find("Error"); it != j.end() && it->is_object()) {
    out.Error = it->value("Message", "");
  }
  return out;
}

base::Error Client::ContainerRemove(const base::Context& ctx, const std::string& id,
                                    const ContainerRemoveOptions& options) {
  Call c{.method = "DELETE", .path = "/containers/" + PathEscape(id)};
  if (options.RemoveVolumes) c.Query("v", "1");
  if (options.RemoveLinks) c.Query("link", "1");
  if (options.Force) c.Query("force", "1");
  auto r = Do(ctx, c);
  return r ? base::Error() : r.error();
}

// --- Exec -----------------------------------------------------------------------------------

base::Result<std::string> Client::ContainerExecCreate(const base::Context& ctx,
                                                      const std::string& container,
                                                      const ExecConfig& config) {
  // Only a string "Id" in the answer counts as success.
  Call c{.method = "POST", .path = "/containers/" + PathEscape(container) + "/exec"};
  c.JSON(config);
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  auto j = json::parse(*r, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) {
    return base::Fail(base::Error::New("exec create: no id in answer"));
  }
  return j["Id"].get<std::string>();
}

base::Result<std::unique_ptr<Conn>> Client::ContainerExecAttach(const base::Context& ctx,
                                                                const std::string& exec_id,
                                                                bool tty) {
  // Detach is false so the exec's output comes back on the returned connection.
  Call c{.method = "POST", .path = "/exec/" + PathEscape(exec_id) + "/start"};
  c.JSON(json{{"Detach", false}, {"Tty", tty}});
  return OpenConn(ctx, c, /*upgrade=*/true);
}

base::Result<ExecInspect> Client::ContainerExecInspect(const base::Context& ctx,
                                                       const std::string& exec_id) {
  auto r = Do(ctx, Call{.path = "/exec/" + PathEscape(exec_id) + "/json"});
  if (!r) return base::Fail(r.error());
  return Decode<ExecInspect>(*r, "exec inspection");
}

// --- Archives -------------------------------------------------------------------------------

base::Error Client::CopyToContainer(const base::Context& ctx, const std::string& container,
                                    const std::string& path, Reader* content,
                                    const CopyToContainerOptions& options) {
  // The request is built here and not through Do because the tar body is pulled from `content` as
  // the request is sent. noOverwriteDirNonDir is sent unless overwriting is allowed.
  if (closed_) return base::Error::New("docker client is closed");
  Call c{.method = "PUT", .path = "/containers/" + PathEscape(container) + "/archive"};
  c.Query("path", path);
  if (!options.AllowOverwriteDirWithFile) c.Query("noOverwriteDirNonDir", "true");
  if (options.CopyUIDGID) c.Query("copyUIDGID", "true");
  base::http::Request req;
  req.method = c.method;
  req.url = endpoint_.base_url + VersionedPath(ctx, c.path) + c.QueryString();
  req.headers.Set("Content-Type", "application/x-tar");
  req.body_source = SourceOf(content);
  auto r = http_->Do(ctx, req);
  if (!r) return r.error();
  if (r->status >= 400) return EngineErr(r->status, r->body);
  return {};
}

base::Result<std::unique_ptr<Conn>> Client::CopyFromContainer(const base::Context& ctx,
                                                              const std::string& container,
                                                              const std::string& path) {
  // The returned connection's body is the tar archive of `path`.
  Call c{.path = "/containers/" + PathEscape(container) + "/archive"};
  c.Query("path", path);
  return OpenConn(ctx, c, /*upgrade=*/false);
}

// --- Images ---------------------------------------------------------------------------------

base::Result<ImageInspect> Client::ImageInspectWithRaw(const base::Context& ctx,
                                                       const std::string& image) {
  // An empty name returns the engine-style not-found error without sending a request, so
  // IsErrNotFound reports true.
  if (image.empty()) {
    auto detail = std::make_shared<EngineError>();
    detail->status = 404;
    detail->message = "No such image: ";
    return base::Fail(base::Error::WithDetail("Error response from daemon: No such image: ", detail,
                                              base::ErrorKind::kNotFound));
  }
  auto r = Do(ctx, Call{.path = "/images/" + PathEscape(image) + "/json"});
  if (!r) return base::Fail(r.error());
  return Decode<ImageInspect>(*r, "image inspection");
}

base::Error Client::ImagePull(const base::Context& ctx, const std::string& ref,
                              const ImagePullOptions& options, const ProgressHandler& on_line) {
  // The tag parameter is the digest when there is one, else the tag, else "latest"; for example
  // "ubuntu" is pulled with tag "latest".
  auto named = ParseNormalizedNamed(ref);
  if (!named) return named.error();
  Call c{.method = "POST", .path = "/images/create"};
  c.Query("fromImage", named->FamiliarName());
  c.Query("tag",
          named->Digest.empty() ? (named->Tag.empty() ? "latest" : named->Tag) : named->Digest);
  if (!options.Platform.empty()) c.Query("platform", options.Platform);
  if (!options.RegistryAuth.empty()) c.headers.Set("X-Registry-Auth", options.RegistryAuth);
  return DoStream(ctx, c, nullptr, on_line);
}

base::Error Client::ImageBuild(const base::Context& ctx, Reader* build_context,
                               const ImageBuildOptions& options, const ProgressHandler& on_line) {
  // "rm" is always sent, each tag becomes a repeated "t" parameter, and build arguments and labels
  // go as JSON strings.
  Call c{.method = "POST", .path = "/build"};
  for (const auto& t : options.Tags) c.Query("t", t);
  c.Query("rm", options.Remove ? "1" : "0");
  if (options.ForceRemove) c.Query("forcerm", "1");
  if (options.NoCache) c.Query("nocache", "1");
  if (options.PullParent) c.Query("pull", "1");
  if (!options.Dockerfile.empty()) c.Query("dockerfile", options.Dockerfile);
  if (!options.Platform.empty()) c.Query("platform", options.Platform);
  if (!options.BuildArgs.empty()) c.Query("buildargs", json(options.BuildArgs).dump());
  if (!options.Labels.empty()) c.Query("labels", json(options.Labels).dump());
  if (!options.Target.empty()) c.Query("target", options.Target);
  if (!options.NetworkMode.empty()) c.Query("networkmode", options.NetworkMode);
  c.headers.Set("Content-Type", "application/x-tar");
  // X-Registry-Config is URL-safe base64 of a JSON object mapping each registry to its
  // credentials.
  if (options.AuthConfigs) {
    json auths = json::object();
    for (const auto& [registry, auth] : *options.AuthConfigs) auths[registry] = auth;
    c.headers.Set("X-Registry-Config", Base64Encode(auths.dump(), /*url_safe=*/true));
  }
  return DoStream(ctx, c, build_context, on_line);
}

// "noprune" is sent when children are not to be pruned. A non-array answer gives an empty list,
// and items that are not objects are skipped.
base::Result<std::vector<ImageDeleteResponseItem>> Client::ImageRemove(
    const base::Context& ctx, const std::string& image, const ImageRemoveOptions& opts) {
  Call c{.method = "DELETE", .path = "/images/" + PathEscape(image)};
  if (opts.Force) c.Query("force", "1");
  if (!opts.PruneChildren) c.Query("noprune", "1");
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  std::vector<ImageDeleteResponseItem> out;
  auto j = json::parse(*r, nullptr, false);
  if (j.is_array()) {
    for (const auto& item : j) {
      if (!item.is_object()) continue;
      out.push_back({item.value("Untagged", ""), item.value("Deleted", "")});
    }
  }
  return out;
}

base::Error Client::ImageTag(const base::Context& ctx, const std::string& source,
                             const std::string& target) {
  // A digest reference is refused; with no tag, "latest" is used.
  auto ref = ParseNormalizedNamed(target);
  if (!ref) return ref.error();
  if (!ref->Digest.empty())
    return base::Error::New("refusing to create a tag with a digest reference");
  Call c{.method = "POST", .path = "/images/" + PathEscape(source) + "/tag"};
  c.Query("repo", ref->FamiliarName());
  c.Query("tag", ref->Tag.empty() ? "latest" : ref->Tag);
  auto r = Do(ctx, c);
  return r ? base::Error() : r.error();
}

base::Result<std::vector<ImageInspect>> Client::ImageList(const base::Context& ctx,
                                                          const Filters& filters) {
  Call c{.path = "/images/json"};
  if (!filters.empty()) c.Query("filters", FiltersJSON(filters));
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  return Decode<std::vector<ImageInspect>>(*r, "image list");
}

// --- Networks and volumes -------------------------------------------------------------------

base::Result<NetworkCreateResponse> Client::NetworkCreate(const base::Context& ctx,
                                                          const NetworkCreateRequest& request) {
  // Unlike ContainerCreate, an answer without an Id is not an error here; Id stays empty.
  Call c{.method = "POST", .path = "/networks/create"};
  c.JSON(request);
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  auto j = json::parse(*r, nullptr, false);
  NetworkCreateResponse out;
  if (j.is_object()) {
    out.Id = j.value("Id", "");
    if (j.contains("Warning") && j["Warning"].is_string()) out.Warning = j["Warning"];
  }
  return out;
}

base::Result<std::vector<NetworkResource>> Client::NetworkList(const base::Context& ctx,
                                                               const Filters& filters) {
  Call c{.path = "/networks"};
  if (!filters.empty()) c.Query("filters", FiltersJSON(filters));
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  return Decode<std::vector<NetworkResource>>(*r, "network list");
}

base::Result<NetworkResource> Client::NetworkInspect(const base::Context& ctx,
                                                     const std::string& id) {
  auto r = Do(ctx, Call{.path = "/networks/" + PathEscape(id)});
  if (!r) return base::Fail(r.error());
  return Decode<NetworkResource>(*r, "network inspection");
}

base::Error Client::NetworkConnect(const base::Context& ctx, const std::string& network,
                                   const std::string& container, const EndpointSettings* config) {
  // EndpointConfig is included only when config is given.
  json body{{"Container", container}};
  if (config) body["EndpointConfig"] = *config;
  Call c{.method = "POST", .path = "/networks/" + PathEscape(network) + "/connect"};
  c.JSON(body);
  auto r = Do(ctx, c);
  return r ? base::Error() : r.error();
}

base::Error Client::NetworkDisconnect(const base::Context& ctx, const std::string& network,
                                      const std::string& container, bool force) {
  Call c{.method = "POST", .path = "/networks/" + PathEscape(network) + "/disconnect"};
  c.JSON(json{{"Container", container}, {"Force", force}});
  auto r = Do(ctx, c);
  return r ? base::Error() : r.error();
}

base::Error Client::NetworkRemove(const base::Context& ctx, const std::string& id) {
  auto r = Do(ctx, Call{.method = "DELETE", .path = "/networks/" + PathEscape(id)});
  return r ? base::Error() : r.error();
}

base::Result<Volume> Client::VolumeCreate(const base::Context& ctx, const std::string& name,
                                          const StringMap& labels) {
  Call c{.method = "POST", .path = "/volumes/create"};
  json body{{"Name", name}};
  // Labels are sent only when there are some.
  if (!labels.empty()) body["Labels"] = labels;
  c.JSON(body);
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  return Decode<Volume>(*r, "volume");
}

base::Result<std::vector<Volume>> Client::VolumeList(const base::Context& ctx,
                                                     const Filters& filters) {
  Call c{.path = "/volumes"};
  if (!filters.empty()) c.Query("filters", FiltersJSON(filters));
  auto r = Do(ctx, c);
  if (!r) return base::Fail(r.error());
  // Only the "Volumes" array of the answer is read; when it is absent or not an array, the list is
  // empty.
  auto j = json::parse(*r, nullptr, false);
  std::vector<Volume> out;
  if (j.is_object() && j.contains("Volumes") && j["Volumes"].is_array()) {
    for (const auto& v : j["Volumes"]) out.push_back(v.get<Volume>());
  }
  return out;
}

base::Error Client::VolumeRemove(const base::Context& ctx, const std::string& name, bool force) {
  Call c{.method = "DELETE", .path = "/volumes/" + PathEscape(name)};
  if (force) c.Query("force", "1");
  auto r = Do(ctx, c);
  return r ? base::Error() : r.error();
}

base::Result<Version> Client::ServerVersion(const base::Context& ctx) {
  auto r = Do(ctx, Call{.path = "/version"});
  if (!r) return base::Fail(r.error());
  return Decode<Version>(*r, "version");
}

// docker::Info is qualified because the member function Info hides the type of the same name.
base::Result<docker::Info> Client::Info(const base::Context& ctx) {
  auto r = Do(ctx, Call{.path = "/info"});
  if (!r) return base::Fail(r.error());
  return Decode<docker::Info>(*r, "system information");
}

}  // namespace jix::container::docker
