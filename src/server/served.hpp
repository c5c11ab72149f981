#pragma once

// Token usage, and where a request was served as its counted tallies tell: what `account` adds to
// a request's record besides the traffic counters, and what its history row keeps.

#include "history.hpp"

#include <cstdint>
#include <optional>

namespace quorvant {

// Token usage reported by a model service.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The model service that a request's counted tallies went to (the last one, for a stream that
// fell back to the remote), and the tokens they carried.
struct Served {
  std::optional<history::Destination> destination;
  TokenUsage tokens;
};

}  // namespace quorvant
