// A command-line flag set with the semantics of the docker CLI's flag library: `--name=value`,
// `--name value`, `-x value`, `-xvalue`, bundled short booleans (`-it`), flags between other
// words and `--` ending the flags. Errors are returned, never printed, and the process never
// exits. Also the shell-word splitter that turns an options string into words.
//
// Thread safety: a FlagSet belongs to one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jix::container {

// Splits `line` into words by POSIX shell quoting rules (single quotes, double quotes with
// backslash escapes, backslash escapes outside quotes). No expansion of any kind happens.
base::Result<std::vector<std::string>> SplitShellWords(std::string_view line);

// One flag: how its value is stored and whether it takes one.
struct Flag {
  std::string name;
  std::string shorthand;  // "" or one letter
  bool is_bool = false;
  bool hidden = false;
  std::string deprecated;  // non-empty: printed through the notice sink when used
  std::string type_name;   // for error texts ("int", "bytes", "list", ...)
  // Stores one value; an error becomes `invalid argument "v" for "--name" flag: <err>`.
  std::function<base::Error(const std::string&)> set;
  bool changed = false;
};

// A set of flags bound to caller-owned storage.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Adds a flag; names and shorthands must be unique within the set.
  void Add(Flag flag);
  // Parses `args`; words that are not flags are collected as Args().
  base::Error Parse(const std::vector<std::string>& args);
  // Sets a flag by name as if it had been given (marks it changed).
  base::Error Set(const std::string& name, const std::string& value);
  // Makes a flag print "Flag --name has been deprecated, <message>" whenever it is used.
  void MarkDeprecated(const std::string& name, std::string message);
  bool Changed(const std::string& name) const;
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& name() const { return name_; }
  size_t size() const { return flags_.size(); }

  // Where deprecation notices go (stderr when unset).
  void SetNoticeSink(std::function<void(const std::string&)> sink) { notice_ = std::move(sink); }

 private:
  Flag* Find(const std::string& name);
  Flag* FindShort(char c);
  base::Error Store(Flag* f, const std::string& shown, const std::string& value);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*> by_name_;
  std::map<char, Flag*> by_short_;
  std::vector<std::string> args_;
  std::function<void(const std::string&)> notice_;
};

}  // namespace jix::container
