// The values a registration needs and the dialogue's stages.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/cmd/register.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "pkg/labels/labels.h"

namespace tarvo::cmd {

namespace {

// Every piece between commas, untrimmed ("a,,b" has an empty middle piece).
std::vector<std::string> SplitComma(std::string_view s) {
  // Each pass adds the text before the next comma; when no comma is left, find gives npos, substr
  // takes the rest, and that last piece ends the loop. For example, "a,,b" gives "a", "", "b", and
  // an empty input gives one empty piece.
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string Hostname() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
  // byte stays NUL even when a long name is cut short. A failure yields an empty string rather
  // than an error.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The token comes from the first source that is set: the token file, then the token argument, then
// the environment variable. Labels are trimmed as a whole, but their comma-separated pieces are
// not, so " a, b " gives "a" and " b". A token file holding only line breaks yields an empty
// token, which is accepted here and rejected by validate.
base::Result<registerInputs> initInputs(const registerArgs& args) {
  registerInputs inputs;
  if (!args.TokenFile.empty()) {
    auto content = base::fs::ReadFile(args.TokenFile);
    if (!content) {
      return base::Fail(
          base::Errorf("cannot read the token file: %s, %v", args.TokenFile, content.error()));
    }
    // Files are usually written with a final line break, which is never part of a token.
    std::string token = std::move(*content);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    inputs.Token = std::move(token);
  } else if (!args.Token.empty()) {
    inputs.Token = args.Token;
  } else if (const char* env = std::getenv(kRegistrationTokenEnv); env && *env) {
    inputs.Token = env;
  } else {
    return base::Fail(base::Errorf("missing token, token-file argument, or %s environment variable",
                                   kRegistrationTokenEnv));
  }
  inputs.InstanceAddr = args.InstanceAddr;
  inputs.RunnerName = args.RunnerName;
  inputs.Ephemeral = args.Ephemeral;
  if (std::string_view labels = base::TrimSpaceView(args.Labels); !labels.empty()) {
    inputs.Labels = SplitComma(labels);
  }
  return inputs;
}

// Checks run in order and the first failure is returned. An empty runner name and an empty label
// list both pass. Every label is checked for UTF-8 before any is parsed, so an encoding error is
// reported ahead of a parse error in an earlier label.
base::Error registerInputs::validate() const {
  if (InstanceAddr.empty()) return base::Error::New("instance address is empty");
  if (Token.empty()) return base::Error::New("token is empty");
  // Checked before the forge is asked: the registration file can only hold UTF-8 text, and a
  // registration that cannot be saved would leave a runner on the forge that nothing can use.
  struct Text {
    // A pointer to the member, so building the list copies no strings.
    const char* what;
    const std::string* value;
  };
  for (const Text& t : {Text{"instance address", &InstanceAddr}, Text{"token", &Token},
                        Text{"runner name", &RunnerName}}) {
    if (!base::json::ValidUTF8(*t.value)) return base::Errorf("%s is not valid UTF-8 text", t.what);
  }
  for (const auto& entry : Labels) {
    if (!base::json::ValidUTF8(entry)) return base::Error::New("a label is not valid UTF-8 text");
  }
  for (const auto& entry : Labels) {
    if (auto l = labels::Parse(entry); !l) return l.error();
  }
  return {};
}

// Gives the value already held for a stage. Labels are joined with commas, the reverse of
// SplitComma: {"a","b"} gives "a,b". Stages without a value give an empty string.
std::string registerInputs::stageValue(registerStage stage) const {
  switch (stage) {
    case StageInputInstance:
      return InstanceAddr;
    case StageInputToken:
      return Token;
    case StageInputRunnerName:
      return RunnerName;
    case StageInputLabels:
      return base::Join(Labels, ",");
    default:
      return "";
  }
}

// Stores `value` for the current stage and returns the stage to ask next. An empty instance or
// token returns the same stage, so the prompt repeats. At the overwrite stage only "Y" or "y" goes
// on; anything else, including an empty answer, exits.
registerStage registerInputs::assignToNext(registerStage stage, const std::string& value,
                                           const config::Config& cfg) {
  base::log::Entry log;
  if (value.empty()) {
    if (stage == StageInputInstance || stage == StageInputToken) return stage;
  }
  switch (stage) {
    case StageOverwriteLocalConfig:
      return value == "Y" || value == "y" ? StageInputInstance : StageExit;
    case StageInputInstance:
      InstanceAddr = value;
      return StageInputToken;
    case StageInputToken:
      Token = value;
      return StageInputRunnerName;
    case StageInputRunnerName: {
      // When gethostname fails, Hostname returns empty, so the name can stay empty.
      RunnerName = value.empty() ? Hostname() : value;
      // Labels from the config file skip the label prompt. Entries that fail to parse are dropped
      // with a warning rather than stopping registration.
      if (cfg.Runner.Labels.empty()) return StageInputLabels;
      std::vector<std::string> valid;
      for (const auto& entry : cfg.Runner.Labels) {
        if (auto l = labels::Parse(entry); !l) {
          log.WithError(l.error()).Warnf("ignored invalid label %q", entry);
          continue;
        }
        valid.push_back(entry);
      }
      if (valid.empty()) {
        log.Warn(
            "no valid labels configured in config file, runner may not be able to pick up "
            "jobs");
      }
      Labels = std::move(valid);
      return StageWaitingForRegistration;
    }
    case StageInputLabels: {
      // A single piece that fails to parse clears every label and asks again, so no partial list
      // is kept.
      Labels = value.empty() ? labels::DefaultLabels() : SplitComma(value);
      for (const auto& entry : Labels) {
        if (!labels::Parse(entry)) {
          log.Info(
              "Invalid labels, please input again, leave blank to use the default labels "
              "(for example, " +
              labels::DefaultLabels().front() + ")");
          Labels.clear();
          return StageInputLabels;
        }
      }
      return StageWaitingForRegistration;
    }
    default:
      return StageUnknown;
  }
}

void printStageHelp(registerStage stage) {
  base::log::Entry log;
  switch (stage) {
    case StageOverwriteLocalConfig:
      log.Info("Runner is already registered, overwrite local config? [y/N]");
      break;
    case StageInputInstance:
      log.Info(std::string("Enter the Zelvo Git instance URL (for example, ") +
               kExampleInstanceURL + "):");
      break;
    case StageInputToken:
      log.Info("Enter the runner token:");
      break;
    case StageInputRunnerName:
      // The hostname is read again at print time, the same way assignToNext reads it for an empty
      // answer.
      log.Infof("Enter the runner name (if set empty, use hostname: %s):\n", Hostname());
      break;
    case StageInputLabels:
      log.Info(
          "Enter the runner labels, leave blank to use the default labels (comma-separated, "
          "for example, " +
          labels::DefaultLabels().front() + "):");
      break;
    default:
      break;
  }
}

}  // namespace tarvo::cmd
