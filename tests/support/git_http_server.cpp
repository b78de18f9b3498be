/*
 * Puts a loopback HTTP server in front of `git http-backend`. Each request is first counted under
 * its owner/repo; for a repository with a required token, the Authorization header must equal the
 * Basic credential built from "token:<token>", or the answer is 401 and git never starts. An
 * accepted request has its body read whole and handed to a fresh http-backend process on standard
 * input, with CGI variables taken from the request. The CGI output is then split into status,
 * headers and body. CreateRepo commits a work tree and bare-clones it to the place that serve
 * exposes as GIT_PROJECT_ROOT.
 */
#include "support/git_http_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "support/git.h"

namespace tarvo::testing {

namespace {

// Standard base64 with '=' padding, used to build the expected Authorization value. Whole 3-byte
// groups become four characters; a leftover single byte gives two characters and "==", two
// leftover bytes give three characters and "=". For example, a 4-byte input is one group plus one
// leftover byte, 8 characters in all.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound i + 2 < size keeps the loop to whole groups, so at most two bytes remain after it.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// "owner/repo" of a request path "/owner/repo/..."; empty when the path has fewer parts.
std::string repoOf(const std::string& path) {
  // The search from index 1 skips the leading '/'. For "/o/r/info/refs" first is 2, second is 4
  // and the result is substr(1, 3) = "o/r"; for "/o/r" second is npos and the rest of the path is
  // taken.
  auto first = path.find('/', 1);
  if (first == std::string::npos) return "";
  auto second = path.find('/', first + 1);
  return path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
}

}  // namespace

GitHttpServer::GitHttpServer(std::string root) : root_(std::move(root)) {}

GitHttpServer::~GitHttpServer() {
  // server_ is null until Start, so a GitHttpServer that was never started has nothing to close.
  if (server_) server_->Close();
}

base::Error GitHttpServer::Start() {
  // The handler captures this, so the server must not outlive the object; the destructor closes it
  // first.
  server_ = std::make_unique<base::http::Server>(
      [this](base::http::ServerRequest& req, base::http::ServerResponse& res) { serve(req, res); });
  return server_->Start();
}

// Valid only after Start; before it server_ is null.
std::string GitHttpServer::URL() const { return server_->url(); }

void GitHttpServer::RequireToken(const std::string& repo, const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_[repo] = token;
}

int GitHttpServer::Requests(const std::string& repo) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(repo);
  return it == requests_.end() ? 0 : it->second;
}

int GitHttpServer::Authorized(const std::string& repo) const {
  std::lock_guard lock(mu_);
  auto it = authorized_.find(repo);
  return it == authorized_.end() ? 0 : it->second;
}

int GitHttpServer::Refused(const std::string& repo) const {
  std::lock_guard lock(mu_);
  auto it = refused_.find(repo);
  return it == refused_.end() ? 0 : it->second;
}

void GitHttpServer::serve(base::http::ServerRequest& req, base::http::ServerResponse& res) {
  const std::string repo = repoOf(req.path);
  {
    // The lock covers only the counters and the token check and is released before the body is
    // read and git runs, so concurrent requests do not wait on one another's git process.
    std::lock_guard lock(mu_);
    ++requests_[repo];
    if (!req.headers.Get("Authorization").empty()) ++authorized_[repo];
    if (auto it = tokens_.find(repo); it != tokens_.end()) {
      // The whole header value is compared, so a missing header, another scheme or another token
      // all count as refused.
      if (req.headers.Get("Authorization") != "Basic " + base64("token:" + it->second)) {
        ++refused_[repo];
        res.status = 401;
        res.headers.Set("WWW-Authenticate", "Basic realm=\"test\"");
        res.SetBody("authentication required\n", "text/plain");
        return;
      }
    }
  }
  // The body is read completely because http-backend gets it as a string on stdin, with
  // CONTENT_LENGTH set to its exact size.
  auto body = req.ReadAll();
  if (!body) {
    res.SetError(400, body.error().message());
    return;
  }
  base::process::Options opts;
  // GIT_HTTP_EXPORT_ALL lets http-backend serve repositories that lack a git-daemon-export-ok
  // file; PATH_INFO is the full request path, resolved below root_ through GIT_PROJECT_ROOT.
  opts.env = {"GIT_PROJECT_ROOT=" + root_,
              "GIT_HTTP_EXPORT_ALL=1",
              "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null",
              "PATH=/usr/bin:/bin",
              "REQUEST_METHOD=" + req.method,
              "PATH_INFO=" + req.path,
              "QUERY_STRING=" + req.raw_query,
              "CONTENT_TYPE=" + req.headers.Get("Content-Type"),
              "CONTENT_LENGTH=" + std::to_string(body->size()),
              "REMOTE_ADDR=127.0.0.1"};
  // Passed on so that http-backend can inflate a gzip-compressed request body.
  if (std::string enc = req.headers.Get("Content-Encoding"); !enc.empty()) {
    opts.env.push_back("HTTP_CONTENT_ENCODING=" + enc);
  }
  // Carries the client's requested protocol version through to git.
  if (std::string proto = req.headers.Get("Git-Protocol"); !proto.empty()) {
    opts.env.push_back("GIT_PROTOCOL=" + proto);
  }
  opts.stdin_mode = base::process::StdinMode::kString;
  opts.stdin_data = std::move(*body);
  auto out = base::process::Run(req.ctx, {"git", "http-backend"}, opts);
  // A process that could not run reports its run error, and a nonzero exit reports git's standard
  // error; both become a 500.
  if (!out || !out->status.ok()) {
    res.SetError(500, out ? out->err : out.error().message());
    return;
  }
  // The CGI answer: header lines, an empty line, the body.
  std::string& text = out->out;
  // Both CRLF and bare LF separators are accepted; sep is the separator's length, so the body
  // starts right after it.
  size_t head_end = text.find("\r\n\r\n");
  size_t sep = 4;
  if (head_end == std::string::npos) {
    head_end = text.find("\n\n");
    sep = 2;
  }
  if (head_end == std::string::npos) {
    res.SetError(500, "git http-backend answered without headers");
    return;
  }
  std::string content_type = "application/octet-stream";
  std::string_view head(text.data(), head_end);
  while (!head.empty()) {
    auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    // A CGI Status line such as "404 Not Found" sets the HTTP status, and stoi reads only its
    // leading number.
    if (name == "Status") {
      res.status = std::stoi(value);
    } else if (name == "Content-Type") {
      content_type = value;
    } else {
      res.headers.Set(name, value);
    }
  }
  res.SetBody(text.substr(head_end + sep), content_type);
}

std::string GitHttpServer::CreateRepo(const std::string& repo,
                                      const std::map<std::string, std::string>& files,
                                      const std::vector<std::string>& tags,
                                      const std::map<std::string, std::string>& links) {
  namespace fs = std::filesystem;
  // The work tree is kept under root_/.work/<repo>, apart from the bare clone at root_/<repo>.
  const fs::path work = fs::path(root_) / ".work" / repo;
  fs::create_directories(work);
  for (const auto& [name, content] : files) {
    fs::path file = work / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  for (const auto& [name, target] : links) {
    fs::path link = work / name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  }
  // Init runs after every file and link is written, so add -A stages them all in a single commit.
  RunGit(work, {"init", "-q"});
  RunGit(work, {"add", "-A"});
  RunGit(work, {"commit", "-q", "-m", "action"});
  for (const std::string& tag : tags) RunGit(work, {"tag", tag});
  const fs::path bare = fs::path(root_) / repo;
  fs::create_directories(bare.parent_path());
  RunGit(root_, {"clone", "-q", "--bare", work.string(), bare.string()});
  // The bare clone received the work tree's HEAD, so its hash is the one returned; the loop strips
  // rev-parse's line ending.
  std::string sha = RunGit(work, {"rev-parse", "HEAD"});
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
  return sha;
}

}  // namespace tarvo::testing
