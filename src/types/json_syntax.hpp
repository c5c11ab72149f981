#pragma once

// Positions and messages for JSON texts that fail to read. Internal to the types module; used on
// the error path only, so none of it needs to be fast.

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvant::detail {

// The error placed after the first `consumed` bytes of `json`: the line, and the column as the
// number of bytes of that line read so far.
JsonError at_position(std::string message, std::string_view json, std::size_t consumed);

// Why `json` is not one JSON value, in the words of a second, independent reader; none when that
// reader takes it as JSON.
std::optional<JsonError> diagnose_syntax(std::string_view json);

}  // namespace quorvant::detail
