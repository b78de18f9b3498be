// Helpers shared by the HTTP tests: pattern data for streaming checks and a client that
// ignores the proxy variables of the environment.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace base::http {

constexpr uint64_t kBig = uint64_t{64} << 20;
constexpr uint64_t kMaxAhead = uint64_t{32} << 20;  // far less than kBig: proves streaming

// Test data: a byte pattern whose period (a prime) matches no buffer size, so that a lost,
// repeated or reordered piece shows up.
constexpr size_t kPeriod = 4093;

inline const std::string& PatternBlock() {
  static const std::string block = [] {
    std::string b(2 * kPeriod + (size_t{64} << 10), '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i % kPeriod) * 7 % 251);
    return b;
  }();
  return block;
}

// Whether `chunk` is the pattern at offset `at`, checked in pieces of at most 64 KiB.
inline bool MatchesPattern(uint64_t at, std::string_view chunk) {
  while (!chunk.empty()) {
    size_t n = std::min(chunk.size(), size_t{64} << 10);
    if (std::memcmp(chunk.data(), PatternBlock().data() + at % kPeriod, n) != 0) return false;
    chunk.remove_prefix(n);
    at += n;
  }
  return true;
}

// A source of `total` pattern bytes that counts how much it has produced.
inline BodySource PatternSource(uint64_t total, std::atomic<uint64_t>* produced) {
  auto pos = std::make_shared<uint64_t>(0);
  return [=](char* buf, size_t max) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>({max, total - *pos, 64 << 10}));
    std::memcpy(buf, PatternBlock().data() + *pos % kPeriod, n);
    *pos += n;
    produced->fetch_add(n);
    return n;
  };
}

// Options for a client that talks to loopback servers directly, whatever the environment says.
inline ClientOptions Direct() {
  ClientOptions o;
  o.proxy = ProxyConfig{};
  return o;
}

}  // namespace base::http
