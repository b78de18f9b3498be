// Shared fixtures of the expression tests: a filled environment and a compact description of
// values ("int 1", "string \"x\"", "map {...}") for table cases.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jix/exprparser/interpreter.h"

namespace jix::exprparser::testing {

// Renders a value as a kind word followed by its content, the text the tables compare against.
// Strings go through nlohmann::json so quotes and escapes are spelled out, e.g. it's becomes
// string "it's". Objects, arrays and records are dumped with ToJson, while a reference prints only
// ptr, so its content is never compared.
inline std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return v.bool_value() ? "bool true" : "bool false";
    case Kind::kInt:
      return "int " + std::to_string(v.int_value());
    case Kind::kFloat:
      return "float " + ToString(v);
    case Kind::kString:
      return "string " + nlohmann::json(std::string(v.string_value())).dump();
    case Kind::kObject:
      return "map " + ToJson(v).dump();
    case Kind::kArray:
      return "slice " + ToJson(v).dump();
    case Kind::kReference:
      return "ptr";
    case Kind::kRecord:
      return "struct " + ToJson(v).dump();
  }
  // Reached when kind() matches none of the cases above.
  return "?";
}

// "error: <message>" for failures.
inline std::string Describe(const base::Result<Value>& r) {
  return r ? Describe(*r) : "error: " + r.error().message();
}

// An environment with a little of everything.
struct Fixture {
  // Every context gets small values that the interpreter tables look up, so changing one changes
  // expected strings there; for example, matrix.neginf makes toJSON(matrix) fail, and
  // steps.build's outputs appear in several expected dumps.
  Fixture() {
    auto github = std::make_shared<model::GithubContext>();
    github->EventName = "push";
    github->Ref = "refs/heads/main";
    github->Actor = "alice";
    github->RunID = "42";
    github->Token = "gh-token";
    github->Event = {
        {"ref", "refs/heads/main"},
        {"number", 12},
        {"commits", nlohmann::json::parse(R"([{"id": "c1"}, {"id": "c2", "message": "m"}])")},
        {"repository", nlohmann::json::parse(R"({"name": "r", "owner": {"login": "o"}})")},
    };
    env.Github = github;
    env.Env = std::make_shared<TextMap>(TextMap{{"FOO", "bar"}, {"EMPTY", ""}, {"Mixed", "m"}});
    auto job = std::make_shared<model::JobContext>();
    job->Status = "success";
    job->Container = {"c1", "n1"};
    job->Services = {{"db", {"s1"}}};
    env.Job = job;
    // Each StepResult is given as outputs, conclusion and outcome: build has conclusion success
    // and outcome failure, and test has failure for both, which steps.*.conclusion reads back in
    // map order.
    steps = std::make_shared<std::map<std::string, model::StepResult>>();
    (*steps)["build"] = {
        {{"artifact", "a.tar"}, {"empty", ""}}, model::StepStatusSuccess, model::StepStatusFailure};
    (*steps)["test"] = {{}, model::StepStatusFailure, model::StepStatusFailure};
    env.Steps = steps;
    env.Runner = std::make_shared<ValueMap>(ValueMap{{"os", "Linux"}, {"arch", "X64"}});
    env.Secrets = std::make_shared<TextMap>(TextMap{{"TOKEN", "s3cret"}});
    env.Vars = std::make_shared<TextMap>(TextMap{{"NAME", "v"}});
    env.Strategy = std::make_shared<ValueMap>(ValueMap{{"fail-fast", true}, {"max-parallel", 4}});
    env.Matrix = std::make_shared<ValueMap>(ValueMap{
        {"os", "ubuntu"},
        {"node", 18},
        {"list", nlohmann::json::array({1, 2, 3})},
        {"obj", nlohmann::json{{"a", 1}, {"b", "two"}}},
        {"half", 0.5},
        {"neginf", -std::numeric_limits<double>::infinity()},
    });
    // Each Needs entry is outputs, then result; in map order build comes before lint, so
    // needs.*.result gives [success, failure].
    env.Needs = std::make_shared<std::map<std::string, Needs>>(std::map<std::string, Needs>{
        {"build", {{{"x", "1"}}, "success"}},
        {"lint", {{}, "failure"}},
    });
    env.Inputs = std::make_shared<ValueMap>(ValueMap{{"name", "n"}, {"flag", true}});
    // Echoes its arguments instead of hashing, so hashFiles('a', 'b') yields hash:a:b and a test
    // can see which arguments arrived, in order.
    env.HashFiles = [](std::span<const Value> args) -> base::Result<Value> {
      std::string out = "hash";
      for (const Value& a : args) out += ":" + ToString(a);
      return Value::Str(out);
    };
  }

  // Builds a new interpreter over the current env on every call, so changes a test makes to env
  // between calls are seen. Config is given /work and the context name, which defaults to step.
  base::Result<Value> Eval(std::string_view text, DefaultStatusCheck check = DefaultStatusCheckNone,
                           const std::string& context = "step") {
    auto interpreter = NewInterpeter(env, Config{{}, "/work", context});
    return interpreter->Evaluate(text, check);
  }

  EvaluationEnvironment env;
  // Kept beside env.Steps so a test can clear the map that an evaluated value refers to and check
  // what Detach copied.
  std::shared_ptr<std::map<std::string, model::StepResult>> steps;
};

}  // namespace jix::exprparser::testing
