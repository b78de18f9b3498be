// The built binary's `register` command against the fake forge: both modes, the dialogue on a
// pipe and on a terminal, a forge that comes up late, interrupts, and what reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "ping/v1/messages.pb.h"
#include "pkg/config/config.h"
#include "pkg/labels/labels.h"
#include "runner/v1/messages.pb.h"
#include "support/fake_forge.h"

namespace {

using namespace std::chrono_literals;
using tarvo::support::FakeForge;

constexpr auto kPatience = 30s;
const char kRegToken[] = "reg-token-5f1c2e";

// Label names expected in the Register request when no labels are given. The saved registration
// keeps the full tarvo::labels::DefaultLabels() entries, while the request carries only these
// names.
const std::vector<std::string> kDefaultNames = {"ubuntu-latest", "ubuntu-24.04", "ubuntu-22.04"};

// The buffer is zeroed and one byte is held back from gethostname, so the result stays
// NUL-terminated even if the name is truncated. Tests compare it with the name the runner falls
// back to when none is given.
std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// Counts non-overlapping matches because each search resumes after the end of the previous match.
// For example, "aaaa" with needle "aa" gives 2, not 3. WaitForOutput relies on this to tell that a
// question has been asked a second time.
size_t Count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A free loopback port that nothing listens on (yet).
int FreePort() {
  // Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads it back.
  // The socket is then closed, so connections to the port are refused until a forge binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is stored in network byte order, hence ntohs.
  return ntohs(a.sin_port);
}

// How the child's standard input is set up. kNone gives no input, so a dialogue question meets end
// of input, as DialogueFailuresExitOne expects. kPipe is fed through Write. kTerminal gives the
// child a new session with a cooked-mode pseudo-terminal.
enum class Input { kNone, kPipe, kTerminal };

// One run of tarvo-runner whose output is watched while it runs.
class RunnerProcess {
 public:
  // Prepends the binary path from TARVO_RUNNER_BIN, or a bare name after recording a failure. It
  // then spawns the child and starts a thread that waits for it. If spawning fails, done_ is set
  // at once, so Exit reports immediately instead of waiting out kPatience.
  RunnerProcess(std::vector<std::string> args, const std::string& dir, std::vector<std::string> env,
                Input input) {
    const char* bin = std::getenv("TARVO_RUNNER_BIN");
    EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
    args.insert(args.begin(), bin ? bin : "tarvo-runner");
    base::process::Options o;
    o.argv = std::move(args);
    o.dir = dir;
    o.env = std::move(env);
    o.stdin_mode =
        input == Input::kPipe ? base::process::StdinMode::kPipe : base::process::StdinMode::kNone;
    o.new_session_with_pty = input == Input::kTerminal;
    o.pty_cooked = true;
    // Both streams append to one buffer in arrival order, so tests search standard output and
    // standard error together.
    o.on_stdout = [this](std::string_view s) { Append(s); };
    o.on_stderr = [this](std::string_view s) { Append(s); };
    auto p = base::process::Spawn(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      done_ = true;
      return;
    }
    proc_.emplace(std::move(*p));
    // The cancellable context is what lets the destructor end the wait below.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The waiter thread publishes the exit status and done_ under mu_ and wakes Exit. The context
    // is captured by value so the thread does not depend on the constructor's locals.
    waiter_ = std::jthread([this, ctx = ctx] {
      auto st = proc_->Wait(ctx);
      std::lock_guard lock(mu_);
      // If Wait reports an error, status_ keeps its default value but done_ is still set, so Exit
      // does not hang.
      if (st) status_ = *st;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~RunnerProcess() {
    cancel_();  // kills the child if a test left it running
  }

  // Waits until `text` has been written `times` times.
  bool WaitForOutput(std::string_view text, size_t times = 1) {
    // Each wake-up rescans the whole output with Count. The wait returns false if `times` matches
    // have not appeared within kPatience.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return Count(output_, text) >= times; });
  }
  void Write(std::string_view text) {
    // ASSERT_TRUE in a void helper returns only from this helper; the test itself carries on with
    // the failure recorded.
    ASSERT_TRUE(proc_);
    base::Error err = proc_->WriteStdin(base::Background(), text);
    EXPECT_FALSE(err) << err.message();
  }
  void Interrupt() {
    ASSERT_TRUE(proc_);
    proc_->Signal(SIGINT);
  }
  // The exit status; -1 when the process did not end in time.
  int Exit() {
    std::unique_lock lock(mu_);
    // done_ is set either by the waiter thread or by a failed spawn in the constructor.
    if (!cv_.wait_for(lock, kPatience, [&] { return done_; })) {
      ADD_FAILURE() << "tarvo-runner did not end; output:\n" << output_;
      return -1;
    }
    // A death by signal maps to 128 plus the signal number, so SIGINT (2) gives 130. Otherwise the
    // plain exit code is returned.
    return status_.signal ? 128 + status_.signal : status_.code;
  }
  std::string Output() {
    // Returns a copy taken under the lock, so callers can search it while the child keeps writing.
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  // Runs on the process's output callbacks. notify_all wakes every waiter so each one re-checks
  // its own predicate against the longer output.
  void Append(std::string_view s) {
    std::lock_guard lock(mu_);
    output_.append(s);
    cv_.notify_all();
  }

  // Guards output_, done_ and status_. These are shared by the output callbacks, the waiter thread
  // and the test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool done_ = false;
  base::process::ExitStatus status_;
  // Empty when spawning failed; Write and Interrupt assert on it before use.
  std::optional<base::process::Process> proc_;
  base::CancelFunc cancel_;
  // Declared last, so it is destroyed first. The thread is joined after the destructor body has
  // cancelled the wait and before proc_, cv_ and mu_ are destroyed.
  std::jthread waiter_;
};

// Each test gets a fresh temporary directory, used as both working directory and HOME, plus a fake
// forge that accepts kRegToken.
class Register : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/tarvo-register-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto forge = FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    forge_->AddRegistrationToken(kRegToken);
  }
  void TearDown() override {
    if (forge_) forge_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Puts "register" before the caller's flags and points HOME at the test directory. This keeps
  // each run isolated, and the registration the tests inspect appears at RegistrationPath().
  std::unique_ptr<RunnerProcess> Start(std::vector<std::string> args, Input input = Input::kNone,
                                       std::vector<std::string> env = {}) {
    args.insert(args.begin(), "register");
    env.push_back("HOME=" + dir_);
    return std::make_unique<RunnerProcess>(std::move(args), dir_, std::move(env), input);
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string RegistrationPath() const { return dir_ + "/.runner"; }

  // The registration the forge received (exactly one is expected).
  runner::v1::RegisterRequest OnlyRegisterRequest() {
    // None or more than one Register request fails the test. With none, an empty request is
    // returned so the caller's checks fail rather than index past the end.
    auto reqs = forge_->Requests("Register");
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? runner::v1::RegisterRequest{}
                        : reqs[0].Decode<runner::v1::RegisterRequest>();
  }

  // Neither the registration token nor any runner token the forge issued may reach the log.
  void ExpectNoSecrets(const std::string& output) {
    EXPECT_EQ(output.find(kRegToken), std::string::npos) << output;
    // Every runner token issued so far is checked, including tokens from earlier cases of a
    // looping test.
    for (const auto& r : forge_->Runners()) {
      EXPECT_EQ(output.find(r.token), std::string::npos) << output;
    }
  }

  std::string dir_;
  std::unique_ptr<FakeForge> forge_;
};

// Full non-interactive run: a ping carrying the runner name, then one Register request with the
// default label names and the cancelling capability. The saved file has 0600 permissions and holds
// the issued runner token, not the registration token.
TEST_F(Register, NonInteractiveWithDefaults) {
  auto run = Start({"--no-interactive", "--instance", forge_->Address(), "--token", kRegToken,
                    "--name", "builder-1"});
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  std::string out = run->Output();

  auto pings = forge_->Requests("Ping");
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0].Decode<ping::v1::PingRequest>().data(), "builder-1");

  auto req = OnlyRegisterRequest();
  EXPECT_EQ(req.name(), "builder-1");
  EXPECT_EQ(req.token(), kRegToken);
  EXPECT_EQ(std::vector<std::string>(req.labels().begin(), req.labels().end()), kDefaultNames);
  EXPECT_EQ(std::vector<std::string>(req.capabilities().begin(), req.capabilities().end()),
            std::vector<std::string>{"cancelling"});
  EXPECT_FALSE(req.ephemeral());
  EXPECT_FALSE(req.version().empty());

  struct stat st {};
  ASSERT_EQ(::stat(RegistrationPath().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means the owner alone can read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reg = tarvo::config::LoadRegistration(RegistrationPath());
  ASSERT_TRUE(reg) << reg.error().message();
  auto runners = forge_->Runners();
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(reg->Token, runners[0].token);
  EXPECT_NE(reg->Token, kRegToken);
  EXPECT_EQ(reg->UUID, runners[0].uuid);
  EXPECT_EQ(reg->ID, runners[0].id);
  EXPECT_EQ(reg->Name, "builder-1");
  EXPECT_EQ(reg->Address, forge_->Address());
  EXPECT_EQ(reg->Labels, tarvo::labels::DefaultLabels());
  EXPECT_FALSE(reg->Ephemeral);

  // The log runs at debug level, so the debug lines show and still hold no secret.
  EXPECT_NE(out.find("level=debug msg=\"Successfully pinged the Zelvo Git instance server\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"Registering runner, arch="), std::string::npos);
  EXPECT_NE(out.find("msg=\"Runner registered successfully.\""), std::string::npos);
  // Exercises the log format: debug-level lines must appear, yet no timestamp may appear.
  EXPECT_EQ(out.find("time="), std::string::npos) << "the register log has no timestamps";
  ExpectNoSecrets(out);
}

TEST_F(Register, NonInteractiveLabelsHostnameAndEnvironmentToken) {
  std::string cfg =
      WriteFile("config.yaml", "runner:\n  labels:\n    - linux:host\n    - x:docker://img:1\n");
  auto run =
      Start({"--no-interactive", "-c", cfg, "--instance", forge_->Address(), "--labels", "ignored"},
            Input::kNone, {std::string("ORVIK_REGISTRATION_TOKEN=") + kRegToken});
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  std::string out = run->Output();
  EXPECT_NE(out.find("Labels from command will be ignored, use labels defined in config file."),
            std::string::npos);
  EXPECT_NE(out.find("Runner name is empty, use hostname '" + Hostname() + "'."),
            std::string::npos);
  auto req = OnlyRegisterRequest();
  EXPECT_EQ(req.name(), Hostname());
  EXPECT_EQ(std::vector<std::string>(req.labels().begin(), req.labels().end()),
            (std::vector<std::string>{"linux", "x"}));
  auto reg = tarvo::config::LoadRegistration(RegistrationPath());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Labels, (std::vector<std::string>{"linux:host", "x:docker://img:1"}));
  ExpectNoSecrets(out);
}

// Each case gives an expected message after "Error: ", exit code 1, and whether any request
// reached the forge. Only the rejected token contacts it; the other cases fail before the first
// ping. No case leaves a registration file.
TEST_F(Register, NonInteractiveFailures) {
  std::string bad_cfg = WriteFile("bad.yaml", "runner:\n  labels: [ok, 'bad:vm']\n");
  std::string addr = forge_->Address();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool contacts_forge;
  } cases[] = {
      {{"--instance", addr},
       "missing token, token-file argument, or ORVIK_REGISTRATION_TOKEN environment variable",
       false},
      {{"--instance", addr, "--token-file", dir_ + "/missing"},
       "cannot read the token file: " + dir_ + "/missing, open " + dir_ + "/missing",
       false},
      {{"--token", kRegToken}, "instance address is empty", false},
      {{"--instance", addr, "--token", kRegToken, "--labels", "good,x:vm"},
       "unsupported schema: vm",
       false},
      // One invalid configuration label fails the whole registration.
      {{"--instance", addr, "--token", kRegToken, "-c", bad_cfg}, "unsupported schema: vm", false},
      {{"--instance", addr, "--token", "not-a-registration-token", "--name", "n"},
       "Failed to register runner: unauthenticated: runner registration token not found",
       true},
  };
  for (const auto& c : cases) {
    // Cleared per case so that contacts_forge reflects only this run's requests.
    forge_->ClearRequests();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-interactive");
    auto run = Start(args);
    EXPECT_EQ(run->Exit(), 1) << c.message;
    std::string out = run->Output();
    EXPECT_NE(out.find("Error: " + c.message), std::string::npos) << out;
    EXPECT_EQ(!forge_->Requests().empty(), c.contacts_forge) << c.message;
    EXPECT_FALSE(std::filesystem::exists(RegistrationPath())) << c.message;
    ExpectNoSecrets(out);
  }
}

// A token file ending in LF or CRLF is registered with the line break stripped, so the forge
// receives exactly the token in both modes.
TEST_F(Register, TokenFileEndingWithALineBreakRegistersInBothModes) {
  for (std::string ending : {"\n", "\r\n"}) {
    for (bool interactive : {false, true}) {
      // Removed on each pass because an existing registration would make the interactive run ask
      // the overwrite question.
      std::filesystem::remove(RegistrationPath());
      forge_->ClearRequests();
      std::string file = WriteFile("token", kRegToken + ending);
      std::vector<std::string> args = {
          "--instance", forge_->Address(), "--token-file", file, "--name",
          "n",          "--labels",        "linux"};
      if (!interactive) args.insert(args.begin(), "--no-interactive");
      // Every answer comes from the flags, so the dialogue asks nothing.
      auto run = Start(args, interactive ? Input::kPipe : Input::kNone);
      ASSERT_EQ(run->Exit(), 0) << run->Output();
      EXPECT_EQ(OnlyRegisterRequest().token(), kRegToken);
      EXPECT_TRUE(std::filesystem::exists(RegistrationPath()));
      ExpectNoSecrets(run->Output());
    }
  }
}

TEST_F(Register, DialogueOnAPipe) {
  // An empty token file makes the dialogue ask for the token.
  std::string empty = WriteFile("token", "");
  auto run = Start({"--token-file", empty}, Input::kPipe);
  const std::string instance_q = "Enter the Zelvo Git instance URL (for example, ";
  const std::string labels_q = "Enter the runner labels, leave blank to use the default labels";
  const std::string invalid = "Invalid labels, please input again";

  ASSERT_TRUE(run->WaitForOutput(instance_q)) << run->Output();
  // A whitespace-only instance answer counts as blank, so the same question appears a second time.
  run->Write("   \n");  // blank: asked again
  ASSERT_TRUE(run->WaitForOutput(instance_q, 2)) << run->Output();
  run->Write(forge_->Address() + "\n");
  ASSERT_TRUE(run->WaitForOutput("Enter the runner token:")) << run->Output();
  // Surrounding spaces are trimmed: the request later carries the token exactly.
  run->Write(std::string("  ") + kRegToken + "  \n");
  ASSERT_TRUE(
      run->WaitForOutput("Enter the runner name (if set empty, use hostname: " + Hostname() + "):"))
      << run->Output();
  // An empty name answer leaves the hostname as the runner name.
  run->Write("\n");
  ASSERT_TRUE(run->WaitForOutput(labels_q)) << run->Output();
  // The vm schema in one label rejects the whole answer, so the labels question repeats once with
  // a single "Invalid labels" line. The blank answer after it takes the default labels.
  run->Write("a:docker://x,b:vm\n");
  ASSERT_TRUE(run->WaitForOutput(labels_q, 2)) << run->Output();
  EXPECT_EQ(Count(run->Output(), invalid), 1u);
  run->Write("\n");
  ASSERT_EQ(run->Exit(), 0) << run->Output();

  std::string out = run->Output();
  EXPECT_NE(out.find("(for example, ubuntu-latest:docker://docker.zelvo.org/tarvo/runner-images:"
                     "ubuntu-latest)"),
            std::string::npos);
  EXPECT_NE(out.find("Runner registered successfully."), std::string::npos);
  auto req = OnlyRegisterRequest();
  EXPECT_EQ(req.token(), kRegToken);
  EXPECT_EQ(req.name(), Hostname());
  EXPECT_EQ(std::vector<std::string>(req.labels().begin(), req.labels().end()), kDefaultNames);
  auto reg = tarvo::config::LoadRegistration(RegistrationPath());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Address, forge_->Address());
  ExpectNoSecrets(out);
}

TEST_F(Register, DialogueSkipsLabelsWhenConfiguredAndDropsInvalidOnes) {
  // One valid and one invalid label in the config: in dialogue mode the invalid one is dropped
  // with a warning instead of failing the run.
  std::string cfg = WriteFile("config.yaml", "runner:\n  labels: ['good:host', 'bad:vm']\n");
  auto run =
      Start({"-c", cfg, "--instance", forge_->Address(), "--token", kRegToken}, Input::kPipe);
  ASSERT_TRUE(run->WaitForOutput("Enter the runner name")) << run->Output();
  run->Write("named\n");
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  std::string out = run->Output();
  EXPECT_NE(out.find("level=warning msg=\"ignored invalid label \\\"bad:vm\\\"\" "
                     "error=\"unsupported schema: vm\""),
            std::string::npos)
      << out;
  // Labels from the config file mean the labels question is never asked.
  EXPECT_EQ(out.find("Enter the runner labels"), std::string::npos);
  auto req = OnlyRegisterRequest();
  EXPECT_EQ(req.name(), "named");
  EXPECT_EQ(std::vector<std::string>(req.labels().begin(), req.labels().end()),
            std::vector<std::string>{"good"});
  ExpectNoSecrets(out);
}

// On a pseudo-terminal the typed token must not be echoed; ExpectNoSecrets would find it in the
// output otherwise.
TEST_F(Register, TokenTypedOnATerminalIsNotEchoed) {
  std::string empty = WriteFile("token", "");
  auto run = Start({"--token-file", empty, "--instance", forge_->Address(), "--name", "tty",
                    "--labels", "linux"},
                   Input::kTerminal);
  ASSERT_TRUE(run->WaitForOutput("Enter the runner token:")) << run->Output();
  run->Write(std::string(kRegToken) + "\n");
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  EXPECT_EQ(OnlyRegisterRequest().token(), kRegToken);
  std::string out = run->Output();
  // Standard output is the terminal, so the log comes in colour.
  EXPECT_NE(out.find("INFO"), std::string::npos) << out;
  ExpectNoSecrets(out);
}

// Only an exact "Y" overwrites. "n", a blank line and "yes" all keep the old file and send no
// request at all, and every answer still exits 0.
TEST_F(Register, OverwriteQuestion) {
  struct Case {
    std::string answer;
    bool registers;
  } cases[] = {{"n", false}, {"", false}, {"yes", false}, {"Y", true}};
  for (const auto& c : cases) {
    forge_->ClearRequests();
    std::string old = "{\"token\": \"old\"}\n";
    // A fresh old registration is written for every case, because the "Y" case replaces it.
    WriteFile(".runner", old);
    auto run = Start(
        {"--instance", forge_->Address(), "--token", kRegToken, "--name", "n", "--labels", "linux"},
        Input::kPipe);
    ASSERT_TRUE(run->WaitForOutput("Runner is already registered, overwrite local config? [y/N]"))
        << run->Output();
    run->Write(c.answer + "\n");
    ASSERT_EQ(run->Exit(), 0) << c.answer << "\n" << run->Output();
    std::ifstream in(RegistrationPath());
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.registers) {
      EXPECT_EQ(forge_->Requests("Register").size(), 1u);
      EXPECT_NE(now, old);
    } else {
      EXPECT_TRUE(forge_->Requests().empty()) << c.answer;
      EXPECT_EQ(now, old) << c.answer;
    }
  }
}

// In dialogue mode a failure ends as a fatal log line rather than an "Error:" message, still with
// exit code 1.
TEST_F(Register, DialogueFailuresExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {{"--instance", forge_->Address()},
       "level=fatal msg=\"missing token, token-file argument, or ORVIK_REGISTRATION_TOKEN "
       "environment variable\""},
      // Standard input ends before the instance question is answered.
      {{"--token", kRegToken}, "level=fatal msg=EOF\n"},
  };
  for (const auto& c : cases) {
    auto run = Start(c.args, Input::kNone);
    EXPECT_EQ(run->Exit(), 1);
    std::string out = run->Output();
    EXPECT_NE(out.find(c.fatal), std::string::npos) << out;
    EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
  }
  EXPECT_TRUE(forge_->Requests().empty());
}

// The forge answers Register with a prepared response that marks the runner as not ephemeral. The
// runner logs the error but still saves the registration as ephemeral, using the forge's id, uuid
// and token.
TEST_F(Register, EphemeralRefusedByTheForge) {
  runner::v1::RegisterResponse resp;
  resp.mutable_runner()->set_id(42);
  resp.mutable_runner()->set_uuid("uuid-42");
  resp.mutable_runner()->set_name("eph");
  resp.mutable_runner()->set_token("runner-token-42");
  resp.mutable_runner()->set_ephemeral(false);
  forge_->InjectFault("Register", tarvo::support::Fault::Raw(200, "application/proto",
                                                             resp.SerializeAsString(), 1));
  auto run = Start({"--no-interactive", "--instance", forge_->Address(), "--token", kRegToken,
                    "--name", "eph", "--ephemeral"});
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  EXPECT_TRUE(OnlyRegisterRequest().ephemeral());
  std::string out = run->Output();
  EXPECT_NE(out.find("level=error msg=\"poller: cannot register new runner as ephemeral upgrade "
                     "Zelvo Git to gain security, run-once will be used automatically\""),
            std::string::npos)
      << out;
  auto reg = tarvo::config::LoadRegistration(RegistrationPath());
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->Ephemeral);
  EXPECT_EQ(reg->Token, "runner-token-42");
  EXPECT_EQ(reg->UUID, "uuid-42");
  EXPECT_EQ(reg->ID, 42);
  // The issued runner token is checked by value here as well, because ExpectNoSecrets only covers
  // runners the forge created itself.
  EXPECT_EQ(out.find("runner-token-42"), std::string::npos);
  ExpectNoSecrets(out);
}

// Nothing listens on the port at first, so the ping fails. Waiting for the second failure message
// shows the runner retries rather than giving up.
TEST_F(Register, PingLoopWaitsForAForgeThatComesUpLater) {
  int port = FreePort();
  std::string addr = "http://127.0.0.1:" + std::to_string(port);
  auto run =
      Start({"--no-interactive", "--instance", addr, "--token", kRegToken, "--name", "late"});
  ASSERT_TRUE(run->WaitForOutput("Cannot ping the Zelvo Git instance server", 2)) << run->Output();
  // No registration may be written while the forge is still unreachable.
  EXPECT_FALSE(std::filesystem::exists(RegistrationPath()));

  // The late forge binds the port the runner is already retrying, and the pending run then
  // completes against it.
  auto late = FakeForge::Start({.path_prefix = "", .port = port});
  ASSERT_TRUE(late) << late.error().message();
  (*late)->AddRegistrationToken(kRegToken);
  ASSERT_EQ(run->Exit(), 0) << run->Output();
  ASSERT_EQ((*late)->Runners().size(), 1u);
  auto reg = tarvo::config::LoadRegistration(RegistrationPath());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Token, (*late)->Runners()[0].token);
  std::string out = run->Output();
  EXPECT_EQ(out.find((*late)->Runners()[0].token), std::string::npos);
  ExpectNoSecrets(out);
}

// SIGINT ends the command in each case. Non-interactive mode exits 1 with a cancellation error.
// Interactive mode exits 0, whether it is pinging or waiting for an answer. None of the cases
// leaves a registration file.
TEST_F(Register, InterruptEndsTheCommand) {
  std::string addr = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::string> flags = {"--token", kRegToken, "--name", "n", "--labels", "linux"};
  struct Case {
    bool interactive;
    bool with_instance;
    std::string wait_for;
    int exit;
  } cases[] = {
      {false, true, "Cannot ping the Zelvo Git instance server", 1},
      {true, true, "Cannot ping the Zelvo Git instance server", 0},
      // Waiting for an answer.
      {true, false, "Enter the Zelvo Git instance URL", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = flags;
    // Without --instance the dialogue must ask for the address, which is the point where the third
    // case interrupts.
    if (c.with_instance) args.insert(args.end(), {"--instance", addr});
    if (!c.interactive) args.insert(args.begin(), "--no-interactive");
    auto run = Start(args, c.interactive ? Input::kPipe : Input::kNone);
    ASSERT_TRUE(run->WaitForOutput(c.wait_for)) << run->Output();
    run->Interrupt();
    EXPECT_EQ(run->Exit(), c.exit) << run->Output();
    if (!c.interactive) {
      EXPECT_NE(run->Output().find("Error: Failed to register runner: cancelled"),
                std::string::npos)
          << run->Output();
    }
    EXPECT_FALSE(std::filesystem::exists(RegistrationPath()));
  }
}

}  // namespace
