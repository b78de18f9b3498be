// The values `exec` derives from its flags: paths, env/var/secret maps and the event to run.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/cmd/exec.h"
#include "app/cmd/prompt.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/dotenv.h"
#include "base/log.h"

namespace tarvo::cmd {

namespace {

namespace fs = std::filesystem;

// NAME=value → {NAME, value}; NAME → {NAME, ""} with `has_value` false.
struct Assignment {
  std::string name;
  std::string value;
  // False for a bare "NAME", true for "NAME=" even though the value is then empty too; secrets
  // rely on this to tell "ask for it" from "set to empty".
  bool has_value = false;
};

Assignment Split(const std::string& entry) {
  // Splits at the first '=' only, so "A=b=c" gives name "A" and value "b=c".
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return {entry, "", false};
  return {entry.substr(0, eq), entry.substr(eq + 1), true};
}

std::map<std::string, std::string> Assignments(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    Assignment a = Split(entry);
    // A later entry with the same name replaces an earlier one; a bare NAME maps to "".
    out[a.name] = a.value;
  }
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

base::Result<std::string> executeArgs::resolve(const std::string& path) const {
  std::error_code ec;
  // A relative --directory is made absolute against the process's current directory.
  fs::path base = fs::absolute(workdir, ec);
  if (ec) {
    return base::Fail(base::Errorf("resolve working directory %q: %s", workdir, ec.message()));
  }
  // An empty path stays empty, which makes LoadEnvs skip the env file; an absolute path is
  // returned without cleaning.
  if (path.empty() || path.front() == '/') return path;
  // With workdir "/src" and path "./.tarvo/workflows/", CleanPath receives
  // "/src/./.tarvo/workflows/".
  return base::CleanPath((base / path).string());
}

// Largest env file read.
constexpr uintmax_t kMaxEnvFileSize = 4u << 20;

base::Result<std::map<std::string, std::string>> LoadEnvs(const executeArgs& args,
                                                          const std::string& cache_url) {
  // The --env entries come first so that the file's pairs below override them.
  std::map<std::string, std::string> envs = Assignments(args.envs);
  auto envfile = args.Envfile();
  if (!envfile) return base::Fail(envfile.error());
  std::error_code ec;
  if (!envfile->empty() && fs::exists(*envfile, ec)) {
    // The file usually comes with the repository: it must be a regular file of a sane size
    // inside it, not a link to the user's credentials elsewhere, nor a device to read forever.
    auto workdir = args.Workdir();
    fs::path real = fs::canonical(*envfile, ec);
    // When Workdir fails, root is empty and lexically_relative then yields an empty path, so a
    // link is refused below.
    fs::path root = workdir ? fs::canonical(*workdir, ec) : fs::path();
    if (ec || !fs::is_regular_file(real, ec)) {
      return base::Fail(base::Errorf("env file %s is not a regular file", *envfile));
    }
    auto rel = real.lexically_relative(root);
    // rel beginning with ".." means outside the working directory: root "/src" and real
    // "/home/u/.env" give "../home/u/.env".
    if (fs::is_symlink(fs::symlink_status(*envfile, ec)) &&
        (rel.empty() || rel.native().starts_with(".."))) {
      return base::Fail(
          base::Errorf("env file %s is a link to %s, outside the working directory; refused",
                       *envfile, real.string()));
    }
    // The limit is 4 << 20 = 4194304 bytes; on error file_size returns uintmax_t(-1), which also
    // exceeds it.
    if (fs::file_size(real, ec) > kMaxEnvFileSize) {
      return base::Fail(base::Errorf("env file %s is larger than %d bytes", *envfile,
                                     static_cast<int64_t>(kMaxEnvFileSize)));
    }
    auto pairs = base::dotenv::ReadFile(*envfile);
    if (!pairs)
      return base::Fail(base::Errorf("Error loading from %s: %v", *envfile, pairs.error()));
    for (auto& [name, value] : *pairs) envs[name] = value;
  }
  // Set last so neither --env nor the file can change it.
  envs["ACTIONS_CACHE_URL"] = cache_url + "/";
  return envs;
}

std::map<std::string, std::string> LoadVars(const executeArgs& args) {
  return Assignments(args.vars);
}

base::Result<std::map<std::string, std::string>> LoadSecrets(const executeArgs& args,
                                                             const SecretSources& sources) {
  std::map<std::string, std::string> secrets;
  for (const auto& entry : args.secrets) {
    Assignment a = Split(entry);
    // Names are upper-cased before the duplicate check, so "token" and "TOKEN" collide and the
    // later value wins.
    a.name = Upper(a.name);
    if (secrets.contains(a.name)) {
      base::log::StdEntry().Errorf("Secret %s is already defined (secrets are case insensitive)",
                                   a.name);
    }
    if (!a.has_value) {
      auto from_env = sources.lookupEnv ? sources.lookupEnv(a.name) : std::nullopt;
      // An empty environment value counts as unset and falls through to the prompt.
      if (from_env && !from_env->empty()) {
        a.value = *from_env;
      } else {
        // The first secret that cannot get a value fails the whole load.
        if (!sources.prompt) return base::Fail(base::Errorf("no value for secret %s", a.name));
        auto answer = sources.prompt(a.name);
        if (!answer) return base::Fail(answer.error());
        a.value = *answer;
      }
    }
    secrets[a.name] = a.value;
  }
  return secrets;
}

std::function<base::Result<std::string>(const std::string& name)> NewSecretPrompt(
    const base::Context& ctx, int in_fd) {
  // One reader for every prompt: it may read ahead of the line it returns.
  auto reader = std::make_shared<LineReader>(in_fd);
  // The lambda holds the shared reader, so text read ahead for one prompt stays available to the
  // next.
  return [ctx, reader](const std::string& name) -> base::Result<std::string> {
    std::string question = base::Sprintf("Provide value for '%s': ", name);
    std::fwrite(question.data(), 1, question.size(), stdout);
    std::fflush(stdout);
    base::Result<std::string> line;
    {
      // Scoped so echo is restored before the newline is printed, even when reading fails.
      EchoOff quiet(reader->fd());
      line = reader->ReadLine(ctx);
    }
    // Printed because the user's Enter was not echoed.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!line) return base::Fail(base::Errorf("failed to read input: %v", line.error()));
    std::string value = std::move(*line);
    // Removes one trailing "\n" and then one "\r", so a CRLF line yields the bare value.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  };
}

std::string chooseEvent(const executeArgs& args, const std::vector<std::string>& events) {
  base::log::Entry log = base::log::StdEntry();
  if (!args.event.empty()) {
    log.Infof("Using chosed event for filtering: %s", args.event);
    return args.event;
  }
  // A single empty event name is not used; the choice falls through to the later checks.
  if (events.size() == 1 && !events[0].empty()) {
    log.Infof("Using the only detected workflow event: %s", events[0]);
    return events[0];
  }
  if (args.autodetectEvent && !events.empty() && !events[0].empty()) {
    log.Infof("Using first detected workflow event: %s", events[0]);
    return events[0];
  }
  log.Infof("Using default workflow event: push");
  // Also reached when the workflows declare no events at all.
  return "push";
}

}  // namespace tarvo::cmd
