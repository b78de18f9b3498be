/*
 * Resolves registry credentials the way the Docker client does. It reads config.json from
 * DOCKER_CONFIG or the home .docker directory, decoding each base64 "auth" into a user name and
 * password. A registry named in credHelpers uses that helper, otherwise credsStore when set,
 * otherwise the file's own entry. A helper is run as a separate docker-credential program with a
 * timeout. GetAllCredentials merges the file entries, every registry the store lists, and every
 * credHelpers registry, with later sources overwriting earlier ones.
 */
#include "jix/container/docker_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "jix/container/docker_util.h"
#include "jix/filecollector/path_util.h"

namespace jix::container::docker {
namespace {

using nlohmann::json;

constexpr auto kHelperTimeout = std::chrono::seconds(60);
constexpr char kHelperPrefix[] = "docker-credential-";
// What helpers print when they hold nothing for a server.
constexpr char kCredentialsNotFound[] = "credentials not found in native keychain";
// The user name under which helpers keep an identity token.
constexpr char kTokenUsername[] = "<token>";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs `docker-credential-<helper> <action>` with `input` on standard input.
base::Result<base::process::Output> RunHelper(const base::Context& ctx, const std::string& helper,
                                              const std::string& action, const std::string& input) {
  // A helper that hangs is stopped after 60 seconds, or earlier if ctx is cancelled.
  auto [hctx, cancel] = base::WithTimeout(ctx, kHelperTimeout);
  base::process::Options o;
  o.inherit_env = true;  // helpers need HOME, DBUS and the like
  o.stdin_mode = base::process::StdinMode::kString;
  o.stdin_data = input;
  // Helper "pass" runs the program "docker-credential-pass". Input goes on standard input, so
  // "get" receives the registry name there.
  auto out = base::process::Run(hctx, {kHelperPrefix + helper, action}, std::move(o));
  // Only a failure to run the program lands here; a non-zero exit status is left for the caller to
  // judge.
  if (!out) {
    return base::Fail(base::Errorf("error getting credentials - err: %w, out: ``", out.error()));
  }
  return out;
}

}  // namespace

std::string ConvertToHostname(const std::string& url) {
  std::string s = url;
  if (s.rfind("http://", 0) == 0) {
    s = s.substr(7);
  } else if (s.rfind("https://", 0) == 0) {
    s = s.substr(8);
  }
  return s.substr(0, s.find('/'));
}

std::string ConfigDir() {
  std::string dir = Env("DOCKER_CONFIG");
  if (!dir.empty()) return dir;
  std::string home = Env("HOME");
  // With DOCKER_CONFIG and HOME both empty and no password entry, the result is "/.docker".
  if (home.empty()) {
    // Without HOME the user's entry in the password database tells the home directory.
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home + "/.docker";
}

base::Result<ConfigFile> ParseConfigFile(const std::string& filename, const std::string& content) {
  ConfigFile cf;
  cf.filename = filename;
  // A file that is empty or holds only trailing whitespace counts as a config with nothing in it,
  // not as an error.
  if (Trim(content).empty()) return cf;
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check
  // below.
  auto j = json::parse(content, nullptr, false);
  if (!j.is_object()) {
    return base::Fail(base::Errorf("loading config file %s: invalid JSON", filename));
  }
  if (auto it = j.find("auths"); it != j.end() && it->is_object()) {
    for (auto a = it->begin(); a != it->end(); ++a) {
      if (!a->is_object()) continue;
      AuthConfig auth;
      try {
        from_json(*a, auth);
      } catch (const json::exception&) {
      }
      if (!auth.Auth.empty()) {
        auto decoded = Base64Decode(auth.Auth);
        // The split is at the first colon, so "alice:p:w" gives user "alice" and password "p:w".
        // Bad base64 or no colon fails the whole load.
        size_t colon = decoded ? decoded->find(':') : std::string::npos;
        if (!decoded || colon == std::string::npos) {
          return base::Fail(
              base::Errorf("loading config file %s: invalid auth configuration file", filename));
        }
        auth.Username = decoded->substr(0, colon);
        auth.Password = Trim(decoded->substr(colon + 1));
        // Only the decoded pair remains, so callers never see the encoded form.
        auth.Auth.clear();
      }
      // The raw key is kept, URL form included; FileAuth matches it to host names later.
      auth.ServerAddress = a.key();
      cf.AuthConfigs[a.key()] = std::move(auth);
    }
  }
  if (auto it = j.find("credsStore"); it != j.end() && it->is_string()) {
    cf.CredentialsStore = it->get<std::string>();
  }
  if (auto it = j.find("credHelpers"); it != j.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      if (h->is_string()) cf.CredentialHelpers[h.key()] = h->get<std::string>();
    }
  }
  return cf;
}

base::Result<ConfigFile> LoadConfigFile() {
  std::string filename = ConfigDir() + "/config.json";
  auto content = filecollector::ReadWholeFile(filename);
  if (!content) {
    // A missing file is an empty config that still knows its filename. Any other read error fails.
    if (base::IsKind(content.error(), base::ErrorKind::kNotFound)) {
      ConfigFile cf;
      cf.filename = filename;
      return cf;
    }
    return base::Fail(base::Errorf("loading config file %s: %w", filename, content.error()));
  }
  return ParseConfigFile(filename, *content);
}

AuthConfig ConfigFile::FileAuth(const std::string& registry) const {
  if (auto it = AuthConfigs.find(registry); it != AuthConfigs.end()) return it->second;
  // Keys are often written as URLs ("https://registry.example.com/v1/").
  for (const auto& [key, auth] : AuthConfigs) {
    if (registry == ConvertToHostname(key)) return auth;
  }
  return AuthConfig{};
}

base::Result<AuthConfig> ConfigFile::HelperAuth(const base::Context& ctx, const std::string& helper,
                                                const std::string& registry) const {
  AuthConfig auth = FileAuth(registry);  // keeps the e-mail the file may still hold
  auto out = RunHelper(ctx, helper, "get", registry);
  if (!out) return base::Fail(out.error());
  std::string text = Trim(out->out);
  if (!out->status.ok()) {
    // "Not found" on either stream is a normal answer. It gives an AuthConfig with only the server
    // address, dropping what the file held.
    if (text == kCredentialsNotFound || Trim(out->err) == kCredentialsNotFound) {
      return AuthConfig{.ServerAddress = registry};
    }
    return base::Fail(base::Errorf("error getting credentials - err: %s, out: `%s`",
                                   out->status.String(), text.empty() ? Trim(out->err) : text));
  }
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return base::Fail(base::Errorf("error getting credentials - err: invalid JSON from %s%s",
                                   kHelperPrefix, helper));
  }
  std::string user = j.value("Username", "");
  std::string secret = j.value("Secret", "");
  // The user name "<token>" marks an identity token: the secret moves into IdentityToken and the
  // user name and password are cleared.
  if (user == kTokenUsername) {
    auth.Username.clear();
    auth.Password.clear();
    auth.IdentityToken = secret;
  } else {
    auth.Username = user;
    auth.Password = secret;
    auth.IdentityToken.clear();
  }
  auth.ServerAddress = registry;
  return auth;
}

base::Result<AuthConfig> ConfigFile::GetAuthConfig(const base::Context& ctx,
                                                   const std::string& registry) const {
  std::string helper = CredentialsStore;
  // A per-registry helper takes precedence over the general credsStore, and with neither set the
  // file entry answers.
  if (auto it = CredentialHelpers.find(registry); it != CredentialHelpers.end()) {
    helper = it->second;
  }
  if (helper.empty()) return FileAuth(registry);
  return HelperAuth(ctx, helper, registry);
}

base::Result<std::map<std::string, AuthConfig>> ConfigFile::GetAllCredentials(
    const base::Context& ctx) const {
  std::map<std::string, AuthConfig> all = AuthConfigs;
  if (!CredentialsStore.empty()) {
    auto out = RunHelper(ctx, CredentialsStore, "list", "");
    if (!out) return base::Fail(out.error());
    if (!out->status.ok()) {
      return base::Fail(base::Errorf("error listing credentials - err: %s, out: `%s`",
                                     out->status.String(), Trim(out->out)));
    }
    auto j = json::parse(Trim(out->out), nullptr, false);
    // List output that is not a JSON object adds nothing and is not an error. Each listed registry
    // is then fetched with its own "get".
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto auth = HelperAuth(ctx, CredentialsStore, it.key());
        if (!auth) return base::Fail(auth.error());
        all[it.key()] = std::move(*auth);
      }
    }
  }
  // These run last, so a per-registry helper's answer replaces the store's and the file's. Any
  // helper failure fails the whole call.
  for (const auto& [registry, helper] : CredentialHelpers) {
    auto auth = GetAuthConfig(ctx, registry);
    if (!auth) return base::Fail(auth.error());
    all[registry] = std::move(*auth);
  }
  return all;
}

}  // namespace jix::container::docker
