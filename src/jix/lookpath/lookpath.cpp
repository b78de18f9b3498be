/*
 * Resolves a command name to an executable path, reading PATH from a caller-supplied Env instead
 * of the process environment. A name with a slash is checked as given. Any other name is joined
 * with each PATH element in turn and cleaned lexically, and the first candidate that passes
 * FindExecutable is returned. Every failure goes through SearchError, which attaches an Error
 * detail naming the program and keeps the cause's kind.
 */
#include "jix/lookpath/lookpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace jix::lookpath {
namespace {

// Lexical clean of a joined path (Go's filepath.Join): repeated slashes and "." elements go,
// ".." takes back the element before it where there is one.
std::string Join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  // `joined` always holds at least the added "/", so front() is never called on an empty string.
  bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  // Example: Join("..", "a") gives "../a", and Join("a/..", "..") gives "..". With a rooted path,
  // ".." at the top is dropped, so Join("/", "..") gives "/".
  size_t floor = 0;  // leading ".." elements of a relative path stay
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        floor = parts.size();
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // The result is empty only for a relative path that cancels out completely, such as Join("a",
  // ".."), and that case gives ".".
  return out.empty() ? "." : out;
}

const base::Error& ErrPermission() {
  // Allocated once and never destroyed, so the returned reference stays valid for the whole
  // process.
  static const base::Error& err = *new base::Error(base::Error::New("permission denied"));
  return err;
}

// Success when `file` can be run: it exists, is not a directory and has an execute bit.
base::Error FindExecutable(const std::string& file) {
  struct stat st;
  // stat follows symlinks, so a link counts by what it points to.
  if (::stat(file.c_str(), &st) != 0) return base::fs::PathError("stat", file, errno);
  // Any one of the owner, group or other execute bits is enough.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return {};
  return ErrPermission();
}

base::Error SearchError(const std::string& name, base::Error cause) {
  auto detail = std::make_shared<Error>();
  detail->Name = name;
  detail->Err = cause;
  // The kNotFound kind is carried onto the wrapper, so IsKind still recognises a search that found
  // nothing.
  base::ErrorKind kind = base::IsKind(cause, base::ErrorKind::kNotFound)
                             ? base::ErrorKind::kNotFound
                             : base::ErrorKind::kGeneric;
  std::string message = cause.message();
  // The message is the cause's own text, and the cause stays attached both as the wrapped error
  // and in the detail.
  return base::Error::WithDetail(std::move(message), std::move(detail), kind, std::move(cause));
}

}  // namespace

std::string localEnv::Getenv(const std::string& name) const {
  auto it = env_.find(name);
  // A variable that is not set and one set to "" both give the empty string.
  return it == env_.end() ? std::string() : it->second;
}

const base::Error& ErrNotFound() {
  static const base::Error& err = *new base::Error(
      base::Error::New("executable file not found in $PATH", base::ErrorKind::kNotFound));
  return err;
}

base::Result<std::string> LookPath(const std::string& file, const Env& env) {
  // A name containing a slash skips the PATH search entirely.
  if (file.find('/') != std::string::npos) {
    if (base::Error err = FindExecutable(file)) return base::Fail(SearchError(file, err));
    return file;
  }
  std::string path = env.Getenv("PATH");
  // An empty or unset PATH searches nothing. An empty element inside PATH means the current
  // directory instead: in "a::b" and "a:", the empty part becomes ".".
  if (!path.empty()) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      std::string candidate = Join(dir.empty() ? "." : dir, file);
      // The reason a candidate fails is dropped, so a directory or non-executable file in one
      // element does not stop the search. Only the final not-found error is reported.
      if (!FindExecutable(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::Fail(SearchError(file, ErrNotFound()));
}

}  // namespace jix::lookpath
