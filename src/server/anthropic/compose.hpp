#pragma once

// Pieces of Messages answers shared by the whole and the streamed translation.

#include "platform/json_writer.hpp"
#include "server/state.hpp"

#include <simdjson.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvant::anthropic {

// One reader per thread for the model's answers and events, kept warm between calls.
inline simdjson::dom::parser& answer_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The string member `key` of an object; empty when it is missing or no string.
inline std::string_view string_member(simdjson::dom::element object, std::string_view key) {
  std::string_view text;
  if (object[key].get_string().get(text)) return {};
  return text;
}

// Messages ids begin with "msg_"; the chat answer's id follows, so the two can be matched in logs.
inline std::string message_id(std::string_view chat_id) {
  return "msg_" + std::string(chat_id.empty() ? std::string_view("local") : chat_id);
}

// {"type":"tool_use","id":...,"name":...,"input":INPUT}, INPUT being JSON text.
inline void append_tool_use(std::string& out, std::string_view id, std::string_view name, std::string_view input) {
  out += R"({"type":"tool_use","id":)";
  json::append_string(out, id);
  out += R"(,"name":)";
  json::append_string(out, name);
  out += R"(,"input":)";
  out += input;
  out += '}';
}

inline void append_string_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

inline void append_usage(std::string& out, const TokenUsage& usage) {
  out += R"({"input_tokens":)";
  json::append_uint(out, usage.prompt_tokens);
  out += R"(,"output_tokens":)";
  json::append_uint(out, usage.completion_tokens);
  out += '}';
}

// The request's stop sequence that a chat answer names as the one that ended it (servers that
// tell it put it in the choice's "stop_reason"); none when it names none of them.
inline std::optional<std::string> matched_stop(std::string_view named, std::span<const std::string> stop_sequences) {
  for (const std::string& stop : stop_sequences) {
    if (!named.empty() && stop == named) return stop;
  }
  return std::nullopt;
}

}  // namespace quorvant::anthropic
