#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "pkg/config/config.h"

namespace tarvo::config {

using nlohmann::ordered_json;

base::Result<Registration> LoadRegistration(const std::string& path) {
  auto content = base::fs::ReadFile(path);
  if (!content) return base::Fail(content.error());
  nlohmann::json j = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return base::Fail(base::Error::New("invalid character in registration file " +
                                       base::Quote(path) + ": not valid JSON"));
  }
  if (!j.is_object()) {
    return base::Fail(
        base::Error::New("json: cannot unmarshal " + std::string(j.type_name()) +
                         " into Go value of type config.Registration"));
  }
  Registration reg;
  auto field = [&](const char* key, auto& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    try {
      it->get_to(out);
    } catch (const std::exception&) {
      return base::Error::New(base::Sprintf(
          "json: cannot unmarshal %s into Go struct field Registration.%s", it->type_name(), key));
    }
    return {};
  };
  for (base::Error e : {field("id", reg.ID), field("uuid", reg.UUID), field("name", reg.Name),
                        field("token", reg.Token), field("address", reg.Address),
                        field("labels", reg.Labels), field("ephemeral", reg.Ephemeral)}) {
    if (e) return base::Fail(e);
  }
  reg.Warning.clear();
  return reg;
}

base::Error SaveRegistration(const std::string& path, Registration reg) {
  reg.Warning = std::string(kRegistrationWarning);
  ordered_json j;
  j["WARNING"] = reg.Warning;
  j["id"] = reg.ID;
  j["uuid"] = reg.UUID;
  j["name"] = reg.Name;
  j["token"] = reg.Token;
  j["address"] = reg.Address;
  j["labels"] = reg.Labels;
  j["ephemeral"] = reg.Ephemeral;
  std::string text = base::json::EscapeHTML(j.dump(2)) + "\n";

  // Owner-only: the file holds the runner's token.
  if (base::Error err = base::fs::WriteFile(path, text, 0600)) return err;
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace tarvo::config
