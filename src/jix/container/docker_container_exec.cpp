// Commands and file transfer of the Docker environment.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/path.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_stdcopy.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/file_collector.h"
#include "jix/filecollector/gitignore.h"
#include "jix/filecollector/path_util.h"

namespace jix::container {
namespace {

namespace fc = jix::filecollector;

// With a terminal the engine sends one unframed stream, so output is copied raw. A non-empty NORAW
// environment variable turns raw copying off even then; an empty NORAW counts as unset. Without a
// terminal the framed stdout/stderr decoding is always used.
bool RawOutput(bool tty) {
  const char* noraw = std::getenv("NORAW");
  return tty && !(noraw && *noraw);
}

// A Reader over a string.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  // Copies at most n bytes and advances the view. Once the data is used up, each read returns 0,
  // which ends the stream. The viewed string must outlive the reader.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
};

// A Reader over a file descriptor it does not own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // Retries a read interrupted by a signal. It returns 0 at end of file, and wraps any other error
  // as a read error on "tar archive".
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Fail(fc::PathError("read", "tar archive", errno));
    }
  }

 private:
  int fd_;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The temporary tar file of a directory copy: closed and deleted when the copy ends.
class TempTar {
 public:
  explicit TempTar(const base::log::Entry& log) : log_(log) {}
  // Closes the file, then deletes it. Failures are only logged, because a destructor cannot return
  // them. path_ is set only after a successful Open, so nothing is unlinked when the file was
  // never made.
  ~TempTar() {
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EBADF) {
      log_.Errorf("%v", fc::PathError("close", path_, errno));
    }
    if (!path_.empty() && ::unlink(path_.c_str()) != 0) {
      log_.Errorf("%v", fc::PathError("remove", path_, errno));
    }
  }
  base::Error Open() {
    const char* tmp = std::getenv("TMPDIR");
    // Example: with TMPDIR unset or empty the template is "/tmp/jixXXXXXX", and mkostemp replaces
    // the six X with a unique suffix. O_CLOEXEC keeps the descriptor out of processes the runner
    // starts.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/jixXXXXXX";
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) return fc::PathError("open", templ, errno);
    path_ = templ;
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  base::log::Entry log_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace

// --- Exec -----------------------------------------------------------------------------------

common::Executor containerReference::Exec(std::vector<std::string> command, EnvMap env,
                                          std::string user, std::string workdir) {
  // The arguments are moved into the executor, so they live as long as the executor does, not just
  // as long as this call. A dry run does nothing.
  return [this, command = std::move(command), env = std::move(env), user = std::move(user),
          workdir = std::move(workdir)](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    common::Logger(ctx).Infof("docker exec cmd=[%s] user=%s workdir=%s", base::Join(command, " "),
                              user, workdir);
    return common::NewPipelineExecutor(
        [this](const base::Context& c) { return connect(c); },
        [this](const base::Context& c) { return find(c); },
        [&](const base::Context& c) { return exec(c, command, env, user, workdir); })(ctx);
  };
}

base::Error containerReference::exec(const base::Context& ctx,
                                     const std::vector<std::string>& command, const EnvMap& env,
                                     const std::string& user, const std::string& workdir) {
  // An empty id_ means find saw no container with this environment's name.
  if (id_.empty()) return missing(base::Sprintf("exec %v", command));
  auto log = common::Logger(ctx);
  log.Debugf("Exec command '%s'", command);
  std::vector<std::string> env_list;
  env_list.reserve(env.size());
  // The engine takes the environment as "NAME=VALUE" strings, in the order that EnvMap iterates.
  for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);

  // An empty workdir means the input's working directory, and a relative one is resolved against
  // it. Example: with WorkingDir "/github/workspace", "src" becomes "/github/workspace/src", while
  // "/tmp" stays as it is.
  std::string wd = workdir;
  if (wd.empty()) {
    wd = input_->WorkingDir;
  } else if (wd.front() != '/') {
    wd = input_->WorkingDir + "/" + wd;
  }
  log.Debugf("Working directory '%s'", wd);

  docker::ExecConfig config;
  config.User = user;
  config.Cmd = command;
  config.WorkingDir = wd;
  config.Env = std::move(env_list);
  // The same AllocatePTY flag is passed to the attach below, so the stream format matches what
  // waitForCommand decodes.
  config.Tty = input_->AllocatePTY;
  config.AttachStderr = true;
  config.AttachStdout = true;
  auto exec_id = cli_->ContainerExecCreate(ctx, id_, config);
  if (!exec_id) return base::Errorf("failed to create exec: %w", exec_id.error());

  auto conn = cli_->ContainerExecAttach(ctx, *exec_id, input_->AllocatePTY);
  if (!conn) return base::Errorf("failed to attach to exec: %w", conn.error());
  (*conn)->DetachContext();
  if (base::Error err = waitForCommand(ctx, conn->get(), *exec_id)) return err;
  // Closes the connection before the exec is inspected.
  conn->reset();

  auto inspected = cli_->ContainerExecInspect(ctx, *exec_id);
  if (!inspected) return base::Errorf("failed to inspect exec: %w", inspected.error());
  if (inspected->Running) {
    // The command closed its output but goes on: it must not run beside later steps, and
    // its exit code (0 while running) is no result.
    stopExec(ctx, *exec_id);
    return base::Errorf("exec [%s] was still running after its output ended; it was stopped",
                        base::Join(command, " "));
  }
  // A non-zero exit code becomes the step's error. A command that ended normally with 0 returns no
  // error.
  if (inspected->ExitCode != 0) return ExitCodeError(inspected->ExitCode);
  return {};
}

base::Error containerReference::waitForCommand(const base::Context& ctx, docker::Conn* conn,
                                               const std::string& exec_id) {
  auto log = common::Logger(ctx);
  // Output goes to the input's writers, or to the runner's own descriptors 1 and 2 when none are
  // set.
  bool raw = RawOutput(input_->AllocatePTY);
  WriterPtr out = input_->Stdout ? input_->Stdout : docker::NewFdWriter(1);
  WriterPtr err = input_->Stderr ? input_->Stderr : docker::NewFdWriter(2);

  // State is shared by the copier thread, the cancellation callback and this thread, and always
  // under mu. Whichever of finished or cancelled is set first decides the path taken.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool cancelled = false;
    base::Error copy_err;
  } st;
  // st is declared before the thread, so the jthread is destroyed, and therefore joined, before st
  // goes away. Every return waits for the copy to end, which is why the cancel path closes conn.
  std::jthread copier([&st, conn, raw, out, err] {
    base::Error e =
        raw ? docker::RawCopy(conn, out.get()) : docker::StdCopy(conn, out.get(), err.get());
    common::FlushWriter(out);
    common::FlushWriter(err);
    std::lock_guard lock(st.mu);
    st.finished = true;
    st.copy_err = e;
    st.cv.notify_all();
  });
  base::Subscription sub = ctx.OnDone([&st] {
    std::lock_guard lock(st.mu);
    st.cancelled = true;
    st.cv.notify_all();
  });
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&st] { return st.finished || st.cancelled; });
  // Normal end: a copy error is only logged. The command's result comes from the exec inspection
  // done by the caller.
  if (st.finished) {
    if (st.copy_err) log.Error(st.copy_err.message());
    return {};
  }
  // The lock is released first, because the cancellation callback takes the same mutex.
  lock.unlock();
  sub.Reset();
  // An interrupt for a command on a terminal; without one the engine drops it, so the
  // command is stopped for real below either way.
  if (base::Error e = conn->Write("\x03")) log.Warnf("Failed to send CTRL+C: %+s", e);
  // After stopping the command, its remaining output is drained for at most kDockerDrainTimeout (2
  // s).
  stopExec(ctx, exec_id);
  lock.lock();
  if (!st.cv.wait_for(lock, kDockerDrainTimeout, [&st] { return st.finished; })) {
    log.Warnf("Timed out draining command output after cancellation");
  }
  lock.unlock();
  conn->Close();  // ends a copy that is still reading; the thread joins below
  // Returns the context's error, so a cancelled command reports the cancellation rather than an
  // exit code.
  return ctx.Err();
}

// --- Files ----------------------------------------------------------------------------------

common::Executor containerReference::Copy(std::string dest_path, std::vector<FileEntry> files) {
  return [this, dest_path = std::move(dest_path),
          files = std::move(files)](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    return common::NewPipelineExecutor(
        [this](const base::Context& c) { return connect(c); },
        [this](const base::Context& c) { return find(c); },
        [&](const base::Context& c) { return copyEntries(c, dest_path, files); })(ctx);
  };
}

base::Error containerReference::copyEntries(const base::Context& ctx, const std::string& dest,
                                            const std::vector<FileEntry>& files) {
  if (id_.empty()) return missing(base::Sprintf("copy to %s", dest));
  auto log = common::Logger(ctx);
  // The tar is built in memory, with every entry owned by the container's default user
  // (uid_/gid_). The first entry that fails aborts the copy.
  MemoryTarWriter tar;
  for (const auto& f : files) {
    log.Debugf("Writing entry to tarball %s len:%d", f.Name, f.Body.size());
    if (base::Error err = tar.AddFile(f.Name, f.Mode, f.Body, uid_, gid_)) return err;
  }
  auto data = tar.Finish();
  if (!data) return data.error();
  log.Debugf("Extracting content to '%s'", dest);
  StringReader reader(*data);
  // Entry names are relative, so they are extracted under dest.
  if (base::Error err = cli_->CopyToContainer(ctx, id_, dest, &reader, {})) {
    return base::Errorf("failed to copy content to container: %w", err);
  }
  return {};
}

common::Executor containerReference::CopyDir(std::string dest_path, std::string src_path,
                                             bool use_gitignore) {
  return [this, dest_path = std::move(dest_path), src_path = std::move(src_path),
          use_gitignore](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    common::Logger(ctx).Infof("docker cp src=%s dst=%s", src_path, dest_path);
    return common::NewPipelineExecutor(
        [this](const base::Context& c) { return connect(c); },
        [this](const base::Context& c) { return find(c); },
        [&](const base::Context& c) { return copyDir(c, dest_path, src_path, use_gitignore); },
        [&](const base::Context& c) -> base::Error {
          // fixOwnership returns nothing, so this step never fails the copy.
          fixOwnership(c, dest_path);
          return {};
        })(ctx);
  };
}

base::Error containerReference::copyDir(const base::Context& ctx, const std::string& dest,
                                        const std::string& src, bool use_gitignore) {
  if (id_.empty()) return missing(base::Sprintf("copy directory to %s", dest));
  auto log = common::Logger(ctx);
  TempTar tmp(log);
  if (base::Error err = tmp.Open()) return err;
  log.Debugf("Writing tarball %s from %s", tmp.path(), src);

  // The prefix is the parent of src with a trailing slash, so tar entries keep src's last
  // component. Example: src "/home/r/work/repo" gives prefix "/home/r/work/", and entries start
  // with "repo/".
  std::string prefix = base::DirName(src);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  log.Debugf("Stripping prefix:%s src:%s", prefix, src);

  fc::FileCollector collector;
  if (use_gitignore) {
    std::vector<fc::IgnorePattern> patterns;
    // An unreadable .gitignore is only logged. The collector still gets a matcher, built from
    // whatever patterns were read.
    if (base::Error err = fc::ReadIgnorePatterns(src, &patterns)) {
      log.Debugf("Error loading .gitignore: %v", err);
    }
    collector.Ignorer = std::make_shared<const fc::Matcher>(std::move(patterns));
  }
  // This check also guards dest.substr(1) below, which would throw on an empty string.
  if (dest.empty()) return base::Error::New("copy directory: the destination path is empty");

  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  // One byte in the last block stops libarchive from padding the file to a full record.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), tmp.fd()) != ARCHIVE_OK) {
    return base::Errorf("open tar writer: %s", archive_error_string(a.get()));
  }
  auto tar = std::make_shared<fc::TarCollector>();
  tar->TarWriter = a.get();
  tar->UID = uid_;
  tar->GID = gid_;
  // The leading '/' of dest is dropped, and the archive is extracted at "/". Example: dest
  // "/var/run/act" puts entries under "var/run/act/".
  tar->DstDir = dest.substr(1);
  collector.SrcPath = src;
  collector.SrcPrefix = prefix;
  collector.Fs = std::make_shared<fc::DefaultFs>();
  collector.Handler = tar;
  if (base::Error err = collector.Collect(ctx)) return err;
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Errorf("close tar writer: %s", archive_error_string(a.get()));
  }
  log.Debugf("Extracting content from '%s' to '%s'", tmp.path(), dest);
  // The archive was just written through the same descriptor, so it is rewound before the engine
  // reads it.
  if (::lseek(tmp.fd(), 0, SEEK_SET) < 0) {
    return base::Errorf("failed to seek tar archive: %w", fc::PathError("seek", tmp.path(), errno));
  }
  FdReader reader(tmp.fd());
  if (base::Error err = cli_->CopyToContainer(ctx, id_, "/", &reader, {})) {
    return base::Errorf("failed to copy content to container: %w", err);
  }
  return {};
}

base::Error containerReference::CopyTarStream(const base::Context& ctx,
                                              const std::string& dest_path, Reader* tar_stream) {
  // Uses the id found by an earlier operation and does not look the container up again.
  if (id_.empty()) return missing(base::Sprintf("copy to %s", dest_path));
  // The client made with the container; a Close in between is the only way to lose it.
  if (base::Error err = connect(ctx)) return err;
  // The engine extracts only into a path that already exists. So dest_path is first created as a
  // directory, with mode 0777, by a one-entry tar extracted at "/".
  MemoryTarWriter mkdir;
  if (!mkdir.handle()) {
    return base::Error::New("failed to mkdir to copy content to container: no tar writer");
  }
  {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, dest_path.c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_size(e, 0);
    int rc = archive_write_header(mkdir.handle(), e);
    archive_entry_free(e);
    // Warnings are accepted; only a failed or fatal header write aborts.
    if (rc < ARCHIVE_WARN) {
      return base::Errorf("failed to mkdir to copy content to container: %s",
                          archive_error_string(mkdir.handle()));
    }
  }
  auto data = mkdir.Finish();
  if (!data) return base::Errorf("failed to mkdir to copy content to container: %w", data.error());
  StringReader dir_reader(*data);
  if (base::Error err = cli_->CopyToContainer(ctx, id_, "/", &dir_reader, {})) {
    return base::Errorf("failed to mkdir to copy content to container: %w", err);
  }
  // The caller's tar stream is extracted into the directory just made, then its ownership is
  // fixed.
  if (base::Error err = cli_->CopyToContainer(ctx, id_, dest_path, tar_stream, {})) {
    return base::Errorf("failed to copy content to container: %w", err);
  }
  fixOwnership(ctx, dest_path);
  return {};
}

base::Result<std::unique_ptr<ReadCloser>> containerReference::GetContainerArchive(
    const base::Context& ctx, const std::string& src_path) {
  // Unlike the executors, a dry run fails here, because there is no stream to return.
  if (common::Dryrun(ctx)) {
    return base::Fail(base::Error::New("DRYRUN is not supported in GetContainerArchive"));
  }
  if (base::Error err = connect(ctx)) return base::Fail(err);
  if (base::Error err = find(ctx)) return base::Fail(err);
  if (id_.empty()) return base::Fail(missing(base::Sprintf("get archive %s", src_path)));
  auto conn = cli_->CopyFromContainer(ctx, id_, src_path);
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<ReadCloser>(std::move(*conn));
}

}  // namespace jix::container
