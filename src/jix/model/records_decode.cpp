// The key of every field, as the documents spell it.
#include "jix/model/decode_records.h"

namespace jix::model {

using base::yaml::Node;
using decode::Failure;
using decode::Into;
using decode::Record;
using decode::TypeName;

namespace {

// Decodes a mapping into a record of type T, handing each entry to `field`.
template <class T, class F>
Failure Fields(const Node& n, F&& field) {
  // Each callback below returns the Failure of its field's own Into for a known key. For any other
  // key it returns an empty Failure, which leaves that key without effect.
  return Record(n, TypeName<T>::Get(), field);
}

}  // namespace

// Every record decoder first resets *out, so a reused record keeps nothing from earlier data, and
// absent keys leave fields at their defaults.
Failure Into(const Node& n, RunDefaults* out) {
  *out = {};
  return Fields<RunDefaults>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "shell") return Into(v, &out->Shell);
    if (key == "working-directory") return Into(v, &out->WorkingDirectory);
    return {};
  });
}

// The nested run mapping goes through the RunDefaults decoder above.
Failure Into(const Node& n, Defaults* out) {
  *out = {};
  return Fields<Defaults>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "run") return Into(v, &out->Run);
    return {};
  });
}

// Concurrency has two forms. A plain text (concurrency: ci) fills RawExpression alone. A mapping
// fills Group and CancelInProgress and leaves RawExpression empty.
Failure Into(const Node& n, RawConcurrency* out) {
  *out = {};
  // One text first; only a node that is no text is read as the mapping form.
  if (!Into(n, &out->RawExpression)) return {};
  // Cleared so that RawExpression stays empty in the mapping form, whatever the failed text decode
  // left in it.
  out->RawExpression.clear();
  return Fields<RawConcurrency>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "group") return Into(v, &out->Group);
    if (key == "cancel-in-progress") return Into(v, &out->CancelInProgress);
    return {};
  });
}

// The only input record here with an options key; WorkflowCallInput and Input ignore it like any
// unknown key.
Failure Into(const Node& n, WorkflowDispatchInput* out) {
  *out = {};
  return Fields<WorkflowDispatchInput>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "description") return Into(v, &out->Description);
    if (key == "required") return Into(v, &out->Required);
    if (key == "default") return Into(v, &out->Default);
    if (key == "type") return Into(v, &out->Type);
    if (key == "options") return Into(v, &out->Options);
    return {};
  });
}

// Only inputs is read; any other key of this record is ignored.
Failure Into(const Node& n, WorkflowDispatch* out) {
  *out = {};
  return Fields<WorkflowDispatch>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "inputs") return Into(v, &out->Inputs);
    return {};
  });
}

// Same keys as WorkflowDispatchInput except options.
Failure Into(const Node& n, WorkflowCallInput* out) {
  *out = {};
  return Fields<WorkflowCallInput>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "description") return Into(v, &out->Description);
    if (key == "required") return Into(v, &out->Required);
    if (key == "default") return Into(v, &out->Default);
    if (key == "type") return Into(v, &out->Type);
    return {};
  });
}

Failure Into(const Node& n, WorkflowCallOutput* out) {
  *out = {};
  return Fields<WorkflowCallOutput>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "description") return Into(v, &out->Description);
    if (key == "value") return Into(v, &out->Value);
    return {};
  });
}

// Only inputs and outputs are read.
Failure Into(const Node& n, WorkflowCall* out) {
  *out = {};
  return Fields<WorkflowCall>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "inputs") return Into(v, &out->Inputs);
    if (key == "outputs") return Into(v, &out->Outputs);
    return {};
  });
}

Failure Into(const Node& n, ContainerSpec* out) {
  *out = {};
  return Fields<ContainerSpec>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "image") return Into(v, &out->Image);
    if (key == "env") return Into(v, &out->Env);
    if (key == "ports") return Into(v, &out->Ports);
    if (key == "volumes") return Into(v, &out->Volumes);
    if (key == "options") return Into(v, &out->Options);
    if (key == "credentials") return Into(v, &out->Credentials);
    if (key == "cmd") return Into(v, &out->Cmd);
    return {};
  });
}

// fail-fast and max-parallel stay text until Strategy::GetFailFast and GetMaxParallel parse them,
// and matrix stays a raw node until Job::Matrix reads it. A bad value there therefore shows up at
// expansion, not here.
Failure Into(const Node& n, Strategy* out) {
  *out = {};
  return Fields<Strategy>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "fail-fast") return Into(v, &out->FailFastString);
    if (key == "max-parallel") return Into(v, &out->MaxParallelString);
    if (key == "matrix") return Into(v, &out->RawMatrix);
    return {};
  });
}

// continue-on-error goes into its raw field, left for later interpretation.
Failure Into(const Node& n, Step* out) {
  *out = {};
  return Fields<Step>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "id") return Into(v, &out->ID);
    if (key == "if") return Into(v, &out->If);
    if (key == "name") return Into(v, &out->Name);
    if (key == "uses") return Into(v, &out->Uses);
    if (key == "run") return Into(v, &out->Run);
    if (key == "working-directory") return Into(v, &out->WorkingDirectory);
    if (key == "shell") return Into(v, &out->Shell);
    if (key == "env") return Into(v, &out->Env);
    if (key == "with") return Into(v, &out->With);
    if (key == "continue-on-error") return Into(v, &out->RawContinueOnError);
    if (key == "timeout-minutes") return Into(v, &out->TimeoutMinutes);
    return {};
  });
}

// The keys whose values take more than one shape go into Raw fields: needs, runs-on, container,
// secrets, permissions and continue-on-error. strategy uses the Strategy decoder above.
Failure Into(const Node& n, Job* out) {
  *out = {};
  return Fields<Job>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "name") return Into(v, &out->Name);
    if (key == "needs") return Into(v, &out->RawNeeds);
    if (key == "runs-on") return Into(v, &out->RawRunsOn);
    if (key == "env") return Into(v, &out->Env);
    if (key == "if") return Into(v, &out->If);
    if (key == "steps") return Into(v, &out->Steps);
    if (key == "timeout-minutes") return Into(v, &out->TimeoutMinutes);
    if (key == "continue-on-error") return Into(v, &out->RawContinueOnError);
    if (key == "services") return Into(v, &out->Services);
    if (key == "strategy") return Into(v, &out->Strategy);
    if (key == "container") return Into(v, &out->RawContainer);
    if (key == "defaults") return Into(v, &out->Defaults);
    if (key == "outputs") return Into(v, &out->Outputs);
    if (key == "uses") return Into(v, &out->Uses);
    if (key == "with") return Into(v, &out->With);
    if (key == "secrets") return Into(v, &out->RawSecrets);
    if (key == "permissions") return Into(v, &out->RawPermissions);
    return {};
  });
}

// on fills RawOn, and concurrency uses the two-form RawConcurrency decoder above.
Failure Into(const Node& n, Workflow* out) {
  *out = {};
  return Fields<Workflow>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "name") return Into(v, &out->Name);
    if (key == "on") return Into(v, &out->RawOn);
    if (key == "env") return Into(v, &out->Env);
    if (key == "jobs") return Into(v, &out->Jobs);
    if (key == "defaults") return Into(v, &out->Defaults);
    if (key == "concurrency") return Into(v, &out->RawConcurrency);
    if (key == "permissions") return Into(v, &out->RawPermissions);
    return {};
  });
}

// Only group and labels are read.
Failure Into(const Node& n, RunsOnGroup* out) {
  *out = {};
  return Fields<RunsOnGroup>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "group") return Into(v, &out->Group);
    if (key == "labels") return Into(v, &out->Labels);
    return {};
  });
}

// The text is read before *out is reset, so a node that is not text fails and leaves *out as it
// was.
Failure Into(const Node& n, ActionRunsUsing* out) {
  std::string text;
  if (Failure f = Into(n, &text)) return f;
  *out = {};
  // An empty text gives the default value and no failure.
  if (text.empty()) return {};
  auto using_ = ActionRunsUsing::Parse(text);
  if (!using_) {
    // Reported with exactly its own text, not as a position in the document.
    Failure f;
    // The parse error's message becomes the whole problem text.
    f.problem = using_.error().message();
    f.verbatim = true;
    return f;
  }
  *out = std::move(*using_);
  return {};
}

// Action inputs have no type key; one in the document is ignored.
Failure Into(const Node& n, Input* out) {
  *out = {};
  return Fields<Input>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "description") return Into(v, &out->Description);
    if (key == "required") return Into(v, &out->Required);
    if (key == "default") return Into(v, &out->Default);
    return {};
  });
}

Failure Into(const Node& n, Output* out) {
  *out = {};
  return Fields<Output>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "description") return Into(v, &out->Description);
    if (key == "value") return Into(v, &out->Value);
    return {};
  });
}

// using goes through the ActionRunsUsing decoder above, so a value Parse refuses fails with
// Parse's own message.
Failure Into(const Node& n, ActionRuns* out) {
  *out = {};
  return Fields<ActionRuns>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "using") return Into(v, &out->Using);
    if (key == "env") return Into(v, &out->Env);
    if (key == "main") return Into(v, &out->Main);
    if (key == "pre") return Into(v, &out->Pre);
    if (key == "pre-if") return Into(v, &out->PreIf);
    if (key == "post") return Into(v, &out->Post);
    if (key == "post-if") return Into(v, &out->PostIf);
    if (key == "image") return Into(v, &out->Image);
    if (key == "entrypoint") return Into(v, &out->Entrypoint);
    if (key == "args") return Into(v, &out->Args);
    if (key == "steps") return Into(v, &out->Steps);
    return {};
  });
}

// Only color and icon are read.
Failure Into(const Node& n, ActionBranding* out) {
  *out = {};
  return Fields<ActionBranding>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "color") return Into(v, &out->Color);
    if (key == "icon") return Into(v, &out->Icon);
    return {};
  });
}

// The top-level action record; runs and branding use the decoders above, and unknown keys are
// ignored.
Failure Into(const Node& n, Action* out) {
  *out = {};
  return Fields<Action>(n, [out](std::string_view key, const Node& v) -> Failure {
    if (key == "name") return Into(v, &out->Name);
    if (key == "author") return Into(v, &out->Author);
    if (key == "description") return Into(v, &out->Description);
    if (key == "inputs") return Into(v, &out->Inputs);
    if (key == "outputs") return Into(v, &out->Outputs);
    if (key == "runs") return Into(v, &out->Runs);
    if (key == "branding") return Into(v, &out->Branding);
    return {};
  });
}

}  // namespace jix::model
