// The program search for commands run on the runner's own machine. A step's command is found
// through the PATH of the step's environment, not through the runner's, so that what a job
// sets up (or leaves out) decides which program runs.
//
// Thread safety: the functions are reentrant; an Env is read-only during a search.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace jix::lookpath {

// Where the search reads its variables from.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value; the empty string when it is not set.
  virtual std::string Getenv(const std::string& name) const = 0;
};

// An Env over a map of variables (a command's environment).
class localEnv : public Env {
 public:
  explicit localEnv(const std::map<std::string, std::string>& env) : env_(env) {}
  std::string Getenv(const std::string& name) const override;

 private:
  const std::map<std::string, std::string>& env_;  // outlives the search
};

// The cause of a failed search when no candidate in the PATH was accepted:
// "executable file not found in $PATH".
const base::Error& ErrNotFound();

// Attached to a failed search's error: the program asked for and why it was not found. The
// error's message is the cause's message alone.
struct Error : base::ErrorDetail {
  std::string Name;
  base::Error Err;
};

// Finds the program `file`. A name containing "/" is checked as given (relative to the
// runner's current directory); any other name is looked for in each element of env's PATH in
// order, an empty element meaning the current directory. A candidate is accepted when it
// exists (following links), is not a directory and has an execute bit. The result is the
// accepted candidate (the element joined with the name, cleaned). A failure carries an Error
// detail; base::Is(err, ErrNotFound()) tells a search that found nothing.
base::Result<std::string> LookPath(const std::string& file, const Env& env);

}  // namespace jix::lookpath
