// The Docker client's configuration file and its credential stores: registry logins kept in
// "auths" (user:password in base64), a default credential helper ("credsStore") and helpers
// per registry ("credHelpers"). A helper is the program "docker-credential-<name>", found on
// the runner's PATH, that answers `get` (server address on standard input, JSON with
// ServerURL, Username and Secret on standard output) and `list`.
//
// The file is $DOCKER_CONFIG/config.json, or ~/.docker/config.json; a missing file is an
// empty configuration.
//
// Thread safety: a loaded ConfigFile is read-only; helpers run as child processes.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/docker_types.h"

namespace jix::container::docker {

class ConfigFile {
 public:
  std::string filename;
  std::map<std::string, AuthConfig> AuthConfigs;         // "auths", user and password decoded
  std::string CredentialsStore;                          // "credsStore"
  std::map<std::string, std::string> CredentialHelpers;  // "credHelpers"

  // The credentials for one registry key (such as "registry.example.com" or kIndexServer);
  // empty credentials when none are stored.
  base::Result<AuthConfig> GetAuthConfig(const base::Context& ctx,
                                         const std::string& registry) const;
  // Every stored credential, keyed by registry.
  base::Result<std::map<std::string, AuthConfig>> GetAllCredentials(const base::Context& ctx) const;

 private:
  AuthConfig FileAuth(const std::string& registry) const;
  base::Result<AuthConfig> HelperAuth(const base::Context& ctx, const std::string& helper,
                                      const std::string& registry) const;
};

// The directory of the configuration: $DOCKER_CONFIG, else ~/.docker (the home directory
// from $HOME, or from the user's account when HOME is not set). It is also where the TLS
// files (ca.pem, cert.pem, key.pem) are looked for when DOCKER_CERT_PATH does not say.
std::string ConfigDir();
// Loads ConfigDir()/config.json.
base::Result<ConfigFile> LoadConfigFile();
// Parses a configuration file's content (for `filename` in messages).
base::Result<ConfigFile> ParseConfigFile(const std::string& filename, const std::string& content);

// "https://host/v1/" → "host": the host part of a registry key written as a URL.
std::string ConvertToHostname(const std::string& url);

}  // namespace jix::container::docker
