#pragma once

#include "config.hpp"

#include <string_view>

namespace quorvant {

// Reads YAML text into a `Config` without validating it: missing sections and keys take their
// defaults, unknown keys are ignored, merge keys are expanded, and a duplicate key or a value
// that does not fit its key's type is a Parse error naming the key and its line and column.
ConfigResult read_config_yaml(std::string_view text);

}  // namespace quorvant
