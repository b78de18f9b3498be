// Reading a task's context values (a protobuf Struct the forge fills per job).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "jix/model/github_context.h"

namespace runner::v1 {
class Task;
}  // namespace runner::v1

namespace tarvo::run {

// The text under `key` in the task's context; empty when the task has no context, the key is
// missing or its value is not a text.
std::string contextString(const runner::v1::Task& task, std::string_view key);

// The task's `event` context value as a plain JSON object; empty when it is not an object.
jix::model::EventPayload contextEvent(const runner::v1::Task& task);

// The `github` context as the forge describes the job, with the token replaced by the
// secret GIT_TOKEN, else GITHUB_TOKEN, when one of them is set.
jix::model::GithubContext presetGithubContext(const runner::v1::Task& task);

}  // namespace tarvo::run
