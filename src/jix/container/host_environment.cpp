/*
 * The host backend's file, path and runner-context operations, all working directly on the
 * runner's own file system. Lifecycle calls return executors that succeed at once. Copies go
 * through filecollector's CopyCollector, tar input is reduced to regular files whose names must
 * stay below the destination, and archives are built in memory by a TarCollector. Path conventions
 * map the engine's working directory onto Path, and the runner context reports the build's
 * compile-time platform.
 */
#include "jix/container/host_environment.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "jix/common/context_values.h"
#include "jix/container/env_file.h"
#include "jix/container/fs_util.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/file_collector.h"
#include "jix/filecollector/gitignore.h"
#include "jix/filecollector/path_util.h"

namespace jix::container {

namespace fc = jix::filecollector;

namespace {

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Whether `target` cannot be written relative to `base`: one is absolute and the other is
// not, or `base` climbs out (by "..") further than `target` can follow.
bool RelativeImpossible(const std::string& base, const std::string& target) {
  // A mix of absolute and relative can never be expressed as a relative path, so this is decided
  // before any cleaning.
  if (IsAbs(base) != IsAbs(target)) return true;
  std::string b = fc::CleanPath(base);
  std::string t = fc::CleanPath(target);
  if (b == t) return false;
  // "." becomes an empty component list, so for base "." and target "a" the loop stops at once and
  // the result is false.
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  std::vector<std::string> be = b.empty() ? std::vector<std::string>() : fc::SplitPath(b);
  std::vector<std::string> te = t.empty() ? std::vector<std::string>() : fc::SplitPath(t);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  // Example: base "../x" and target "y" differ at index 0, and that component is "..", so the
  // result is true; base "a/b" and target "a/c" differ at "b", so the result is false.
  return i < be.size() && be[i] == "..";
}

// Only the last path component is kept as the name; mode, size and mtime come straight from the
// lstat result.
fc::FileInfo InfoOf(const std::string& path, const struct stat& st) {
  fc::FileInfo info;
  info.name = base::BaseName(path);
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  return info;
}

// Writes one entry of a tar stream below `dest_dir` as a regular file.
base::Error CopyTarEntry(const std::string& dest_dir, const TarReader::Header& header,
                         Reader* content) {
  fc::CopyCollector copier;
  copier.DstDir = dest_dir;
  fc::FileInfo info;
  // The entry's name is only the last component of the cleaned header name, while the full
  // header.name is the path handed to WriteFile below `dest_dir`.
  info.name = base::BaseName(fc::CleanPath(header.name));
  // Every entry becomes a regular file; only its permission bits are kept.
  info.mode = S_IFREG | (header.mode & 07777);
  info.size = header.size;
  // The empty link target and the tar reader's current content make every entry a plain file body.
  return copier.WriteFile(header.name, info, "", content);
}

// True when the entry name, joined below a directory, stays below it.
bool StaysBelow(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Leading slashes are dropped first, so "/etc/x" counts as "etc/x" below the directory.
  // "a/../../b" cleans to "../b" and is refused, while "..foo" does not match the "../" prefix and
  // is accepted.
  std::string clean = fc::CleanPath(name);
  return clean != ".." && clean.rfind("../", 0) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations without effect on the host

common::Executor HostEnvironment::Create(std::vector<std::string>, std::vector<std::string>) {
  return common::Executor([](const base::Context&) { return base::Error(); });
}
common::Executor HostEnvironment::Start(bool) {
  return common::Executor([](const base::Context&) { return base::Error(); });
}
common::Executor HostEnvironment::Pull(bool) {
  return common::Executor([](const base::Context&) { return base::Error(); });
}
common::Executor HostEnvironment::ConnectToNetwork(std::string) {
  return common::Executor([](const base::Context&) { return base::Error(); });
}
common::Executor HostEnvironment::Close() {
  return common::Executor([](const base::Context&) { return base::Error(); });
}
common::Executor HostEnvironment::UpdateFromImageEnv(EnvMap*) {
  return common::Executor([](const base::Context&) { return base::Error(); });
}

// ---------------------------------------------------------------------------------------------
// Files

common::Executor HostEnvironment::Copy(std::string dest_path, std::vector<FileEntry> files) {
  return [dest_path = std::move(dest_path),
          files = std::move(files)](const base::Context&) -> base::Error {
    for (const FileEntry& f : files) {
      // Parent directories are created before each file. The first failure stops the loop, and
      // files already written stay in place.
      std::string path = fc::JoinPath(dest_path, f.Name);
      if (base::Error err = MkdirAll(base::DirName(path))) return err;
      if (base::Error err = base::fs::WriteFile(path, f.Body, static_cast<int>(f.Mode & 07777))) {
        return err;
      }
    }
    return {};
  };
}

common::Executor HostEnvironment::CopyDir(std::string dest_path, std::string src_path,
                                          bool use_gitignore) {
  return [dest_path = std::move(dest_path), src_path = std::move(src_path),
          use_gitignore](const base::Context& ctx) -> base::Error {
    auto log = common::Logger(ctx);
    // The parent of src_path is stripped from collected names, so the last component of src_path
    // survives. For example, "/w/dir/f" with src "/w/dir" becomes "dir/f" under dest_path.
    std::string prefix = base::DirName(src_path);
    if (prefix.back() != '/') prefix += '/';
    log.Debugf("Stripping prefix:%s src:%s", prefix, src_path);

    fc::FileCollector collector;
    if (use_gitignore) {
      std::vector<fc::IgnorePattern> patterns;
      // A missing or unreadable .gitignore is only logged; the matcher is still built from
      // whatever patterns were read.
      if (base::Error err = fc::ReadIgnorePatterns(src_path, &patterns)) {
        log.Debugf("Error loading .gitignore: %v", err);
      }
      collector.Ignorer = std::make_shared<const fc::Matcher>(std::move(patterns));
    }
    auto copier = std::make_shared<fc::CopyCollector>();
    copier->DstDir = dest_path;
    collector.SrcPath = src_path;
    collector.SrcPrefix = prefix;
    collector.Fs = std::make_shared<fc::DefaultFs>();
    collector.Handler = copier;
    return collector.Collect(ctx);
  };
}

base::Error HostEnvironment::CopyTarStream(const base::Context& ctx, const std::string& dest_path,
                                           Reader* tar_stream) {
  // The destination is deleted before anything is read, so a failed delete aborts with nothing
  // written.
  if (base::Error err = RemoveAll(dest_path)) return err;
  TarReader tar(tar_stream);
  while (true) {
    auto header = tar.Next();
    // Next gives an error, an empty header at the end of the stream, or the next header.
    if (!header) return header.error();
    if (!*header) return {};
    const TarReader::Header& h = **header;
    // Directory entries are skipped, so an empty directory in the stream is not reproduced.
    if (h.IsDir()) continue;
    // Cancellation is checked once per entry, after its header is read. The returned error keeps
    // the context's error kind.
    if (ctx.Done()) return base::Error::New("CopyTarStream has been cancelled", ctx.Err().kind());
    // Names come from the stream: one that climbs out of the destination is refused rather
    // than written somewhere else on the runner's machine.
    if (!StaysBelow(h.name)) {
      return base::Errorf("CopyTarStream: entry %q is outside the destination", h.name);
    }
    if (base::Error err = CopyTarEntry(dest_path, h, tar.Content())) return err;
  }
}

base::Result<std::unique_ptr<ReadCloser>> HostEnvironment::GetContainerArchive(
    const base::Context& ctx, const std::string& src_path) {
  std::string path = fc::CleanPath(src_path);
  struct stat st;
  // lstat rather than stat, so a symbolic link is archived as a link instead of being followed.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::fs::PathError("lstat", path, errno));

  MemoryTarWriter writer;
  auto tar = std::make_shared<fc::TarCollector>();
  tar->TarWriter = writer.handle();
  fc::DefaultFs fs;
  fc::FileInfo info = InfoOf(path, st);
  base::Error err;
  if (S_ISDIR(st.st_mode)) {
    fc::FileCollector collector;
    collector.SrcPath = path;
    // For the root the prefix is "/" itself, not "//".
    collector.SrcPrefix = path == "/" ? path : path + "/";
    collector.Fs = std::make_shared<fc::DefaultFs>();
    collector.Handler = tar;
    err = collector.Collect(ctx);
  } else if (S_ISLNK(st.st_mode)) {
    auto target = fs.Readlink(path);
    if (!target) return base::Fail(target.error());
    // A link entry carries its target and no content.
    err = tar->WriteFile(info.name, info, *target, nullptr);
  } else if (S_ISREG(st.st_mode)) {
    auto file = fs.Open(path);
    if (!file) return base::Fail(file.error());
    err = tar->WriteFile(info.name, info, "", file->get());
    (*file)->Close();
  } else {
    // Reading a pipe or a device could block forever or never end.
    err = base::Errorf("read %s: not a regular file, directory or link", path);
  }
  if (err) return base::Fail(err);
  // The whole archive is held in memory and handed out as a string reader.
  auto data = writer.Finish();
  if (!data) return base::Fail(data.error());
  return NewStringReadCloser(std::move(*data));
}

common::Executor HostEnvironment::UpdateFromEnv(std::string src_path, EnvMap* env) {
  // Parsing is delegated to ParseEnvFile, which reads the file through this environment.
  return ParseEnvFile(this, std::move(src_path), env);
}

std::pair<WriterPtr, WriterPtr> HostEnvironment::ReplaceLogWriter(WriterPtr stdout_writer,
                                                                  WriterPtr) {
  // One writer serves both streams, so stderr_writer is ignored and the previous StdOut fills both
  // halves of the pair.
  WriterPtr previous = std::move(StdOut);
  StdOut = std::move(stdout_writer);
  return {previous, previous};
}

// ---------------------------------------------------------------------------------------------
// Conventions

std::string HostEnvironment::ToContainerPath(const std::string& path) const {
  // Example: with Workdir "/w", a relative "src" cannot be related to it and maps to Path. "/w"
  // equal to Workdir also maps to Path, and any other path is returned unchanged.
  if (RelativeImpossible(Workdir, path)) return Path;
  if (fc::CleanPath(Workdir) == fc::CleanPath(path)) return Path;
  return path;
}

std::string HostEnvironment::DefaultPathVariable() const {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

std::string HostEnvironment::JoinPathVariable(const std::vector<std::string>& paths) const {
  return base::Join(paths, ":");
}

// temp and tool_cache are passed on from the fields exactly as set, even when empty.
RunnerContext HostEnvironment::GetRunnerContext(const base::Context&) {
  return RunnerContext{
      {"os", HostRunnerOS()},
      {"arch", HostRunnerArch()},
      {"temp", TmpDir},
      {"tool_cache", ToolCache},
  };
}

// Chosen at compile time; any platform other than macOS or FreeBSD reports "linux".
std::string HostRunnerOS() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

std::string HostRunnerArch() {
  // The build's architecture under its usual toolchain name; only a few names have a
  // runner-context spelling of their own.
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::string arch = "ppc64le";
#elif defined(__s390x__)
  std::string arch = "s390x";
#else
  std::string arch = "unknown";
#endif
  // Of the names set above, only "386" is a key here and becomes "X86"; "amd64", "arm64" and the
  // rest are returned unchanged.
  static const std::map<std::string, std::string> kNames = {
      {"x86_64", "X64"}, {"386", "X86"}, {"aarch64", "ARM64"}};
  auto it = kNames.find(arch);
  return it == kNames.end() ? arch : it->second;
}

}  // namespace jix::container
