// The in-memory form of an action's metadata file (action.yml or action.yaml): its inputs and
// outputs and how it runs (a node script, a "go" program, a container image or a composite
// list of steps).
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jix/model/workflow.h"

namespace jix::model {

inline constexpr std::string_view ActionRunsUsingComposite = "composite";
inline constexpr std::string_view ActionRunsUsingDocker = "docker";
inline constexpr std::string_view ActionRunsUsingNode12 = "node12";
inline constexpr std::string_view ActionRunsUsingNode16 = "node16";
inline constexpr std::string_view ActionRunsUsingNode20 = "node20";
inline constexpr std::string_view ActionRunsUsingNode24 = "node24";
inline constexpr std::string_view ActionRunsUsingGo = "go";

// The value of `runs.using`, stored lower-cased. Empty when the document did not give one
// (such an action is rejected only when it is run).
class ActionRunsUsing {
 public:
  ActionRunsUsing() = default;
  // Lower-cases `text` and checks it against the accepted values; otherwise fails with
  // "The runs.using key in action.yml must be one of: [composite docker node12 node16 node20
  // node24 go], got %s".
  static base::Result<ActionRunsUsing> Parse(std::string_view text);

  // One of node12, node16, node20, node24.
  bool IsNode() const;
  bool IsDocker() const { return value_ == ActionRunsUsingDocker; }
  bool IsComposite() const { return value_ == ActionRunsUsingComposite; }
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const ActionRunsUsing& a, std::string_view b) { return a.value_ == b; }

 private:
  explicit ActionRunsUsing(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// The accepted values of runs.using, in the order messages list them.
const std::vector<std::string>& ActionRunsUsingValues();

// One input an action declares.
struct Input {
  std::string Description;  // description
  bool Required = false;    // required
  std::string Default;      // default (may hold an expression)
};

// One output an action declares.
struct Output {
  std::string Description;  // description
  std::string Value;        // value (composite actions: an expression over step outputs)
};

// How an action runs.
struct ActionRuns {
  ActionRunsUsing Using;                   // using
  std::map<std::string, std::string> Env;  // env (container actions)
  std::string Main;                        // main (node and go actions)
  std::string Pre;                         // pre (node actions)
  std::string PreIf;                       // pre-if, "always()" when empty
  std::string Post;                        // post (node actions)
  std::string PostIf;                      // post-if, "always()" when empty
  std::string Image;                       // image ("docker://..." or a build file)
  std::string Entrypoint;                  // entrypoint
  std::vector<std::string> Args;           // args
  std::vector<Step> Steps;                 // steps (composite actions)
};

// The marketplace presentation of an action; not used to run it.
struct ActionBranding {
  std::string Color;  // color
  std::string Icon;   // icon
};

// An action's metadata.
struct Action {
  std::string Name;                       // name
  std::string Author;                     // author
  std::string Description;                // description
  std::map<std::string, Input> Inputs;    // inputs
  std::map<std::string, Output> Outputs;  // outputs
  ActionRuns Runs;                        // runs
  ActionBranding Branding;                // branding
};

// Decodes the first YAML document of `text` into a new Action; empty pre-if and post-if become
// "always()". Input with no document gives ErrEOF(). `file` only names the source in messages.
base::Result<Action> ReadAction(std::string_view text, std::string_view file = "");
// As above, reading the whole stream first.
base::Result<Action> ReadAction(std::istream& in, std::string_view file = "");

}  // namespace jix::model
