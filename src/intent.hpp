#pragma once

// Intent classification and routing: the keyword classifier that every request meets on the
// request path.

#include "types.hpp"

#include <span>

namespace quorvant {

// Classifies by fixed keyword groups, tested in a fixed order on the last user message. Holds no
// state and never fails, so it may run on any thread before any network call.
class FastClassifier {
 public:
  // The first group (in order) with a keyword anywhere in the lower-cased last user message
  // decides; UNKNOWN with 0.3 when none does or there is no such message. `sub_intent` is never set.
  static IntentClassification classify_fast(std::span<const ChatMessage> messages);
};

}  // namespace quorvant
