// The pieces of the `register` command: turning its flags into the values to register with,
// the dialogue's stages, and the registration itself.
//
// Thread safety: none of these share state; the dialogue owns standard input while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/config/config.h"

namespace tarvo::cmd {

// The environment variable that may hold the registration token.
inline constexpr const char* kRegistrationTokenEnv = "ORVIK_REGISTRATION_TOKEN";
// The forge address shown as an example in the instance question.
inline constexpr const char* kExampleInstanceURL = "https://git.zelvo.org/";

// The flags of `register`.
struct registerArgs {
  bool NoInteractive = false;
  std::string InstanceAddr;
  std::string Token;
  std::string TokenFile;
  std::string RunnerName;
  std::string Labels;  // comma separated
  bool Ephemeral = false;
};

// Where the dialogue stands.
enum registerStage : int8_t {
  StageUnknown = -1,
  StageOverwriteLocalConfig = 2,
  StageInputInstance = 3,
  StageInputToken = 4,
  StageInputRunnerName = 5,
  StageInputLabels = 6,
  StageWaitingForRegistration = 7,
  StageExit = 8,
};

// What a registration needs, gathered from flags, the environment, the configuration and the
// dialogue.
struct registerInputs {
  std::string InstanceAddr;
  std::string Token;  // the registration token
  std::string RunnerName;
  std::vector<std::string> Labels;  // labels as written ("name:schema:arg")
  bool Ephemeral = false;

  // "instance address is empty", "token is empty", or the first label that does not parse.
  base::Error validate() const;
  // The value already known for a stage ("" when the question has to be asked).
  std::string stageValue(registerStage stage) const;
  // Takes the (trimmed) answer to a stage's question and returns the stage to go to.
  registerStage assignToNext(registerStage stage, const std::string& value,
                             const config::Config& cfg);
};

// Reads the token source and copies the flags. A token read from a file loses its trailing
// line breaks.
base::Result<registerInputs> initInputs(const registerArgs& args);

// The machine's host name ("" when it cannot be had).
std::string Hostname();

// Logs the question of a stage.
void printStageHelp(registerStage stage);

// The dialogue on standard input.
base::Error registerInteractive(const base::Context& ctx, const std::string& config_file,
                                const registerArgs& args);
// Registration from flags, environment and configuration alone.
base::Error registerNoInteractive(const base::Context& ctx, const std::string& config_file,
                                  const registerArgs& args);
// Pings the forge until it answers (or ctx ends), registers and saves the registration file.
base::Error doRegister(const base::Context& ctx, const config::Config& cfg,
                       const registerInputs& inputs);

}  // namespace tarvo::cmd
