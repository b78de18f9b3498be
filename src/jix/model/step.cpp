#include "base/format.h"
#include "base/hex.h"
#include "jix/model/decode_records.h"
#include "jix/model/workflow.h"

namespace jix::model {

namespace {

bool IsUpperAlnumOrHyphen(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Decodes one UTF-8 character at s[*i] and advances past it; a byte that starts no valid
// character counts as one character of its own.
char32_t NextChar(std::string_view s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[*i + k]);
    if ((cont >> 6) != 0x2) {
      ++*i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  *i += len;
  return c;
}

// Upper-casing that matters for the result: ASCII letters, and the two non-ASCII letters whose
// upper case is an ASCII letter (dotless i and long s).
char32_t ToUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  return c;
}

}  // namespace

std::string InputEnvName(std::string_view input) {
  std::string name = "INPUT_";
  name.reserve(name.size() + input.size());
  for (size_t i = 0; i < input.size();) {
    char32_t c = ToUpper(NextChar(input, &i));
    name.push_back(IsUpperAlnumOrHyphen(c) ? static_cast<char>(c) : '_');
  }
  return name;
}

StepType Step::Type() const {
  if (Run.empty() && Uses.empty()) return StepTypeInvalid;
  if (!Run.empty()) return Uses.empty() ? StepTypeRun : StepTypeInvalid;
  if (Uses.starts_with("docker://")) return StepTypeUsesDockerURL;
  if (Uses.starts_with("./.github/workflows") &&
      (Uses.ends_with(".yml") || Uses.ends_with(".yaml"))) {
    return StepTypeReusableWorkflowLocal;
  }
  if (!Uses.starts_with("./") && Uses.find(".github/workflows") != std::string::npos &&
      (Uses.find(".yml@") != std::string::npos || Uses.find(".yaml@") != std::string::npos)) {
    return StepTypeReusableWorkflowRemote;
  }
  if (Uses.starts_with("./")) return StepTypeUsesActionLocal;
  return StepTypeUsesActionRemote;
}

std::string Step::String() const {
  if (!Name.empty()) return Name;
  if (!Uses.empty()) return Uses;
  if (!Run.empty()) return Run;
  return ID;
}

std::string Step::ShellCommand() const {
  if (Shell.empty() || Shell == "bash") return "bash --noprofile --norc -e -o pipefail {0}";
  if (Shell == "pwsh") return "pwsh -command . '{0}'";
  if (Shell == "python") return "python {0}";
  if (Shell == "sh") return "sh -e {0}";
  if (Shell == "cmd") return R"(cmd /D /E:ON /V:OFF /S /C "CALL "{0}"")";
  if (Shell == "powershell") return "powershell -command . '{0}'";
  return Shell;
}

std::string Step::UsesHash() const { return base::Sha256Hex(Uses); }

std::optional<std::map<std::string, std::string>> Step::Environment() const {
  return EnvironmentFromNode(Env);
}

std::map<std::string, std::string> Step::GetEnv() const {
  // A step whose env does not decode has been reported already; its inputs still apply.
  std::map<std::string, std::string> env =
      Environment().value_or(std::map<std::string, std::string>{});
  for (const auto& [name, value] : With) env.insert_or_assign(InputEnvName(name), value);
  return env;
}

Step Step::Clone() const {
  // Nodes copy their whole subtree and maps their entries, so a copy shares nothing that a
  // run could change.
  return *this;
}

std::string_view ToString(StepType type) {
  switch (type) {
    case StepTypeRun:
      return "run";
    case StepTypeUsesDockerURL:
      return "docker";
    case StepTypeUsesActionLocal:
      return "local-action";
    case StepTypeUsesActionRemote:
      return "remote-action";
    case StepTypeReusableWorkflowLocal:
      return "local-reusable-workflow";
    case StepTypeReusableWorkflowRemote:
      return "remote-reusable-workflow";
    case StepTypeInvalid:
      return "invalid";
    default:
      return "unknown";
  }
}

}  // namespace jix::model
