#pragma once

// The fake's answers in Anthropic's Messages API (POST /v1/messages and /v1/messages/count_tokens),
// kept apart from the chat-completions answers; the server in fake_model.cpp records, holds,
// delays and refuses these requests the same way and turns a `Reply` into its response.

#include "fake_model.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::fake {

// What the fake answers, before it becomes a response: a whole body (one piece) or events.
struct Reply {
  unsigned status = 200;
  bool event_stream = false;
  std::vector<std::string> pieces;
};

// What the fake needs of a Messages request.
struct MessagesRequest {
  std::string model;
  bool stream = false;
  std::optional<std::uint64_t> max_tokens;
  std::uint64_t input_tokens = 0;        // the bytes of the system prompt and every text / 4
  std::string last_user_text;            // text blocks of the last user message, joined by line feeds
  std::vector<std::string> tool_results;  // the texts of the tool_result blocks of that message
  std::vector<std::string> tool_names;    // of the "tools" offered, in order
};

std::optional<MessagesRequest> read_messages_request(std::string_view body);

// An error body in Anthropic's shape, its type chosen by the status as Anthropic does.
std::string messages_error_body(unsigned status, std::string_view message);

// The answer to a Messages request whose directives have already been obeyed (hang, delay,
// status). `serial` numbers the fake's answers, for the message and tool ids.
Reply messages_reply(const MessagesRequest& request, const Directives& directives, std::string_view fake_name,
                     unsigned default_words, unsigned long serial);

// {"input_tokens": N} with the same count as the answers' usage.
Reply count_tokens_reply(std::string_view body);

// Shared with the chat answers.
std::string joined_text(const nlohmann::json& content);  // a string, or text blocks joined by line feeds
std::size_t count_words(std::string_view text);
std::string tool_arguments(const Directives& directives);  // the directive's arguments as a JSON object

}  // namespace quorvant::fake
