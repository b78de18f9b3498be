/*
 * Turns a directory tree into an uncompressed tar stream, leaving out what .dockerignore-style
 * patterns exclude. ParseDockerignore normalises the lines of a file, and DockerignoreMatcher::New
 * compiles each pattern into an anchored std::regex. MatchesOrParentMatches then applies the
 * patterns in order, so the last one that matches decides. ArchiveContext opens an anonymous
 * temporary file, runs a ContextWriter over each include path to fill it through libarchive,
 * rewinds it and returns it as a FileReadCloser. createBuildContext reads the context's own
 * .dockerignore and adds explicit includes so that the Dockerfile and .dockerignore reach the
 * engine.
 */
#include "jix/container/docker_build_context.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/filecollector/path_util.h"

namespace jix::container::docker {
namespace {

namespace fc = jix::filecollector;

// Bytes read from a source file per read call while its content is copied into the archive, so at
// most this much of one file is held in memory.
constexpr size_t kCopyBuffer = 64 * 1024;
// Patterns are short; a longer one is refused before std::regex, which recurses per
// character, could exhaust the stack on it.
constexpr size_t kMaxPatternLength = 4096;

// Moves both ends inward past whitespace; an input of only spaces gives an empty string.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Characters that are literal in a pattern but special in an ECMAScript regex get a backslash. "["
// and "]" are not listed, so a bracket class in a pattern stays a class in the regex.
bool ShouldEscape(char c) {
  return std::string_view(".+()|{}$^").find(c) != std::string_view::npos;
}

// The regular expression of one cleaned pattern.
std::string PatternRegex(std::string_view p) {
  std::string re = "^";
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') ++i;  // "**/" is "**"
        re += i + 1 >= p.size() ? ".*" : "(.*/)?";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (ShouldEscape(c)) {
      re += '\\';
      re += c;
    } else if (c == '\\') {
      if (i + 1 < p.size()) {
        char n = p[++i];
        if (std::isalnum(static_cast<unsigned char>(n))) {
          re += n;  // "\d" would be a class in a regex, but in a pattern it is the letter
        } else {
          re += '\\';
          re += n;
        }
      } else {
        re += "\\\\";
      }
    } else {
      re += c;
    }
  }
  return re + "$";
}

// The cleaned parent of a slash path: "a/b/c" gives "a/b", and a name with no slash gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return fc::CleanPath(path.substr(0, slash));
}

// Owns the temporary file's descriptor and closes it on destruction. Read retries after EINTR and
// returns 0 at end of file.
class FileReadCloser : public ReadCloser {
 public:
  explicit FileReadCloser(int fd) : fd_(fd) {}
  ~FileReadCloser() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(base::Error::New("file already closed"));
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Fail(fc::PathError("read", "build context", errno));
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Deleters for unique_ptr, so the archive writer and each entry are freed on every early return.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Writes the tree into an open archive, with the Docker client's include and exclude walk.
class ContextWriter {
 public:
  ContextWriter(const base::Context& ctx, std::string root, struct archive* a,
                const DockerignoreMatcher& pm)
      : ctx_(ctx), root_(std::move(root)), a_(a), pm_(pm) {}

  // Resolves the include against the root, with "." meaning the root itself. lstat is used so that
  // a symlink is archived as a link and not followed.
  base::Error Include(const std::string& include) {
    include_ = fc::CleanPath(include);
    std::string path = include_ == "." ? root_ : root_ + "/" + include_;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing include is skipped, as the Docker client does.
      if (errno == ENOENT) return {};
      return fc::PathError("lstat", path, errno);
    }
    return Visit(include_, path, st);
  }

 private:
  // Archives `rel` unless excluded, then what lies below it; an excluded directory is only
  // entered when a re-inclusion pattern may apply below it.
  base::Error Visit(const std::string& rel, const std::string& path, const struct stat& st) {
    // Cancellation is checked once per visited entry, so a long walk stops soon after the context
    // ends.
    if (ctx_.Done()) return ctx_.Err();
    bool is_dir = S_ISDIR(st.st_mode);
    if (rel != ".") {
      // The include path itself is never filtered; this is how createBuildContext forces an
      // excluded Dockerfile into the archive. Paths below it are still filtered.
      bool skip = rel != include_ && pm_.MatchesOrParentMatches(rel);
      if (skip) {
        if (!is_dir) return {};
        if (!KeepExcludedDir(rel)) return {};
        return Children(rel, path);  // a re-included file may lie below
      }
      // seen_ outlives single Include calls, so overlapping includes (such as "." followed by
      // ".dockerignore") archive each path only once. The root "." itself never becomes an entry.
      if (seen_.insert(rel).second) {
        if (base::Error err = AddEntry(rel, path, st)) return err;
      }
    }
    return is_dir ? Children(rel, path) : base::Error();
  }

  bool KeepExcludedDir(const std::string& rel) const {
    if (!pm_.Exclusions()) return false;
    std::string dir_slash = rel + "/";
    for (const auto& p : pm_.patterns()) {
      if (p.exclusion && (p.text + "/").rfind(dir_slash, 0) == 0) return true;
    }
    return false;
  }

  // All names are read and the directory is closed before any recursion, and they are sorted, so
  // the archive order does not depend on readdir order. Any lstat failure aborts the whole
  // archive.
  base::Error Children(const std::string& rel, const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fc::PathError("open", path, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string child = path + "/" + n;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return fc::PathError("lstat", child, errno);
      std::string child_rel = rel == "." ? n : rel + "/" + n;
      if (base::Error err = Visit(child_rel, child, st)) return err;
    }
    return {};
  }

  base::Error ArchiveError(std::string_view what, const std::string& name) {
    const char* msg = archive_error_string(a_);
    return base::Errorf("%s %s: %s", what, name, msg ? msg : "tar write failed");
  }

  base::Error AddEntry(const std::string& rel, const std::string& path, const struct stat& st) {
    // Sockets, FIFOs and device files are left out without an error.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    // Directory entries carry a trailing slash in the tar name.
    std::string name = S_ISDIR(st.st_mode) ? rel + "/" : rel;
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), st.st_mode);
    // Only whole seconds of the modification time are kept, and the owner is set to 0:0 so the
    // host's uids do not appear in the archive.
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_size(e.get(), S_ISREG(st.st_mode) ? st.st_size : 0);
    if (S_ISLNK(st.st_mode)) {
      // The buffer is 256 bytes larger than the length lstat reports. readlink writes no
      // terminator, so the string is cut to the returned length.
      std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return fc::PathError("readlink", path, errno);
      target.resize(static_cast<size_t>(n));
      archive_entry_copy_symlink(e.get(), target.c_str());
    }
    // Results at or above ARCHIVE_WARN count as success; only failures below it abort.
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) {
      return ArchiveError("write tar header for", name);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fc::PathError("open", path, errno);
      std::string buf(kCopyBuffer, '\0');
      int64_t left = st.st_size;
      base::Error err;
      while (left > 0 && !err) {
        ssize_t r =
            ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = fc::PathError("read", path, errno);
        if (r <= 0) break;  // a file that shrank is padded by the writer
        if (archive_write_data(a_, buf.data(), static_cast<size_t>(r)) < 0) {
          err = ArchiveError("write tar data for", name);
        }
        // A short read only lowers the remaining count, and the loop reads again until the size
        // taken from lstat has been copied.
        left -= r;
      }
      ::close(fd);
      if (err) return err;
    }
    if (archive_write_finish_entry(a_) < ARCHIVE_WARN) {
      return ArchiveError("finish tar entry for", name);
    }
    return {};
  }

  // ctx_ and pm_ are references and have to outlive the writer; ArchiveContext keeps both alive
  // for the whole walk.
  const base::Context& ctx_;
  std::string root_;
  struct archive* a_;
  const DockerignoreMatcher& pm_;
  std::string include_;
  std::set<std::string> seen_;
};

}  // namespace

// Splits on '\n'; a trailing '\r' goes with TrimSpace. The "#" test runs before trimming, so "  #
// x" is the pattern "# x" and not a comment. For example "!/foo/../bar " becomes "!bar". A lone
// "!" is kept and is later refused by DockerignoreMatcher::New.
std::vector<std::string> ParseDockerignore(std::string_view content) {
  std::vector<std::string> out;
  bool first = true;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    // Only the first line is checked for this three-byte prefix.
    if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    first = false;
    if (!line.empty() && line.front() == '#') continue;
    std::string pattern = TrimSpace(line);
    if (pattern.empty()) continue;
    bool invert = pattern.front() == '!';
    if (invert) pattern = TrimSpace(pattern.substr(1));
    if (!pattern.empty()) {
      pattern = fc::CleanPath(pattern);
      // A leading "/" is removed, except when the whole pattern is "/".
      if (pattern.size() > 1 && pattern.front() == '/') pattern.erase(0, 1);
    }
    out.push_back(invert ? "!" + pattern : pattern);
  }
  return out;
}

// Patterns are trimmed and cleaned again, with any "!" still attached during cleaning, then stored
// in input order because order decides the outcome. exclusions_ records whether any "!" appeared.
// A regex_error becomes "syntax error in pattern".
base::Result<DockerignoreMatcher> DockerignoreMatcher::New(
    const std::vector<std::string>& patterns) {
  DockerignoreMatcher m;
  for (const auto& raw : patterns) {
    std::string p = TrimSpace(raw);
    if (p.empty()) continue;
    p = fc::CleanPath(p);
    Pattern pat;
    if (p.front() == '!') {
      if (p.size() == 1) return base::Fail(base::Error::New("illegal exclusion pattern: \"!\""));
      pat.exclusion = true;
      m.exclusions_ = true;
      p.erase(0, 1);
    }
    if (p.size() > kMaxPatternLength) {
      return base::Fail(base::Error::New("syntax error in pattern"));
    }
    pat.text = p;
    try {
      pat.re = std::regex(PatternRegex(p));
    } catch (const std::regex_error&) {
      return base::Fail(base::Error::New("syntax error in pattern"));
    }
    m.patterns_.push_back(std::move(pat));
  }
  return m;
}

// `matched` is the running verdict, and only a pattern of the opposite kind can flip it.
bool DockerignoreMatcher::MatchesOrParentMatches(const std::string& file) const {
  std::string path = fc::CleanPath(file);
  std::string parent = DirOf(path);
  std::vector<std::string> parent_dirs = fc::SplitPath(parent);
  bool matched = false;
  for (const auto& p : patterns_) {
    // An inclusion cannot change a file already excluded by this pattern kind, and an
    // exclusion only matters for a file that is currently excluded.
    if (p.exclusion != matched) continue;
    // A pattern also matches when it matches any ancestor of the path: for "a/b/c" it is tried on
    // "a/b/c", then "a", then "a/b". With ["vendor", "!vendor/keep"], the path "vendor/keep" is
    // first excluded through its parent, then re-included by a direct match.
    bool match = std::regex_match(path, p.re);
    if (!match && parent != ".") {
      std::string prefix;
      for (size_t i = 0; i < parent_dirs.size() && !match; ++i) {
        prefix += (i ? "/" : "") + parent_dirs[i];
        match = std::regex_match(prefix, p.re);
      }
    }
    if (match) matched = !p.exclusion;
  }
  return matched;
}

// The tar stream goes into an O_TMPFILE file, which has no name and disappears when its descriptor
// is closed. The reader takes ownership at once, so every failure return below closes it.
base::Result<std::unique_ptr<ReadCloser>> ArchiveContext(const base::Context& ctx,
                                                         const std::string& root,
                                                         const ContextArchiveOptions& options) {
  auto pm = DockerignoreMatcher::New(options.ExcludePatterns);
  if (!pm) return base::Fail(pm.error());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fc::PathError("open temporary file in", dir, errno));
  auto reader = std::make_unique<FileReadCloser>(fd);

  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  // A block size of 1 keeps the final block from being padded.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return base::Fail(base::Errorf("open tar writer: %s", archive_error_string(a.get())));
  }
  // *pm lives until this function returns, which covers every use the writer makes of it.
  ContextWriter writer(ctx, fc::CleanPath(root), a.get(), *pm);
  for (const auto& include : options.IncludeFiles) {
    if (base::Error err = writer.Include(include)) return base::Fail(err);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(base::Errorf("close tar writer: %s", archive_error_string(a.get())));
  }
  // Rewinds the file so that the caller reads the archive from its first byte.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return base::Fail(fc::PathError("seek", "build context", errno));
  return std::unique_ptr<ReadCloser>(std::move(reader));
}

// A missing .dockerignore means no patterns; any other read failure fails the build context.
base::Result<std::unique_ptr<ReadCloser>> createBuildContext(const base::Context& ctx,
                                                             const std::string& context_dir,
                                                             const std::string& rel_dockerfile) {
  common::Logger(ctx).Debugf(
      "Creating archive for build context dir '%s' with relative dockerfile '%s'", context_dir,
      rel_dockerfile);
  std::vector<std::string> excludes;
  std::string ignore_path = context_dir + "/.dockerignore";
  auto content = fc::ReadWholeFile(ignore_path);
  if (content) {
    excludes = ParseDockerignore(*content);
  } else if (!base::IsKind(content.error(), base::ErrorKind::kNotFound)) {
    return base::Fail(content.error());
  }
  // This matcher only tests the two special files; ArchiveContext compiles its own copy from the
  // same patterns.
  auto pm = DockerignoreMatcher::New(excludes);
  if (!pm) return base::Fail(pm.error());
  ContextArchiveOptions options;
  options.ExcludePatterns = excludes;
  // The engine needs the Dockerfile and .dockerignore even when the patterns exclude them.
  std::string dockerfile = rel_dockerfile.empty() ? "Dockerfile" : rel_dockerfile;
  // Both files are appended as includes when either is excluded, after the default "." include.
  // Their explicit Include bypasses the filter, and seen_ keeps them from being archived twice.
  if (pm->MatchesOrParentMatches(".dockerignore") || pm->MatchesOrParentMatches(dockerfile)) {
    options.IncludeFiles.push_back(".dockerignore");
    options.IncludeFiles.push_back(dockerfile);
  }
  return ArchiveContext(ctx, context_dir, options);
}

}  // namespace jix::container::docker
