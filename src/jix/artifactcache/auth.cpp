/*
 * Backs the cache server's access checks: hex decoding, the signing secret kept in the cache
 * directory, HMAC-SHA256 download signatures, bearer-token parsing, and the counted credential
 * table. loadOrCreateSecret reads the hex secret file and, when it is missing or unusable,
 * generates random bytes and hands them to WriteSecretFile. computeSignature keys its HMAC with
 * that secret, and ConstantTimeEqual compares a received signature with the computed one.
 * CredentialTable guards its map with mu_: Register and Release hold it exclusively, while Lookup
 * and Refs share it.
 */
#include "jix/artifactcache/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"

namespace jix::artifactcache {

namespace {


// Returns 0 to 15 for a hex digit in either case and -1 for anything else; HexDecode rejects a
// pair on -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pops the oldest entry of this thread's OpenSSL error queue; 0 means the queue was empty.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Writes `data` to `path` with permission bits 0600, replacing any old file: the secret goes
// to a new file that is renamed over the old one, so a reader never sees half of it and an
// old file with looser permissions is not reused.
base::Error WriteSecretFile(const std::string& path, const std::string& data) {
  // The process id keeps writers in different processes off each other's temporary file.
  std::string temp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", temp, std::strerror(errno));
  ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t n = data.size();
  // write may take fewer bytes than asked, so the loop advances by w until n is 0; EINTR retries
  // the same span.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return base::Errorf("write %s: %s", temp, std::strerror(e));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // The old file is replaced only after close succeeds; errno comes from whichever call failed.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return base::Errorf("write %s: %s", path, std::strerror(e));
  }
  return {};
}

}  // namespace

std::optional<std::string> HexDecode(std::string_view hex) {
  // Two digits make one byte, so "abc" has no decoding.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

base::Result<std::string> loadOrCreateSecret(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kSecretFile).string();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Fail(base::Errorf("read cache secret: read %s: I/O error", path));
    // Trimming tolerates a trailing newline; a valid but shorter secret falls through and is
    // replaced by a new one.
    if (auto secret = HexDecode(base::TrimSpaceView(ss.str())); secret && secret->size() >= kSecretBytes) {
      return *secret;
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::Errorf("read cache secret: open %s: %s", path, std::strerror(errno)));
  }
  std::string secret(kSecretBytes, '\0');
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    return base::Fail(base::Errorf("generate cache secret: %s", OpenSSLReason()));
  }
  if (base::Error err = WriteSecretFile(path, base::HexEncode(secret))) {
    return base::Fail(base::Errorf("write cache secret: %w", err));
  }
  return secret;
}

std::string computeSignature(std::string_view secret, int64_t id, int64_t expiry) {
  // Id 7 with expiry 100 signs "7:100".
  std::string msg = base::Sprintf("%d:%d", id, expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  // SHA-256 gives 32 bytes, so the result is 64 hex characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length can show in the timing; CRYPTO_memcmp reads every byte.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // "<=" also rejects "Bearer " with nothing after it; "Bearer x" yields "x".
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
      return std::nullopt;
    }
  }
  return std::string(authorization.substr(kScheme.size()));
}

bool CredentialTable::Register(const std::string& token, const std::string& repo) {
  std::unique_lock lock(mu_);
  // try_emplace creates an Entry with refs 0 only when the token is absent.
  auto [it, inserted] = creds_.try_emplace(token);
  if (inserted) {
    it->second.cred.Repo = repo;
  } else if (it->second.cred.Repo != repo) {
    return false;
  }
  ++it->second.refs;
  return true;
}

void CredentialTable::Release(const std::string& token) {
  std::unique_lock lock(mu_);
  auto it = creds_.find(token);
  if (it == creds_.end()) return;
  // A token is erased when its count drops to 0, so Refs then reports 0.
  if (--it->second.refs <= 0) creds_.erase(it);
}

std::optional<JobCredential> CredentialTable::Lookup(const std::string& token) const {
  std::shared_lock lock(mu_);
  auto it = creds_.find(token);
  if (it == creds_.end()) return std::nullopt;
  // Returns a copy, so nothing refers into the map after the lock is released.
  return it->second.cred;
}

int64_t CredentialTable::Refs(const std::string& token) const {
  std::shared_lock lock(mu_);
  auto it = creds_.find(token);
  return it == creds_.end() ? 0 : it->second.refs;
}

}  // namespace jix::artifactcache
