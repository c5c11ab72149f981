/*
 * Turns the JSON body of a Messages request into a MessagesRequest and builds the answer from it,
 * without any networking of its own. Reading gathers the prompt size, the offered tools and the
 * content of the last user message; messages_reply uses these to choose between a tool call and
 * plain words. Either choice fills one Answer, which is then written as a single message object or
 * as a list of server-sent events, so both forms carry the same text and final usage. No state is
 * kept between calls: the caller passes the serial that goes into the ids.
 */
#include "messages_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvant::fake {

namespace {

using nlohmann::json;
// Anthropic writes "type" first in every object; clients do not care, but a relay that reorders
// what it passes on shows up at once against bytes in this order.
using ordered = nlohmann::ordered_json;

// The text of a tool_result block: a string, or its text blocks.
std::string tool_result_text(const json& block) {
  // The key is checked first because operator[] on a const json must not be given a missing key; a
  // result without content counts as empty text.
  return block.contains("content") ? joined_text(block["content"]) : std::string();
}

// The order of the tests matters: the lookup is reached only for an object that has the key. A
// type that is not a string simply compares unequal.
bool is_block(const json& block, std::string_view type) {
  return block.is_object() && block.contains("type") && block["type"] == type;
}

// The bytes a message's content counts for: its texts and its tool results' texts.
std::size_t content_bytes(const json& content) {
  // The line feeds that join text blocks count too: blocks "ab" and "cd" give 5 bytes.
  std::size_t bytes = joined_text(content).size();
  if (!content.is_array()) return bytes;
  for (const json& block : content) {
    if (is_block(block, "tool_result")) bytes += tool_result_text(block).size();
  }
  return bytes;
}

// Runs for each user message in turn and overwrites what the one before left, so the last one
// stands. Without the clear, results from earlier turns would pile up, be quoted again and keep
// messages_reply from calling a tool. A result without text still adds an empty string, which
// marks it as present.
void read_last_user_message(const json& content, MessagesRequest& request) {
  request.last_user_text = joined_text(content);
  request.tool_results.clear();
  if (!content.is_array()) return;
  for (const json& block : content) {
    if (is_block(block, "tool_result")) request.tool_results.push_back(tool_result_text(block));
  }
}

// Entries without a string name are skipped; if no name is left, messages_reply answers with words
// even under fake:tool.
void read_tools(const json& doc, MessagesRequest& request) {
  if (!doc.contains("tools") || !doc["tools"].is_array()) return;
  for (const json& tool : doc["tools"]) {
    if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
      request.tool_names.push_back(tool["name"].get<std::string>());
    }
  }
}

// Statuses without a case of their own fall into two groups: 503 gives api_error, 422 gives
// invalid_request_error.
std::string_view error_type(unsigned status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// The blank line ends the event. One data line is enough because dump() without indentation
// escapes line breaks inside strings.
std::string sse(std::string_view name, const ordered& data) { return fmt::format("event: {}\ndata: {}\n\n", name, data.dump()); }

ordered usage_of(std::uint64_t input, std::uint64_t output) {
  return {{"input_tokens", input}, {"output_tokens", output}};
}

// What the answer holds, before it is written whole or as events.
struct Answer {
  // The id, model and input_tokens are filled in by messages_reply; text_answer and tool_answer
  // set the rest.
  std::string id;
  std::string model;
  std::vector<std::string> text_pieces;  // one text_delta each; empty: no text block
  std::optional<ordered> tool_use;       // {"type":"tool_use","id","name","input"}
  std::string stop_reason;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Adds no separator, since the pieces bring their own blanks and line feeds; the whole text thus
// equals the streamed deltas put together.
std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

// The words "<name>-1 ..." (each but the last with its blank), cut at max_tokens, and a quote of
// every tool result the request answers.
Answer text_answer(const MessagesRequest& request, const Directives& directives, std::string_view fake_name,
                   unsigned default_words) {
  Answer answer;
  // At least one word is wanted, even with fake:events=0.
  const unsigned wanted = std::max(1u, directives.events.value_or(default_words));
  // With 5 words wanted and max_tokens 3, allowed is 3 and the stop reason below becomes
  // max_tokens; a limit of exactly 5 still ends with end_turn. The minimum is taken in 64 bits and
  // never exceeds wanted, so the cast loses nothing.
  const auto allowed = static_cast<unsigned>(std::min<std::uint64_t>(wanted, request.max_tokens.value_or(wanted)));
  for (unsigned i = 1; i <= allowed; ++i) {
    answer.text_pieces.push_back(fmt::format("{}-{}{}", fake_name, i, i < allowed ? " " : ""));
  }
  for (const std::string& result : request.tool_results) answer.text_pieces.push_back("\ntool said: " + result);
  answer.stop_reason = allowed < wanted ? "max_tokens" : "end_turn";
  // Quoted results count as well: five words and "tool said: ok" make 8, given a fake name without
  // blanks.
  answer.output_tokens = count_words(joined(answer.text_pieces));
  return answer;
}

// A short text and then the call, as Claude's answers that use a tool usually come.
Answer tool_answer(const MessagesRequest& request, const Directives& directives, std::string_view fake_name,
                   unsigned long serial) {
  Answer answer;
  // Relies on the caller's check that the directive is set and tool_names is not empty; front() on
  // an empty list would be undefined.
  const std::string name = directives.tool->empty() ? request.tool_names.front() : *directives.tool;
  answer.text_pieces = {fmt::format("{}-1 ", fake_name), fmt::format("calls {}", name)};
  answer.tool_use = ordered{{"type", "tool_use"},
                            {"id", fmt::format("toolu_fake_{}_{}", fake_name, serial)},
                            {"name", name},
                            {"input", ordered::parse(tool_arguments(directives))}};
  answer.stop_reason = "tool_use";
  answer.output_tokens = 3;
  return answer;
}

std::string whole_body(const Answer& answer) {
  // Made an array explicitly, so that an answer without blocks is written as [] and not as null.
  ordered content = ordered::array();
  if (!answer.text_pieces.empty()) content.push_back({{"type", "text"}, {"text", joined(answer.text_pieces)}});
  if (answer.tool_use) content.push_back(*answer.tool_use);
  const ordered body = {{"id", answer.id},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", answer.model},
                        {"content", content},
                        {"stop_reason", answer.stop_reason},
                        {"stop_sequence", nullptr},
                        {"usage", usage_of(answer.input_tokens, answer.output_tokens)}};
  return body.dump();
}

ordered block_event(std::string_view type, std::size_t index) { return {{"type", type}, {"index", index}}; }

// Uses index 0 throughout, so this block has to come before a tool block. The start event carries
// empty text, and clients build the text from the deltas.
void add_text_block(const Answer& answer, std::vector<std::string>& events) {
  ordered start = block_event("content_block_start", 0);
  start["content_block"] = {{"type", "text"}, {"text", ""}};
  events.push_back(sse("content_block_start", start));
  events.push_back(sse("ping", {{"type", "ping"}}));
  for (const std::string& piece : answer.text_pieces) {
    ordered delta = block_event("content_block_delta", 0);
    delta["delta"] = {{"type", "text_delta"}, {"text", piece}};
    events.push_back(sse("content_block_delta", delta));
  }
  events.push_back(sse("content_block_stop", block_event("content_block_stop", 0)));
}

// The call opens with an empty input, then its JSON comes in an empty piece and two halves, as
// the real service splits it.
void add_tool_block(const ordered& tool_use, std::size_t index, std::vector<std::string>& events) {
  ordered start = block_event("content_block_start", index);
  ordered opening = tool_use;
  opening["input"] = ordered::object();
  start["content_block"] = opening;
  events.push_back(sse("content_block_start", start));
  const std::string input = tool_use["input"].dump();
  // An input of {"a":"b"} has 9 bytes and splits into {"a" and :"b"}. The pieces need not be valid
  // JSON alone; only their concatenation is.
  const std::size_t half = input.size() / 2;
  for (const std::string& piece : {std::string(), input.substr(0, half), input.substr(half)}) {
    ordered delta = block_event("content_block_delta", index);
    delta["delta"] = {{"type", "input_json_delta"}, {"partial_json", piece}};
    events.push_back(sse("content_block_delta", delta));
  }
  events.push_back(sse("content_block_stop", block_event("content_block_stop", index)));
}

std::vector<std::string> event_stream(const Answer& answer) {
  // The stop reason and the final word count are held back here; the message_delta event near the
  // end delivers them.
  ordered message = {{"id", answer.id},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", answer.model},
                     {"content", ordered::array()},
                     {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"usage", usage_of(answer.input_tokens, 1)}};
  std::vector<std::string> events;
  events.push_back(sse("message_start", {{"type", "message_start"}, {"message", message}}));
  if (!answer.text_pieces.empty()) add_text_block(answer, events);
  // Block indexes run without a gap: 1 after a text block, 0 when the call is the only block.
  if (answer.tool_use) add_tool_block(*answer.tool_use, answer.text_pieces.empty() ? 0 : 1, events);
  const ordered end = {{"type", "message_delta"},
                       {"delta", {{"stop_reason", answer.stop_reason}, {"stop_sequence", nullptr}}},
                       {"usage", {{"output_tokens", answer.output_tokens}}}};
  events.push_back(sse("message_delta", end));
  events.push_back(sse("message_stop", {{"type", "message_stop"}}));
  return events;
}

}  // namespace

// Content of another kind, such as null or an object, gives an empty string, and blocks that are
// not text are passed over.
std::string joined_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const json& part : content) {
    if (!is_block(part, "text") || !part.contains("text") || !part["text"].is_string()) continue;
    // Tracked by a flag rather than by out being empty, so an empty first block still gets its
    // separator: "" and "a" give a line feed and then "a".
    if (!first) out += '\n';
    out += part["text"].get<std::string>();
    first = false;
  }
  return out;
}

// A word is counted at its first character, so runs of blanks and blanks at either end add
// nothing: " a  b " gives 2.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

std::string tool_arguments(const Directives& directives) {
  // Plain json sorts its keys, so arguments given as b, a are written a, b; a key given twice
  // keeps its last value.
  json arguments = json::object();
  for (const auto& [key, value] : directives.tool_args) arguments[key] = value;
  return arguments.dump();
}

std::optional<MessagesRequest> read_messages_request(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so ends in nullopt below.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("messages") || !doc["messages"].is_array()) return std::nullopt;
  MessagesRequest request;
  if (doc.contains("model") && doc["model"].is_string()) request.model = doc["model"].get<std::string>();
  request.stream = doc.value("stream", false) == true;
  // A negative or fractional limit leaves max_tokens unset, and the answer is then not cut.
  if (doc.contains("max_tokens") && doc["max_tokens"].is_number_unsigned()) {
    request.max_tokens = doc["max_tokens"].get<std::uint64_t>();
  }
  std::uint64_t bytes = doc.contains("system") ? joined_text(doc["system"]).size() : 0;
  for (const json& message : doc["messages"]) {
    if (!message.is_object() || !message.contains("content")) continue;
    bytes += content_bytes(message["content"]);
    // Messages are visited in order, which is what makes the last user message win; an assistant
    // message after it changes nothing but the byte count.
    if (message.value("role", "") == "user") read_last_user_message(message["content"], request);
  }
  read_tools(doc, request);
  // Divided once, after summing: two texts of 3 bytes give 6 / 4 = 1, where dividing each would
  // give 0.
  request.input_tokens = bytes / 4;
  return request;
}

std::string messages_error_body(unsigned status, std::string_view message) {
  const ordered body = {{"type", "error"}, {"error", {{"type", error_type(status)}, {"message", message}}}};
  return body.dump();
}

Reply messages_reply(const MessagesRequest& request, const Directives& directives, std::string_view fake_name,
                     unsigned default_words, unsigned long serial) {
  // A conversation thus alternates: a request offering tools gets the call, the one bringing its
  // tool_result gets words, and a later plain user message gets a call again.
  const bool calls_tool = directives.tool && !request.tool_names.empty() && request.tool_results.empty();
  Answer answer = calls_tool ? tool_answer(request, directives, fake_name, serial)
                             : text_answer(request, directives, fake_name, default_words);
  answer.id = fmt::format("msg_fake_{}_{}", fake_name, serial);
  answer.model = request.model;
  answer.input_tokens = request.input_tokens;
  // A whole answer is a single piece, while a streamed one has a piece per event.
  if (!request.stream) return {200, false, {whole_body(answer)}};
  return {200, true, event_stream(answer)};
}

// Uses the same reader as the answers, so the counts cannot drift apart; a body it cannot read
// gets status 400.
Reply count_tokens_reply(std::string_view body) {
  const auto request = read_messages_request(body);
  if (!request) return {400, false, {messages_error_body(400, "the body is not a Messages request")}};
  return {200, false, {ordered{{"input_tokens", request->input_tokens}}.dump()}};
}

}  // namespace quorvant::fake
