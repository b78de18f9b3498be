// The environment's contexts as values, read in place.
#pragma once

#include <map>
#include <string>

#include "jix/exprparser/environment.h"

namespace jix::exprparser {

// Objects over the environment's maps; a null map is an object that was never filled.
Value ObjectOf(const TextMap* map);
Value ObjectOf(const ValueMap* map);
Value ObjectOf(const std::map<std::string, model::StepResult>* map);
Value ObjectOf(const std::map<std::string, Needs>* map);
// The `jobs` context: a reference to its map.
Value ReferenceTo(const std::map<std::string, model::WorkflowCallResult>& map);

}  // namespace jix::exprparser
