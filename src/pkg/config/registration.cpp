#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "pkg/config/config.h"

namespace tarvo::config {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// How a JSON value is named in messages.
std::string DescribeJSON(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a text";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_float:
      return "the number " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + v.dump();
    default:
      return "null";
  }
}

// Reads the registration file's fields one by one, checking each value's kind first so that
// no value is ever converted unchecked (a fraction or a huge number as the runner id).
class RegistrationReader {
 public:
  RegistrationReader(const std::string& path, const json& doc) : path_(path), doc_(doc) {}

  base::Error Text(const char* key, std::string& out) {
    const json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Wrong(key, "a text", *v);
    out = v->get_ref<const std::string&>();
    return {};
  }
  base::Error Bool(const char* key, bool& out) {
    const json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Wrong(key, "true or false", *v);
    out = v->get<bool>();
    return {};
  }
  base::Error Int64(const char* key, int64_t& out) {
    const json* v = Find(key);
    if (v == nullptr) return {};
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return {};
    }
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return {};
    }
    return Wrong(key, "a whole number that fits in 64 bits", *v);
  }
  base::Error TextList(const char* key, std::vector<std::string>& out) {
    const json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Wrong(key, "a list of texts", *v);
    std::vector<std::string> items;
    for (const json& item : *v) {
      if (!item.is_string()) return Wrong(key, "a list of texts", item, " in the list");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
  }

 private:
  const json* Find(const char* key) const {
    auto it = doc_.find(key);
    return it == doc_.end() || it->is_null() ? nullptr : &*it;
  }
  base::Error Wrong(const char* key, std::string_view expected, const json& got,
                    std::string_view where = "") const {
    return base::Errorf("registration file %q: %s must be %s, found %s%s", path_, key, expected,
                        DescribeJSON(got), where);
  }

  const std::string& path_;
  const json& doc_;
};

// The first text field that JSON cannot hold: only well-formed UTF-8 can be written.
base::Error CheckTexts(const Registration& reg) {
  struct Field {
    const char* key;
    const std::string* value;
  };
  for (const Field& f : {Field{"uuid", &reg.UUID}, Field{"name", &reg.Name},
                         Field{"token", &reg.Token}, Field{"address", &reg.Address}}) {
    // The value itself is not shown: it may be the token.
    if (!base::json::ValidUTF8(*f.value)) {
      return base::Errorf("registration %s is not valid UTF-8 text", f.key);
    }
  }
  for (const std::string& label : reg.Labels) {
    if (!base::json::ValidUTF8(label)) {
      return base::Error::New("registration labels: a label is not valid UTF-8 text");
    }
  }
  return {};
}

// The file a chain of symbolic links ends at (a link to a file not there yet gives that
// file's path), or `path` itself.
std::string resolveLinks(const std::string& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(p, ec)) break;
    std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

// Writes all of `rest`; 0, or the errno of the failed write.
int writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A failed file operation: what was done, and its errno.
struct FileFailure {
  const char* op = nullptr;
  int err = 0;
};

// Writes `text` to a fresh owner-only file beside `target` (the token never sits in a file
// others may read), which then takes the old one's place in one step: a crash or a full disk
// mid-write leaves the old registration whole.
std::optional<FileFailure> replaceWhole(const std::string& target, const std::string& text) {
  std::string temp = target + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FileFailure{"create", errno};
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return FileFailure{op, e};
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (int e = writeAll(fd, text)) return fail("write", e);
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // The rename itself lasts once the folder is on disk.
  std::string dir = std::filesystem::path(target).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

// Rewrites `target` in place, owner-only before the first byte is written.
base::Error writeInPlace(const std::string& target, const std::string& text) {
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fs::PathError("open", target, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    return base::fs::PathError(op, target, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (int e = writeAll(fd, text)) return fail("write", e);
  if (::close(fd) != 0) return base::fs::PathError("close", target, errno);
  return {};
}

}  // namespace

base::Result<Registration> LoadRegistration(const std::string& path) {
  auto content = base::fs::ReadFile(path);
  if (!content) return base::Fail(content.error());
  json j = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return base::Fail(base::Error::New("invalid character in registration file " +
                                       base::Quote(path) + ": not valid JSON"));
  }
  if (!j.is_object()) {
    return base::Fail(
        base::Errorf("registration file %q must hold an object, found %s", path, DescribeJSON(j)));
  }
  Registration reg;
  RegistrationReader r(path, j);
  for (base::Error e : {r.Int64("id", reg.ID), r.Text("uuid", reg.UUID), r.Text("name", reg.Name),
                        r.Text("token", reg.Token), r.Text("address", reg.Address),
                        r.TextList("labels", reg.Labels), r.Bool("ephemeral", reg.Ephemeral)}) {
    if (e) return base::Fail(e);
  }
  reg.Warning.clear();
  return reg;
}

base::Error SaveRegistration(const std::string& path, Registration reg) {
  if (base::Error err = CheckTexts(reg)) return err;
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
  std::string text;
  try {
    text = base::json::EscapeHTML(j.dump(2)) + "\n";
  } catch (const std::exception&) {
    return base::Error::New("registration cannot be written as JSON");
  }

  std::string target = resolveLinks(path);
  std::optional<FileFailure> failed = replaceWhole(target, text);
  if (!failed) return {};
  switch (failed->err) {
    // A file mounted on its own into a container, or one in a folder the runner may not
    // write, cannot be replaced; it is written in place then, as it always could be.
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EXDEV:
      return writeInPlace(target, text);
    default:
      return base::fs::PathError(failed->op, target, failed->err);
  }
}

}  // namespace tarvo::config
