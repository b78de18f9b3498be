#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "pkg/config/config.h"

namespace tarvo::config {

using nlohmann::ordered_json;

namespace {

base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(err),
                          err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
}

}  // namespace

base::Result<Registration> LoadRegistration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(PathError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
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

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace tarvo::config
