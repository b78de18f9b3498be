/*
 * Writes how a step looks in the log: run steps get a group with the script's lines, shell
 * template and env block, and action steps get a header with their `with` inputs and env block.
 * The env block lists only names the step's own `env` mapping declares, in document order, minus
 * internal names. Its values come from the evaluated environment, and whether names match ignoring
 * case depends on the job container.
 */
#include "jix/runner/step_print.h"

#include <set>

#include "jix/common/context_values.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_env.h"
#include "jix/runner/step_run.h"

namespace jix::runner {

namespace {

base::log::Entry rawLogger(const base::Context& ctx) {
  return common::Logger(ctx).WithField("raw_output", true);
}

bool caseInsensitive(RunContext* rc) {
  return rc && rc->JobContainer && rc->JobContainer->IsEnvironmentCaseInsensitive();
}

// Turns CRLF into LF and drops trailing newlines, so "a\r\nb\n\n" becomes "a\nb" and the log ends
// without empty lines.
std::string normalizeScript(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    out.push_back(script[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

void printRunScriptActionDetails(const base::Context& ctx, const stepRun& step) {
  auto log = rawLogger(ctx);
  const std::string script = normalizeScript(step.interpolatedScript);
  std::string title = runScriptGroupTitle(script);
  // A script with no non-blank text gives no title; the step's name, or its ID when unnamed,
  // stands in.
  if (title.empty()) title = step.Step.Name.empty() ? step.Step.ID : step.Step.Name;
  log.Infof("::group::Run %s", title);
  auto cyan = log.WithField("script_line_cyan", true);
  size_t pos = 0;
  // Using <= means an empty script still logs one empty line, and the last line, which has no
  // newline after normalizing, is logged as well.
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string::npos) end = script.size();
    cyan.Infof("%s", script.substr(pos, end - pos));
    pos = end + 1;
  }
  log.Infof("shell: %s", step.shellCommand);
  printStepEnvBlock(ctx, step.Step, step.env, step.rc);
  log.Infof("::endgroup::");
}

void printRunActionHeader(const base::Context& ctx, const model::Step* step,
                          const std::map<std::string, std::string>& env, RunContext* rc) {
  if (!step) return;
  auto log = rawLogger(ctx);
  log.Infof("::group::Run %s", step->Name.empty() ? step->Uses : step->Name);
  if (!step->With.empty()) {
    log.Infof("with:");
    for (const auto& [k, v] : step->With) log.Infof("  %s: %s", k, v);
  }
  printStepEnvBlock(ctx, *step, env, rc);
}

void printStepEnvBlock(const base::Context& ctx, const model::Step& step,
                       const std::map<std::string, std::string>& env, RunContext* rc) {
  const bool ci = caseInsensitive(rc);
  std::vector<std::string> names;
  for (std::string& name : stepDeclaredEnvKeysInOrder(step)) {
    if (!isInternalEnvKey(name, ci)) names.push_back(std::move(name));
  }
  if (names.empty()) return;
  auto log = rawLogger(ctx);
  log.Infof("env:");
  for (const std::string& name : names) {
    const std::string* value = lookupEnv(env, name, ci);
    log.Infof("  %s: %s", name, value ? *value : std::string());
  }
}

std::vector<std::string> stepDeclaredEnvKeysInOrder(const model::Step& step) {
  std::vector<std::string> keys;
  const base::yaml::Node* mapping = step.Env.Content();
  if (!mapping || mapping->kind != base::yaml::Kind::kMapping) return keys;
  std::set<std::string> seen;
  // Mapping children alternate key and value; i + 1 < size skips a trailing key that has no value.
  for (size_t i = 0; i + 1 < mapping->children.size(); i += 2) {
    const base::yaml::Node& key = mapping->children[i].Resolve();
    if (key.kind != base::yaml::Kind::kScalar) continue;
    // Merge keys pull in another mapping and are not variable names.
    if (key.value == "<<" || key.tag == base::yaml::kMergeTag) continue;
    // A duplicate key is listed once, at its first position.
    if (seen.insert(key.value).second) keys.push_back(key.value);
  }
  return keys;
}

bool isInternalEnvKey(std::string_view name, bool case_insensitive) {
  std::string n(name);
  if (case_insensitive) {
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (n == "CI" || n == "HOME" || n == "PATH") return true;
  for (std::string_view prefix : {"GITHUB_", "GIT_", "RUNNER_", "INPUT_"}) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace jix::runner
