// Feeds arbitrary bytes as a docker-run options string through word splitting, the flag
// parser and the translation into engine configurations. Any input must give configurations
// or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jix/container/options_flags.h"
#include "jix/container/options_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string options(reinterpret_cast<const char*>(data), size);
  auto words = jix::container::SplitShellWords(options);
  if (!words) return 0;
  jix::container::FlagSet flags("container_flags");
  flags.SetNoticeSink([](const std::string&) {});
  auto copts = jix::container::addFlags(&flags);
  if (flags.Parse(*words)) return 0;
  auto configs = jix::container::parse(flags, copts.get(), "linux");
  (void)configs;
  return 0;
}
