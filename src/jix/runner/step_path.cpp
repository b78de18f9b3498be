/*
 * Keeps paths built from workflow and action names below a root. joinBelow works on the cleaned
 * text alone, resolveBelowOnHost on the real file system after resolving links, and symlinkJoin on
 * link targets met inside an archive. Each returns the accepted path or an error naming both the
 * path and the root.
 */
#include "jix/runner/step_path.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "jix/filecollector/path_util.h"

namespace jix::runner {

namespace {

namespace fc = jix::filecollector;

// Only a whole leading ".." component climbs out; a name such as "..foo" does not.
bool climbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// Doubles each single quote, so it's appears as it''s inside the quoted error text.
std::string singleQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace

base::Result<std::string> joinBelow(std::string_view root, std::string_view relative) {
  std::string cleaned = fc::CleanPath(relative);
  if (cleaned.starts_with("/") || climbsOut(cleaned)) {
    return base::Fail(
        base::Errorf("path %q leaves the directory %q it must stay in", relative, root));
  }
  return fc::JoinPath(root, cleaned);
}

base::Result<std::string> resolveBelowOnHost(const std::string& root, const std::string& path) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const std::string real_root = stdfs::canonical(root, ec).string();
  if (ec) return base::Fail(base::fs::PathError("resolve", root, ec.value()));
  const std::string real = stdfs::canonical(path, ec).string();
  if (ec) return base::Fail(base::fs::PathError("resolve", path, ec.value()));
  // Comparing against real_root + "/" stops a sibling such as /work/repo2 passing for /work/repo;
  // a root of "/" admits every path.
  if (real != real_root && real_root != "/" && !real.starts_with(real_root + "/")) {
    return base::Fail(base::Errorf("path %q leads outside of %q", path, root));
  }
  return real;
}

base::Result<std::string> symlinkJoin(std::string_view file_name, std::string_view link_target,
                                      std::string_view parent) {
  std::string joined = fc::JoinPath(base::DirName(file_name), link_target);
  std::string clean_parent = fc::CleanPath(parent);
  bool inside = clean_parent == "." ? !climbsOut(joined) && !joined.starts_with("/")
                                    : joined.starts_with(clean_parent + "/");
  if (!inside) {
    return base::Fail(base::Errorf("symlink tries to access file '%s' outside of '%s'",
                                   singleQuoted(joined), singleQuoted(parent)));
  }
  return joined;
}

}  // namespace jix::runner
