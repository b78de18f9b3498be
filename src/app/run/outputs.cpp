/*
 * Keeps each output of a finished job except one whose value still equals its template and
 * contains `${{`, meaning the engine never evaluated it.
 */
#include "app/run/outputs.h"

namespace tarvo::run {

std::map<std::string, std::string> interpolatedOutputs(
    const std::map<std::string, std::string>& templates,
    const std::map<std::string, std::string>& outputs) {
  std::map<std::string, std::string> result;
  for (const auto& [name, value] : outputs) {
    auto tmpl = templates.find(name);
    // An output without a template is kept; a literal template like "v1" is kept too, since it has
    // no `${{`.
    bool untouched =
        tmpl != templates.end() && tmpl->second == value && value.find("${{") != std::string::npos;
    if (!untouched) result.emplace(name, value);
  }
  return result;
}

}  // namespace tarvo::run
