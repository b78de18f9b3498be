// Feeds arbitrary bytes to LoadDefault as a configuration file. Any input must give a
// configuration or an error, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    base::log::Std()->SetOutput(base::log::DiscardWriter());
    return "/tmp/tarvo-config-fuzz-" + std::to_string(::getpid()) + ".yaml";
  }();
  if (base::fs::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  auto cfg = tarvo::config::LoadDefault(path);
  (void)cfg;
  return 0;
}
