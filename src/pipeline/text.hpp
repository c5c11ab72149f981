#pragma once

// Text helpers of the pipeline's stages. Internal to the pipeline module.

#include <string>
#include <string_view>

namespace quorvant::detail {

// Every character mapped by the full Unicode lower-case mapping (root locale), so that the
// stages' ASCII keywords also match text written in capitals of any script that has them
// (the Kelvin sign is a k).
std::string to_lower(std::string_view text);

}  // namespace quorvant::detail
