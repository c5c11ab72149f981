// Whole answers: a chat answer written as a Messages answer, the usage both kinds report, the
// Messages error shape, and the usage events of a relayed Messages stream.

#include "server/anthropic.hpp"
#include "server/anthropic/compose.hpp"

#include <simdjson.h>

namespace quorvant::anthropic {

namespace {

namespace dom = simdjson::dom;

// Every failed lookup ends in the same zero: simdjson carries the error of `object[key]` through
// `get_uint64()` to the final `get`. So a missing key, an `object` that is no object, a negative
// number or a quoted "12" all count as 0.
std::uint64_t count_or_zero(dom::element object, std::string_view key) {
  std::uint64_t count = 0;
  if (object[key].get_uint64().get(count)) return 0;
  return count;
}

// The plain text of a chat message's content: a string, or its text parts joined.
std::string content_text(dom::element message) {
  dom::element content;
  if (message["content"].get(content)) return {};
  std::string_view text;
  if (!content.get_string().get(text)) return std::string(text);
  std::string joined;
  dom::array parts;
  if (content.get_array().get(parts)) return joined;
  for (dom::element part : parts) {
    if (string_member(part, "type") != "text") continue;
    // The separator depends on what is joined so far: "a" and "b" give two lines, while an empty
    // first part leaves no leading line break.
    if (!joined.empty()) joined.push_back('\n');
    joined.append(string_member(part, "text"));
  }
  return joined;
}

}  // namespace

// The order of the tests is the rule. An answer cut off by length is "max_tokens" even if it holds
// tool calls, and one with calls is "tool_use" even if it finished with "stop". A matched stop
// sequence counts only when none of the earlier cases applies.
std::string_view stop_reason(std::string_view finish_reason, bool called_tools, bool matched_stop_sequence) {
  if (finish_reason == "length") return "max_tokens";
  if (called_tools || finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
  if (finish_reason == "content_filter") return "refusal";
  return matched_stop_sequence ? "stop_sequence" : "end_turn";
}

namespace {

// Parsing here reuses the thread's one parser, which invalidates every element and string view of
// the previous document. A caller must hold copies of whatever it still needs from the chat
// answer.
std::string tool_input_object(std::string_view arguments) {
  dom::element parsed;
  dom::parser& parser = answer_parser();
  // The arguments are the model's text: anything but one JSON object becomes an empty input.
  if (parser.parse(arguments.data(), arguments.size()).get(parsed) || !parsed.is_object()) return "{}";
  return simdjson::minify(parsed);
}

TokenUsage chat_usage_of(dom::element root) {
  dom::element usage;
  if (root["usage"].get(usage)) return {};
  return {count_or_zero(usage, "prompt_tokens"), count_or_zero(usage, "completion_tokens")};
}

}  // namespace

std::optional<std::string> to_messages_answer(std::string_view chat_body, std::string_view model,
                                              std::span<const std::string> stop_sequences) {
  dom::element root;
  dom::element choice;
  dom::element message;
  // Only the first choice is translated. A missing or empty "choices" array surfaces as an error
  // in the last `get` of its chain, and `||` stops before an unset element is read.
  if (answer_parser().parse(chat_body.data(), chat_body.size()).get(root) || root["choices"].at(0).get(choice) ||
      choice["message"].get(message) || !message.is_object()) {
    return std::nullopt;
  }
  // Copied out first: the parser is used again for each tool call's arguments.
  const std::string id = std::string(string_member(root, "id"));
  const std::string text = content_text(message);
  const std::string finish = std::string(string_member(choice, "finish_reason"));
  // A "stop_reason" that is a number or null reads as empty text, which matches no stop sequence.
  const std::optional<std::string> matched = matched_stop(string_member(choice, "stop_reason"), stop_sequences);
  const TokenUsage usage = chat_usage_of(root);
  struct Call {
    std::string id, name, arguments;
  };
  std::vector<Call> calls;
  dom::array tool_calls;
  // Missing or null "tool_calls" fails this read and leaves `calls` empty.
  if (!message["tool_calls"].get_array().get(tool_calls)) {
    for (dom::element call : tool_calls) {
      dom::element function;
      // An entry skipped here also doesn't count towards the "tool_use" stop reason.
      if (call["function"].get(function)) continue;
      calls.push_back({std::string(string_member(call, "id")), std::string(string_member(function, "name")),
                       std::string(string_member(function, "arguments"))});
    }
  }

  std::string out = R"({"id":)";
  json::append_string(out, message_id(id));
  out += R"(,"type":"message","role":"assistant","model":)";
  json::append_string(out, model);
  out += R"(,"content":[)";
  bool first = true;
  // Empty text gets no block, so an answer with neither text nor calls has an empty content array.
  if (!text.empty()) {
    out += R"({"type":"text","text":)";
    json::append_string(out, text);
    out += '}';
    first = false;
  }
  for (const Call& call : calls) {
    if (!first) out += ',';
    first = false;
    append_tool_use(out, call.id, call.name, tool_input_object(call.arguments));
  }
  const std::string_view reason = stop_reason(finish, !calls.empty(), matched.has_value());
  out += R"(],"stop_reason":)";
  json::append_string(out, reason);
  out += R"(,"stop_sequence":)";
  // A match can exist while another reason won, such as "max_tokens"; the sequence is then written
  // as null to agree with the reason.
  append_string_or_null(out, reason == "stop_sequence" ? matched : std::nullopt);
  out += R"(,"usage":)";
  append_usage(out, usage);
  out += '}';
  return out;
}

TokenUsage messages_usage(std::string_view body) {
  dom::element root;
  if (answer_parser().parse(body.data(), body.size()).get(root)) return {};
  dom::element usage;
  if (root["usage"].get(usage) || !usage.is_object()) return {};
  return {count_or_zero(usage, "input_tokens"), count_or_zero(usage, "output_tokens")};
}

std::string_view error_type(unsigned status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      // Other client errors share one type, so 422 is "invalid_request_error", while 500 and 503
      // become "api_error".
      return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
  }
}

std::string error_body(unsigned status, std::string_view message) {
  std::string out = R"({"type":"error","error":{"type":)";
  json::append_string(out, error_type(status));
  out += R"(,"message":)";
  json::append_string(out, message);
  out += "}}";
  return out;
}

void MessagesUsageScanner::feed(std::string_view piece) {
  lines_.feed(piece, [&](std::string_view line) {
    constexpr std::string_view kData = "data:";
    if (!line.starts_with(kData)) return;
    line.remove_prefix(kData.size());
    // Only two kinds of event carry usage; the many deltas are passed over unparsed.
    const bool start = line.find("\"message_start\"") != std::string_view::npos;
    // This text search is only a cheap filter; the parsed "type" below decides.
    if (!start && line.find("\"message_delta\"") == std::string_view::npos) return;
    dom::element root;
    if (answer_parser().parse(line.data(), line.size()).get(root)) return;
    const std::string_view type = string_member(root, "type");
    dom::element usage;
    if (type == "message_start") {
      if (root["message"]["usage"].get(usage)) return;
      usage_.prompt_tokens = count_or_zero(usage, "input_tokens");
      seen_ = true;
    } else if (type == "message_delta") {
      if (root["usage"].get(usage)) return;
      // The count is replaced, not added to: deltas reporting 5 and then 12 leave 12. The input
      // count from "message_start" stays untouched.
      usage_.completion_tokens = count_or_zero(usage, "output_tokens");
      seen_ = true;
    }
  });
}

}  // namespace quorvant::anthropic
