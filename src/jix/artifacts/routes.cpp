/*
 * Serves the HTTP routes of an artifact upload and download protocol on top of storage_, whose
 * paths start with a run id or container name. Install puts Authorize in front of every route, so
 * a request without the configured bearer token gets 401 before any handler runs. A client asks
 * CreateContainer for an upload URL, sends each file to Upload in Content-Range chunks that are
 * written in place, then calls Finalize. Readers list a run's artifacts, list the items under a
 * container with ListItems, and fetch them through Download. A gzip-encoded upload is stored under
 * its name plus gzipExtension; listing strips that suffix, and Download falls back to the suffixed
 * file and marks the response gzip-encoded.
 */
#include "jix/artifacts/routes.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/http_url.h"

namespace jix::artifacts {

namespace {

using base::http::ServerRequest;
using base::http::ServerResponse;

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kFileType = "application/octet-stream";

void JSON(ServerResponse& res, const nlohmann::json& value) {
  res.status = 200;
  // The replace handler substitutes invalid UTF-8 in stored names instead of letting dump throw.
  res.SetBody(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJSONType);
}

void Success(ServerResponse& res) { JSON(res, {{"message", "success"}}); }

bool SameToken(std::string_view a, std::string_view b) {
  // Lengths are compared first; CRYPTO_memcmp then takes time independent of where equal-length
  // tokens differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The token of an "Authorization: Bearer <token>" field; nullopt for any other form.
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is matched case-insensitively and surrounding spaces are trimmed, so "Bearer  abc "
  // yields "abc". The input "Bearer " alone is rejected by this length check.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

// A run id or container name: exactly one ordinary path component.
bool ValidSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The Host field the URLs handed out are built on; empty when missing or not a plain
// "host[:port]" (a value with a path, user information or spaces would change the URLs).
std::string HostOf(const ServerRequest& req) {
  std::string host = req.headers.Get("Host");
  for (unsigned char c : host) {
    // For example, "localhost:8080" passes, while "a@b" or "a/b" returns empty, and the handlers
    // answer those with 400.
    if (c <= ' ' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == 0x7f) {
      return {};
    }
  }
  return host;
}

// "http://<host>/<prefix>/<each component escaped>".
std::string URLOf(const std::string& host, std::string_view prefix, const RelPath& path) {
  std::string out = "http://" + host + "/" + std::string(prefix);
  // Each component is escaped separately, so the slashes between components stay separators.
  for (const auto& p : path.parts) out += "/" + base::http::PathEscape(p);
  return out;
}

// A Content-Range of an upload: "bytes START-END/TOTAL" with TOTAL a number or "*". The
// artifact client sends an empty file as "bytes 0--1/0", which is taken as a whole, empty
// upload (no range).
constexpr std::string_view kEmptyFileRange = "bytes 0--1/0";

struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  uint64_t length() const { return end - start + 1; }
};

std::optional<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  // At most 19 digits keeps every value below 10^19, so length() cannot overflow. Signs, spaces
  // and trailing text fail the from_chars checks.
  if (s.empty() || s.size() > 19) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<ContentRange> ParseContentRange(std::string_view text) {
  auto bad = [&] {
    return base::Fail(base::Errorf("malformed Content-Range %q", std::string(text)));
  };
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return bad();
  std::string_view rest = text.substr(kUnit.size());
  // The first '-' and '/' are the ones used, which is why "bytes 0--1/0" would fail: its END text
  // "-1" is not a number. That range is therefore matched before parsing.
  size_t dash = rest.find('-');
  size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return bad();
  }
  auto start = ParseNumber(rest.substr(0, dash));
  auto end = ParseNumber(rest.substr(dash + 1, slash - dash - 1));
  std::string_view total_text = rest.substr(slash + 1);
  if (!start || !end || *end < *start) return bad();
  if (total_text != "*") {
    auto total = ParseNumber(total_text);
    // END must fall inside TOTAL; for example, "bytes 0-99/100" passes and "bytes 0-100/100" is
    // rejected.
    if (!total || *end >= *total) return bad();
  }
  return ContentRange{*start, *end};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Routes::Routes(Storage storage, std::string token, base::log::Entry logger)
    : storage_(std::move(storage)), token_(std::move(token)), logger_(std::move(logger)) {}

base::Error Routes::Install(base::http::Router& r) const {
  // The wrappers capture this, so Routes must outlive the router it is installed on.
  auto bind = [this](void (Routes::*m)(ServerRequest&, ServerResponse&) const) {
    return [this, m](ServerRequest& req, ServerResponse& res) { (this->*m)(req, res); };
  };
  // The token check wraps everything, the router's own answers included.
  r.Use([this](ServerRequest& req, ServerResponse& res, const base::http::Handler& next) {
    Authorize(req, res, next);
  });
  constexpr std::string_view kRunArtifacts = "/_apis/pipelines/workflows/:runId/artifacts";
  r.Post(kRunArtifacts, bind(&Routes::CreateContainer));
  r.Put("/upload/:runId", bind(&Routes::Upload));
  r.Patch(kRunArtifacts, bind(&Routes::Finalize));
  r.Get(kRunArtifacts, bind(&Routes::ListArtifacts));
  r.Get("/download/:container", bind(&Routes::ListItems));
  r.Get("/artifact/*path", bind(&Routes::Download));
  // Route registration errors collected by the router are reported here instead of at each call.
  return r.Err();
}

void Routes::Authorize(ServerRequest& req, ServerResponse& res,
                       const base::http::Handler& next) const {
  std::string header = req.headers.Get("Authorization");
  auto token = BearerToken(header);
  if (!token || !SameToken(*token, token_)) {
    // The body stays unread; the server closes the connection rather than take it.
    res.headers.Set("WWW-Authenticate", "Bearer");
    res.SetError(401, "Unauthorized: a valid runtime token is required");
    return;
  }
  next(req, res);
}

void Routes::Fail(ServerResponse& res, const base::Error& err) const {
  // Unsafe paths are logged as warnings and not-found stays unlogged; anything else is logged as
  // an error and hidden from the client behind a 500.
  if (base::Is(err, ErrUnsafePath())) {
    logger_.Warnf("artifact request refused: %v", err);
    res.SetError(403, "Forbidden: the path leaves the artifact directory");
  } else if (base::IsKind(err, base::ErrorKind::kNotFound)) {
    res.SetError(404, "Not Found");
  } else {
    logger_.Errorf("artifact storage: %v", err);
    res.SetError(500, "Internal Server Error: artifact storage failed");
  }
}

void Routes::CreateContainer(ServerRequest& req, ServerResponse& res) const {
  std::string run = req.Param("runId");
  std::string host = HostOf(req);
  if (!ValidSegment(run)) return res.SetError(400, "Bad Request: invalid run id");
  if (host.empty()) return res.SetError(400, "Bad Request: missing or invalid Host");
  JSON(res, {{"fileContainerResourceUrl", URLOf(host, "upload", RelPath{{run}})}});
}

void Routes::Upload(ServerRequest& req, ServerResponse& res) const {
  std::string run = req.Param("runId");
  if (!ValidSegment(run)) return res.SetError(400, "Bad Request: invalid run id");
  auto item = safeResolve(req.Query("itemPath"));
  if (!item || item->empty()) return res.SetError(400, "Bad Request: invalid itemPath");
  // A plain upload whose name ends in the suffix would be listed without it and served as if it
  // were compressed, so such names are refused.
  if (EndsWith(item->parts.back(), gzipExtension)) {
    return res.SetError(400, "Bad Request: itemPath must not end in the reserved suffix .gz__");
  }
  // A compressed upload is kept as sent, beside the name it is listed under.
  bool gzip = req.headers.Get("Content-Encoding") == "gzip";
  RelPath path = RelPath{{run}}.Join(*item);
  RelPath other = path;
  if (gzip) {
    path.parts.back() += gzipExtension;
  } else {
    other.parts.back() += gzipExtension;
  }

  // A chunk is written where its range says, so that a retried chunk replaces itself
  // instead of being appended again. A file starts again with its first chunk.
  std::optional<ContentRange> range;
  if (std::string text = req.headers.Get("Content-Range");
      !text.empty() && text != kEmptyFileRange) {
    auto parsed = ParseContentRange(text);
    if (!parsed) return res.SetError(400, "Bad Request: " + parsed.error().message());
    range = *parsed;
    if (std::string cl = req.headers.Get("Content-Length");
        !cl.empty() && ParseNumber(cl) != range->length()) {
      return res.SetError(400, "Bad Request: Content-Length does not match Content-Range");
    }
  }
  uint64_t start = range ? range->start : 0;
  // Only the first chunk, or a request with no range, passes true for the file's first write.
  auto fd = storage_.OpenWrite(path, start == 0);
  if (!fd) return Fail(res, fd.error());
  // Removal waits until OpenWrite has succeeded, so a failed open leaves the earlier upload's
  // other form in place.
  if (start == 0) {
    // The item's other form (compressed or not) from an earlier upload would shadow it or
    // be listed twice.
    if (base::Error err = storage_.Remove(other)) return Fail(res, err);
  }
  if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return Fail(res, base::Errorf("seek %s: %s", path.String(), std::strerror(errno)));
  }
  auto n = req.ReadBodyToFile(fd->get(), range ? range->length() : UINT64_MAX);
  if (!n) {
    if (base::Is(n.error(), base::http::ErrBodyTooLarge())) {
      return res.SetError(400, "Bad Request: the body is longer than its Content-Range");
    }
    if (base::Is(n.error(), base::http::ErrBodyReadFailed())) {
      return res.SetError(400, "Bad Request: the body did not arrive in full");
    }
    return Fail(res, n.error());
  }
  if (range && *n != range->length()) {
    return res.SetError(400, "Bad Request: the body is shorter than its Content-Range");
  }
  Success(res);
}

void Routes::Finalize(ServerRequest& req, ServerResponse& res) const {
  // Nothing is left to assemble, because Upload has already written every chunk at its final
  // offset.
  if (!ValidSegment(req.Param("runId"))) return res.SetError(400, "Bad Request: invalid run id");
  Success(res);
}

void Routes::ListArtifacts(ServerRequest& req, ServerResponse& res) const {
  std::string run = req.Param("runId");
  std::string host = HostOf(req);
  if (!ValidSegment(run)) return res.SetError(400, "Bad Request: invalid run id");
  if (host.empty()) return res.SetError(400, "Bad Request: missing or invalid Host");
  auto names = storage_.ReadDir(RelPath{{run}});
  // A run that has uploaded nothing yet simply has no artifacts.
  if (!names && !base::IsKind(names.error(), base::ErrorKind::kNotFound)) {
    return Fail(res, names.error());
  }
  nlohmann::json value = nlohmann::json::array();
  // Every artifact of the run shares one URL: the run's container for ListItems.
  std::string url = URLOf(host, "download", RelPath{{run}});
  if (names) {
    for (const auto& name : *names) {
      value.push_back({{"name", name}, {"fileContainerResourceUrl", url}});
    }
  }
  size_t count = value.size();
  JSON(res, {{"count", count}, {"value", std::move(value)}});
}

void Routes::ListItems(ServerRequest& req, ServerResponse& res) const {
  std::string container = req.Param("container");
  std::string host = HostOf(req);
  if (!ValidSegment(container)) return res.SetError(400, "Bad Request: invalid container");
  if (host.empty()) return res.SetError(400, "Bad Request: missing or invalid Host");
  // Unlike Upload, an empty itemPath is accepted here and lists the whole container.
  auto item = safeResolve(req.Query("itemPath"));
  if (!item) return res.SetError(400, "Bad Request: invalid itemPath");
  RelPath root = RelPath{{container}}.Join(*item);
  nlohmann::json value = nlohmann::json::array();
  base::Error err = storage_.Walk(root, [&](const RelPath& found) -> base::Error {
    RelPath rel = found;
    if (!rel.empty() && EndsWith(rel.parts.back(), gzipExtension)) {
      rel.parts.back().resize(rel.parts.back().size() - gzipExtension.size());
    }
    // The path found is taken relative to root. For container "7", itemPath "dist" and a stored
    // "a.txt" plus gzipExtension, the item is shown as "dist/a.txt" with contentLocation
    // ".../artifact/7/dist/a.txt", which Download resolves through its fallback.
    RelPath shown = item->Join(rel);
    value.push_back({{"path", shown.String()},
                     {"itemType", "file"},
                     {"contentLocation", URLOf(host, "artifact", root.Join(rel))}});
    return {};
  });
  if (err) return Fail(res, err);
  JSON(res, {{"value", std::move(value)}});
}

void Routes::Download(ServerRequest& req, ServerResponse& res) const {
  auto path = safeResolve(req.Param("path"));
  if (!path || path->empty()) return res.SetError(400, "Bad Request: invalid path");
  auto fd = storage_.OpenRead(*path);
  bool gzip = false;
  // The compressed form is tried only when the plain file is missing, not on other errors.
  if (!fd && base::IsKind(fd.error(), base::ErrorKind::kNotFound)) {
    RelPath compressed = *path;
    compressed.parts.back() += gzipExtension;
    auto gz = storage_.OpenRead(compressed);
    // A compressed file that is found, or fails for a reason other than absence, replaces the
    // original result. When both are missing, the plain not-found stays and becomes a 404.
    if (gz || !base::IsKind(gz.error(), base::ErrorKind::kNotFound)) {
      fd = std::move(gz);
      gzip = true;
    }
  }
  if (!fd) return Fail(res, fd.error());
  // The size comes from the open descriptor, so the Content-Length matches the file being served
  // even if the path changes.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Fail(res, base::Errorf("stat %s: %s", path->String(), std::strerror(errno)));
  }
  // The stored bytes go out as they are; a compressed file is decompressed by the client.
  if (gzip) res.headers.Set("Content-Encoding", "gzip");
  res.status = 200;
  res.SetFile(std::make_shared<base::UniqueFd>(std::move(*fd)), 0,
              static_cast<uint64_t>(st.st_size), kFileType);
}

}  // namespace jix::artifacts
