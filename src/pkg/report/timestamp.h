// Wall-clock times as protocol timestamps.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>

namespace tarvo::report {

// Splits a time point into whole seconds since the epoch and nanoseconds kept in [0, 1e9). For
// example, -1.5 s truncates to seconds -1 and nanos -500000000, and is then corrected to -2 and
// 500000000.
inline void SetTime(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

}  // namespace tarvo::report
