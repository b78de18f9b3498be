// Conversions between YAML trees and JSON values.
//
// Scalars are typed by their tag: !!null → null, !!bool → boolean, !!int → integer (unsigned when
// beyond int64, a double when beyond uint64), !!float → double (.inf and .nan included; JSON text
// shows those as null), anything else → string. Mappings become objects with `<<` merges applied
// and sequences arrays; aliases are expanded.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/yaml.h"

namespace base::yaml {

// Lenient conversion that always succeeds: a duplicate key keeps its last value, a malformed
// `<<` stays an ordinary "<<" key, a non-scalar key becomes its flow-style YAML text, and a
// scalar whose text does not fit its explicit tag (`!!int abc`) becomes a string.
nlohmann::json ToJson(const Node& node);

// Strict conversion, as when decoding into a generic value: duplicate keys, malformed merges,
// non-scalar keys and scalars that do not fit their tag are errors ("line 4: ...").
Result<nlohmann::json> DecodeJson(const Node& node);

// A tree for a JSON value, typed so that Emit and ToJson give the value back (a whole-number
// double keeps a ".0" so that it stays a float). Fails on binary values and on nesting deeper
// than kMaxDepth.
Result<Node> FromJson(const nlohmann::json& value);

}  // namespace base::yaml
