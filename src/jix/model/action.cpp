/*
 * Checks runs.using values and decodes action metadata from YAML text or from a stream. ReadAction
 * parses the YAML and rejects input with no document. It then decodes the document into an Action
 * through the decode helpers and fills in "always()" for empty pre-if and post-if. The stream
 * overload only collects the text and passes it to the text overload.
 */
#include "jix/model/action.h"

#include <algorithm>
#include <istream>
#include <iterator>

#include "base/format.h"
#include "base/strings.h"
#include "jix/model/decode_records.h"

namespace jix::model {

namespace {

constexpr std::string_view kAlways = "always()";

}  // namespace

const std::vector<std::string>& ActionRunsUsingValues() {
  // Never freed. The order here is the order the error message lists.
  static const auto* values = new std::vector<std::string>{
      std::string(ActionRunsUsingComposite), std::string(ActionRunsUsingDocker),
      std::string(ActionRunsUsingNode12),    std::string(ActionRunsUsingNode16),
      std::string(ActionRunsUsingNode20),    std::string(ActionRunsUsingNode24),
      std::string(ActionRunsUsingGo)};
  return *values;
}

base::Result<ActionRunsUsing> ActionRunsUsing::Parse(std::string_view text) {
  // The value is lowered before the check, so "Node20" is accepted and stored as "node20". A
  // rejected value is also shown lowered in the message.
  std::string lower = base::AsciiLower(text);
  const auto& accepted = ActionRunsUsingValues();
  if (std::find(accepted.begin(), accepted.end(), lower) == accepted.end()) {
    return base::Fail(base::Errorf("The runs.using key in action.yml must be one of: %v, got %s",
                                   accepted, lower));
  }
  return ActionRunsUsing(std::move(lower));
}

bool ActionRunsUsing::IsNode() const {
  return value_ == ActionRunsUsingNode12 || value_ == ActionRunsUsingNode16 ||
         value_ == ActionRunsUsingNode20 || value_ == ActionRunsUsingNode24;
}

base::Result<Action> ReadAction(std::string_view text, std::string_view file) {
  auto doc = base::yaml::Parse(text, file);
  if (!doc) return base::Fail(doc.error());
  // A parsed stream with no document child, for example empty text, is reported as ErrEOF.
  if (doc->children.empty()) return base::Fail(ErrEOF());
  Action action;
  if (decode::Failure f = Into(*doc, &action)) {
    return base::Fail(decode::ToError(f, file, /*yaml_prefix=*/true));
  }
  // Only an empty condition is replaced. An explicit pre-if or post-if is kept as written.
  if (action.Runs.PreIf.empty()) action.Runs.PreIf = kAlways;
  if (action.Runs.PostIf.empty()) action.Runs.PostIf = kAlways;
  return action;
}

base::Result<Action> ReadAction(std::istream& in, std::string_view file) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only badbit counts as a read failure. Reaching the end of the stream is the normal way the
  // copy stops.
  if (in.bad()) {
    return base::Fail(base::Errorf("read action %s: input/output error", base::Quote(file)));
  }
  return ReadAction(text, file);
}

}  // namespace jix::model
