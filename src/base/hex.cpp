/*
 * Fills a buffer from OpenSSL's RAND_bytes and maps each byte to two lower-case hex digits, high
 * nibble first. A count of zero skips the random call and yields an empty string.
 */
#include "base/hex.h"

#include <openssl/rand.h>

#include <vector>

namespace base {

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    return Fail(Error::New("read random bytes: the random source failed"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace base
