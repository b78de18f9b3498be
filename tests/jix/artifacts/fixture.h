// An artifact server on loopback for tests: its store is "artifacts" in a scratch directory,
// beside a directory "outside" holding a secret file, so that tests can plant links to it
// and check that it was neither read nor changed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http_client.h"
#include "jix/artifacts/server.h"
#include "support/temp_dir.h"

namespace jix::artifacts::testing {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

inline constexpr char kToken[] = "run-token-0123456789abcdef";
inline constexpr char kSecret[] = "outside secret\n";

// Every entry below `root` (relative path → file content, or "<dir>" / "<link>").
inline std::map<std::string, std::string> Tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "<link>";
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(e.path().string());
    }
  }
  return out;
}

class ArtifactServer {
 public:
  ArtifactServer() {
    WriteFile(outside(), kSecret);
    ServeOptions o;
    o.path = base();
    o.token = kToken;
    auto s = Serve(base::Background(), o);
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    base::http::ClientOptions co;
    co.proxy = base::http::ProxyConfig{};
    client_ = std::make_unique<base::http::Client>(co);
  }

  Server& server() { return *server_; }
  // The store, and the secret file beside it.
  std::string base() const { return root_.Join("artifacts"); }
  std::string outside() const { return root_.Join("outside/secret.txt"); }
  std::string outside_dir() const { return root_.Join("outside"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Sends a request with the run's token (or `token` when given) to `target` (a raw path
  // and query, sent as written).
  base::http::Response Do(const std::string& method, const std::string& target,
                          const std::string& body = "", base::http::Header headers = {},
                          const char* token = kToken) {
    base::http::Request req;
    req.method = method;
    req.url = url() + target;
    req.headers = std::move(headers);
    if (token) req.headers.Set("Authorization", std::string("Bearer ") + token);
    req.body = body;
    auto res = client_->Do(base::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << res.error().message();
      return {};
    }
    return *res;
  }
  base::http::Response Upload(const std::string& run, const std::string& item,
                              const std::string& body, base::http::Header headers = {}) {
    return Do("PUT", "/upload/" + run + "?itemPath=" + item, body, std::move(headers));
  }
  static nlohmann::json Json(const base::http::Response& res) {
    return nlohmann::json::parse(res.body, nullptr, false);
  }

 private:
  TempDir root_{"tarvo-artifacts-test"};
  std::unique_ptr<Server> server_;
  std::unique_ptr<base::http::Client> client_;
};

}  // namespace jix::artifacts::testing
