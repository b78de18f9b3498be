/*
 * Reads and writes command files below the per-job directory through the beneath-root helpers.
 * Writing passes straight through. Taking a file reads it with a size cap and then empties it, so
 * the next step starts from a blank file.
 */
#include "jix/runner/step_local_files.h"

#include "base/format.h"
#include "jix/runner/local_files.h"

namespace jix::runner {

namespace {

// Largest command file a step may leave; a larger one fails the step instead of filling the
// runner's memory.
constexpr size_t kMaxCommandFile = size_t{64} << 20;

}  // namespace

base::Error writeLocalFile(const std::string& root, std::string_view relative,
                           std::string_view body, int mode) {
  return writeBeneath(root, relative, body, static_cast<mode_t>(mode));
}

base::Result<std::optional<std::string>> takeLocalFile(const std::string& root,
                                                       std::string_view relative) {
  // Asking for one byte more than the cap tells an oversized file apart from one exactly at the
  // cap: reading 64 MiB + 1 bytes means too large.
  auto content = readBeneath(root, relative, kMaxCommandFile + 1);
  if (!content) {
    if (base::IsKind(content.error(), base::ErrorKind::kNotFound)) {
      return std::optional<std::string>();
    }
    return base::Fail(content.error());
  }
  if (content->size() > kMaxCommandFile) {
    return base::Fail(base::Errorf("%s is larger than %d bytes", relative,
                                   static_cast<int64_t>(kMaxCommandFile)));
  }
  // The file is emptied only after a successful, in-bounds read, so a refused file keeps its
  // content.
  if (base::Error err = truncateBeneath(root, relative)) return base::Fail(err);
  return std::optional<std::string>(std::move(*content));
}

}  // namespace jix::runner
