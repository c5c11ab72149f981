#pragma once

// Short ways to write the chat messages of a test.

#include "types.hpp"

namespace quorvant::test {

inline ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

inline ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }

}  // namespace quorvant::test
