/*
 * Runs the git client for this folder's operations. RunGit builds an argument vector with fixed
 * "-c" options and an environment from BaseEnvironment plus TokenEnvironment, then starts git in
 * its own process group. It collects standard output, keeps the tail of standard error and streams
 * its lines through ProgressSplitter. On failure it reduces that error output to a short, redacted
 * message with a GitExit detail. RemoteURLs, ResolveRevision and ReferenceExists run git through
 * RunGit and interpret its output, while LockContext and RunDetached tie waiting and running to a
 * context.
 */
#include "jix/common/git/git_command.h"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/process.h"

namespace jix::common::git::internal {
namespace {

// How long a fetch may go on after the job that asked for it was cancelled.
constexpr base::Duration kDetachedGrace = std::chrono::seconds(10);
// How often a waiter for a lock looks at its context.
constexpr auto kLockPoll = std::chrono::milliseconds(50);
// Upper bound on the text of git's error output kept in an error message.
constexpr size_t kMaxErrorText = 2000;
// Upper bound on the standard error kept from one command.
constexpr size_t kMaxStderr = 64 * 1024;

// Variables the runner's own environment passes on to git: the search path, the home
// directory (ssh keys and known hosts), the ssh agent, proxies and certificate locations.
constexpr std::array kPassedVariables = {
    "PATH",        "HOME",          "SSH_AUTH_SOCK", "GIT_SSH_COMMAND", "GIT_SSH",     "http_proxy",
    "https_proxy", "no_proxy",      "all_proxy",     "HTTP_PROXY",      "HTTPS_PROXY", "NO_PROXY",
    "ALL_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR",  "TMPDIR",
};

// Standard base64 with "=" padding. For 7 input bytes the loop handles i=0 and i=3 and stops at
// i=6. The one remaining byte gives two characters plus "==", so the output is 12 characters,
// matching the reserved size (7+2)/3*4.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Redact must search for exactly this encoding of the same "token:" pair, or the header value
// could leak into an error.
std::string BasicAuthCredentials(const std::string& token) { return Base64("token:" + token); }

// Searching resumes after the inserted text, so a replacement that contains `what` is not matched
// again. An empty `what` would match at every position, so it is rejected.
void ReplaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// A '\n' is stripped only at the end, because callers already split their input at newlines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The lines of git's standard error that explain a failure: its "fatal:" and "error:" lines,
// or else its last line.
std::string ErrorText(std::string_view err) {
  std::string picked;
  std::string_view last;
  while (!err.empty()) {
    size_t nl = err.find('\n');
    std::string_view line = Trim(err.substr(0, nl));
    // When no newline is left, the rest of the input is the last line and is consumed whole.
    err.remove_prefix(nl == std::string_view::npos ? err.size() : nl + 1);
    if (line.empty()) continue;
    // Progress updates are separated by "\r"; only their last state matters.
    if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line = line.substr(cr + 1);
    last = line;
    if (line.starts_with("fatal:") || line.starts_with("error:")) {
      if (!picked.empty()) picked += "; ";
      picked.append(line);
    }
  }
  // Example: the error output "Cloning...\nfatal: x\nerror: y" gives "fatal: x; error: y". Output
  // with neither prefix gives only its last non-empty line.
  if (picked.empty()) picked = std::string(last);
  if (picked.size() > kMaxErrorText) picked = picked.substr(0, kMaxErrorText) + "...";
  return picked;
}

// Splits output into lines at "\n" and "\r" (progress meters redraw with "\r").
class ProgressSplitter {
 public:
  explicit ProgressSplitter(std::function<void(std::string_view)> on_line)
      : on_line_(std::move(on_line)) {}
  // Consecutive separators such as "\r\n" produce no empty line, because an empty pending line is
  // skipped.
  void Write(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n' || c == '\r') {
        if (!pending_.empty()) on_line_(pending_);
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
  }
  // Delivers a final line that arrived without a terminator.
  void Flush() {
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

}  // namespace

// Only the listed variables are copied from the runner. Every other variable of the runner is left
// out of git's environment.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (const char* name : kPassedVariables) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (::getenv("PATH") == nullptr) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // An ssh that cannot ask anybody fails instead of waiting for an answer that never comes.
  if (::getenv("GIT_SSH_COMMAND") == nullptr && ::getenv("GIT_SSH") == nullptr) {
    env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  // Git must neither prompt on a terminal nor read system or global configuration.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  // With the C locale git's messages stay untranslated, so ErrorText's "fatal:" and "error:"
  // prefixes match.
  env.push_back("LC_ALL=C");
  env.push_back("LANG=C");
  return env;
}

// GIT_CONFIG_COUNT/KEY/VALUE pass one configuration entry through the environment. An empty token
// adds no entries, and git sends no header.
std::vector<std::string> TokenEnvironment(const std::string& token) {
  if (token.empty()) return {};
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + BasicAuthCredentials(token)};
}

// Both the encoded header value and the raw token are replaced, since git may echo either.
std::string Redact(std::string text, const std::string& token) {
  if (token.empty()) return text;
  ReplaceAll(text, BasicAuthCredentials(token), "***");
  ReplaceAll(text, token, "***");
  return text;
}

base::Result<std::string> RunGit(const base::Context& ctx, const GitCommand& command,
                                 std::vector<std::string> args) {
  std::string subcommand = args.empty() ? "" : args.front();
  std::vector<std::string> argv = {"git",
                                   // Automatic housekeeping stays inside the command's process
                                   // group instead of detaching, so it is killed with it and
                                   // never races the next command on the same directory.
                                   "-c", "gc.autoDetach=false", "-c", "advice.detachedHead=false"};
  // These "-c" options come before the caller's arguments, so git reads them as global options
  // ahead of the subcommand.
  if (command.insecure_skip_tls) {
    argv.insert(argv.end(), {"-c", "http.sslVerify=false"});
  }
  if (!command.safe_directory.empty()) {
    argv.insert(argv.end(), {"-c", "safe.directory=" + command.safe_directory});
  }
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));

  base::process::Options options;
  options.argv = std::move(argv);
  options.env = BaseEnvironment();
  for (auto& entry : TokenEnvironment(command.token)) options.env.push_back(std::move(entry));
  options.dir = command.dir;
  // A separate process group lets cancellation end git together with any helpers it started.
  options.new_process_group = true;

  std::string out;
  std::string err;
  // A no-op target keeps the splitter valid. Write is only called when a line callback is set.
  ProgressSplitter progress(command.on_stderr_line ? command.on_stderr_line
                                                   : [](std::string_view) {});
  options.on_stdout = [&out](std::string_view chunk) { out.append(chunk); };
  options.on_stderr = [&](std::string_view chunk) {
    if (command.on_stderr_line) progress.Write(chunk);
    err.append(chunk);
    // Only the last kMaxStderr bytes are kept, because git's failure lines come at the end of its
    // output.
    if (err.size() > kMaxStderr) err.erase(0, err.size() - kMaxStderr);
  };

  auto process = base::process::Spawn(std::move(options));
  if (!process) {
    return base::Fail(base::Errorf("git %s: %v", subcommand, process.error()));
  }
  auto status = process->Wait(ctx);
  // Flushing after Wait delivers the last partial progress line even when the command failed.
  progress.Flush();
  if (!status) return base::Fail(base::Errorf("git %s: %v", subcommand, status.error()));
  if (!status->ok()) {
    // When the context ended, git's status comes from being killed, so the error wraps the
    // context's error instead of git's output.
    if (ctx.Err()) return base::Fail(base::Errorf("git %s: %w", subcommand, ctx.Err()));
    std::string text = Redact(ErrorText(err), command.token);
    // Falls back to the exit status text when git wrote nothing useful to standard error.
    if (text.empty()) text = status->String();
    // Not an exit-code error: callers must not mistake git's status for a step's.
    return base::Fail(base::Error::WithDetail(base::Sprintf("git %s: %s", subcommand, text),
                                              std::make_shared<GitExit>(status->code)));
  }
  return out;
}

base::Result<std::unique_lock<std::timed_mutex>> LockContext(const base::Context& ctx,
                                                             std::timed_mutex& mu) {
  std::unique_lock<std::timed_mutex> lock(mu, std::defer_lock);
  // The lock is tried before the context is checked, so a free mutex is taken even when `ctx` has
  // already ended. Otherwise an ended context is noticed within one 50 ms poll.
  while (!lock.try_lock_for(kLockPoll)) {
    if (auto err = ctx.Err()) return base::Fail(err);
  }
  return lock;
}

base::Error RunDetached(const base::Context& ctx,
                        const std::function<base::Error(const base::Context&)>& fn) {
  // `own` drops `ctx`'s cancellation but can be cancelled here. `watch` ends with `ctx` or with
  // stop_watch.
  auto [own, cancel_own] = base::WithCancel(base::WithoutCancel(ctx));
  auto [watch, stop_watch] = base::WithCancel(ctx);
  std::jthread watchdog([watch = watch, own = own, cancel_own = cancel_own] {
    watch.Wait();
    // After `ctx` ends, the function gets up to kDetachedGrace more before its own context is
    // cancelled.
    if (!own.Done()) {
      own.WaitFor(kDetachedGrace);
      cancel_own();
    }
  });
  base::Error err = fn(own);
  // `own` is cancelled before `watch` is stopped, so the watchdog finds `own` done and exits at
  // once. In the other order, the jthread's join at scope end would wait out the full grace
  // period.
  cancel_own();
  stop_watch();
  return err;
}

base::Result<std::vector<std::string>> RemoteURLs(const base::Context& ctx, const std::string& dir,
                                                  const std::string& git_dir,
                                                  const std::string& name,
                                                  const std::string& safe_directory) {
  std::vector<std::string> args;
  // --git-dir is a global option and must precede "config".
  if (!git_dir.empty()) args.push_back("--git-dir=" + git_dir);
  args.insert(args.end(), {"config", "--local", "--includes", "--null", "--list"});
  GitCommand command;
  command.dir = dir;
  command.safe_directory = safe_directory;
  auto out = RunGit(ctx, command, std::move(args));
  if (!out) return base::Fail(out.error());

  // Entries are "key\nvalue\0"; section and variable names are lower case, the remote's name
  // (the subsection) keeps its case and may contain dots.
  const std::string prefix = "remote." + name + ".";
  bool found = false;
  std::vector<std::string> urls;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    size_t nl = entry.find('\n');
    std::string_view key = entry.substr(0, nl);
    if (!key.starts_with(prefix)) continue;
    std::string_view variable = key.substr(prefix.size());
    // Keys with further dots belong to another remote. With name "origin", the key
    // "remote.origin.foo.url" of a remote "origin.foo" is skipped here.
    if (variable.find('.') != std::string_view::npos) continue;
    // Any variable of the remote marks it as present. A remote with only a fetch line therefore
    // yields an empty list, not "remote not found".
    found = true;
    // An entry without a newline is a key without a value and gives no URL.
    if (variable == "url" && nl != std::string_view::npos) {
      urls.emplace_back(entry.substr(nl + 1));
    }
  }
  if (!found) return base::Fail(base::Error::New("remote not found", base::ErrorKind::kNotFound));
  return urls;
}

base::Result<std::string> ResolveRevision(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision,
                                          const std::string& safe_directory) {
  GitCommand command;
  command.dir = dir;
  command.safe_directory = safe_directory;
  // "^{commit}" peels tags to their commit. "--end-of-options" keeps a revision that starts with
  // "-" from being read as an option.
  auto out =
      RunGit(ctx, command,
             {"rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{commit}"});
  if (!out) {
    if (ctx.Err()) return base::Fail(out.error());
    // Every failure other than the context ending, including git not starting, is reported as
    // "reference not found".
    return base::Fail(base::Error::New("reference not found", base::ErrorKind::kNotFound));
  }
  std::string hash(Trim(*out));
  // Output is accepted only as 40 lower-case hexadecimal digits.
  if (hash.size() != 40 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return base::Fail(base::Errorf("unexpected revision %q", hash));
  }
  return hash;
}

base::Result<bool> ReferenceExists(const base::Context& ctx, const std::string& dir,
                                   const std::string& ref) {
  GitCommand command;
  command.dir = dir;
  auto out = RunGit(ctx, command, {"show-ref", "--verify", "--quiet", ref});
  if (out) return true;
  if (ctx.Err()) return base::Fail(ctx.Err());
  // Exit status 1 is read as the reference being absent. Any other failure is passed on.
  if (auto* exit = base::As<GitExit>(out.error()); exit != nullptr && exit->code == 1) {
    return false;
  }
  return base::Fail(out.error());
}

}  // namespace jix::common::git::internal
