// Access control pieces of the cache server that need no HTTP: the signing secret kept in
// the cache directory, download-URL signatures, bearer-token parsing, and the table of job
// tokens with their reference counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::artifactcache {

// The file in the cache directory holding the signing secret as lower-case hexadecimal.
inline constexpr const char* kSecretFile = ".secret";
// Bytes of a signing secret.
inline constexpr size_t kSecretBytes = 32;

// What a job's bearer token grants: the entries of one repository.
struct JobCredential {
  std::string Repo;
};

// Reads the signing secret of the cache directory `dir`; a missing, malformed or too short
// one is replaced by a fresh random secret written with permission bits 0600.
base::Result<std::string> loadOrCreateSecret(const std::string& dir);

// Lower-case hexadecimal HMAC-SHA256, keyed with `secret`, over "<id>:<expiry>".
std::string computeSignature(std::string_view secret, int64_t id, int64_t expiry);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer <token>" header (scheme in any letter case, the rest
// untrimmed), or nullopt when the header carries none.
std::optional<std::string> BearerToken(std::string_view authorization);

// nullopt when `hex` is not an even number of hexadecimal digits.
std::optional<std::string> HexDecode(std::string_view hex);

// Live job credentials (bearer tokens and the secrets of jobs' path prefixes), each with the
// repository it is bound to and the number of registrations not yet released. A credential
// is bound to one repository at a time: registering it for a second one while it is live
// is refused, so that no caller can widen what a live credential grants.
//
// Thread safety: all methods may be called concurrently (a reader-writer lock; lookups share
// it). No other lock is taken while it is held.
class CredentialTable {
 public:
  // Adds one reference to `token` for `repo`; a new token is bound to `repo`. A token that is
  // live for another repository is refused: false, and nothing changes.
  [[nodiscard]] bool Register(const std::string& token, const std::string& repo);
  // Drops one reference; the token is forgotten with its last one. Unknown tokens are
  // ignored.
  void Release(const std::string& token);
  std::optional<JobCredential> Lookup(const std::string& token) const;
  // References held by `token` (0 when unknown).
  int64_t Refs(const std::string& token) const;

 private:
  struct Entry {
    JobCredential cred;
    int64_t refs = 0;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> creds_;  // GUARDED_BY(mu_)
};

}  // namespace jix::artifactcache
