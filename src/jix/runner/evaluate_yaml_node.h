// Evaluation of the expressions inside a YAML value, in place: scalars holding `${{ }}` become
// nodes of the value's type, sequence items that become sequences are spliced in, and the
// `${{ insert }}` key merges a mapping into its enclosing mapping.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/yaml.h"
#include "jix/runner/expression_evaluator.h"

namespace jix::runner {

// Evaluates `node` with `evaluator`; when anything changed, `node` becomes the evaluated copy.
// On error `node` is left as it was.
base::Error evaluateYamlNodeInPlace(const base::Context& ctx, ExpressionEvaluator& evaluator,
                                    base::yaml::Node& node);

// A node that represents `value`: scalars of the value's type, objects as mappings with their
// keys in ascending order, arrays as sequences.
base::Result<base::yaml::Node> yamlNodeOf(const nlohmann::json& value);

}  // namespace jix::runner
