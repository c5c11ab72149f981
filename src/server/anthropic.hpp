#pragma once

// The Anthropic Messages front: what the proxy reads of a Messages request to decide its road,
// the translation of a request for the local chat-completions model and of that model's answers
// (whole and streamed) back into Messages answers, and the usage that Messages answers report.
// Pure functions over text; the roads that use them live in anthropic/front.cpp.

#include "config.hpp"
#include "platform/http_server.hpp"
#include "platform/result.hpp"
#include "platform/sse_lines.hpp"
#include "server/plan.hpp"
#include "server/state.hpp"
#include "types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::anthropic {

// Why a body is not a Messages request the proxy can read; the text of an "invalid_request_error".
struct RequestProblem {
  std::string message;
};

// What the decision needs of a Messages request, read without translating it.
struct MessagesFacts {
  std::string model;
  bool stream = false;
  // The text blocks of the last user message joined by one line feed, as chat text parts are
  // joined. Blocks that carry a "<system-reminder>" the assistant adds on its own are left out,
  // since they hold no words of the user's; a user message with no other text (tool results
  // handed back) leaves the one before it as the last.
  std::string last_user_text;
  // The newest user message in which the user wrote (`holds_own_words`), its text and image
  // blocks as parts, each block a part of its own: what the assistant classifier reads of the
  // request (`users_words`), as it reads a chat request's. An empty user message when there is
  // none.
  ChatMessage users_message;
};

// Reads the facts where the body lies.
BasicResult<MessagesFacts, RequestProblem> read_facts(const PaddedBytes& body);

// The Messages request as a chat-completion request under its own model name: the system prompt
// as a system message; text and image blocks as content; tool_use blocks as the assistant's
// tool calls and tool_result blocks as tool messages; tools with their input schemas as function
// parameters; tool_choice, max_tokens, stop_sequences, temperature, top_p and stream. Thinking
// blocks, cache_control, metadata and server tools have no chat form and are left out.
BasicResult<ChatCompletionRequest, RequestProblem> to_chat_request(const PaddedBytes& body);

// The Messages stop reason of a chat finish reason: "length" -> "max_tokens"; "tool_calls", or
// any reason of a turn that called tools (some local servers end those with "stop") ->
// "tool_use"; "content_filter" -> "refusal"; otherwise "stop_sequence" when the answer names
// the matched sequence, else "end_turn".
std::string_view stop_reason(std::string_view finish_reason, bool called_tools, bool matched_stop_sequence);

// A whole chat answer as a whole Messages answer under `model`: its text and tool calls as content
// blocks, stop reason and usage. `stop_sequences` are the request's, to tell which one matched.
// None when the body is not a chat answer.
std::optional<std::string> to_messages_answer(std::string_view chat_body, std::string_view model,
                                              std::span<const std::string> stop_sequences);

// An error in the Messages API's shape: {"type":"error","error":{"type":...,"message":...}},
// the type following the status as the service words it ("invalid_request_error" for 400,
// "api_error" for 5xx and so on).
std::string error_body(unsigned status, std::string_view message);
std::string_view error_type(unsigned status);

// A chat event stream turned into Messages events, piece by piece as the pieces arrive:
// message_start, then for each run of text or each tool call a content block (start, deltas,
// stop), then message_delta with the stop reason and usage and message_stop. Tool arguments go
// out as input_json_delta as their fragments arrive.
// A local model that answers the streamed request with a whole chat answer instead (no "data:"
// line at all) has that answer written as the events of a stream: each content block whole in one
// delta.
class StreamTranslator {
 public:
  StreamTranslator(std::string model, std::vector<std::string> stop_sequences);

  // The Messages events that the lines `piece` completes give; often empty.
  std::string feed(std::string_view piece);
  // The closing events, once, when the chat stream has ended; or all the events of a whole chat
  // answer that came instead of a stream. Empty when the chat stream never said it finished (no
  // finish reason and no "[DONE]") and no whole answer came, so that a cut stream stays cut.
  std::string finish();
  // Whether message_stop has been written: the chat stream said it was done, or a whole answer came.
  bool complete() const { return closed_; }
  // Whether the answer came whole instead of as a stream.
  bool answered_whole() const { return answered_whole_; }
  // The usage the chat answer reported, streamed or whole.
  const TokenUsage& usage() const { return usage_; }

  // What is kept of an answer that has shown no "data:" line, to be read whole at its end: as much
  // as the proxy reads of any whole answer.
  static constexpr std::size_t kWholeAnswerLimit = 64 * 1024 * 1024;

 private:
  void on_line(std::string_view line, std::string& out);
  void on_chunk(std::string_view json, std::string& out);
  void start_message(std::string_view id, std::string& out);
  void open_block(std::string_view content_block, std::string& out);
  void close_block(std::string& out);
  void text_delta(std::string_view text, std::string& out);
  void tool_delta(std::uint64_t tool_index, std::string_view id, std::string_view name, std::string_view arguments,
                  std::string& out);
  void close_message(std::string& out);
  void end_message(std::string_view stop_reason, const std::optional<std::string>& stop_sequence, std::string& out);
  // The events of the whole chat answer kept in `unframed_`, when it is one.
  void answer_whole(std::string& out);

  net::SseLineSplitter lines_;
  std::string model_;
  std::vector<std::string> stop_sequences_;
  bool event_stream_ = false;  // a "data:" line was seen
  std::string unframed_;       // the bytes until then
  bool unframed_too_long_ = false;
  bool answered_whole_ = false;
  bool started_ = false;
  bool finished_ = false;  // a finish reason or "[DONE]" was seen
  bool closed_ = false;    // message_stop was written
  std::optional<std::uint64_t> open_block_;  // the content block open now
  bool open_is_text_ = false;
  std::optional<std::uint64_t> open_tool_;  // the chat tool index of the open tool block
  std::string open_tool_id_;
  bool called_tools_ = false;
  std::uint64_t next_block_ = 0;
  std::string finish_reason_;
  bool matched_stop_ = false;
  std::string matched_sequence_;
  TokenUsage usage_;
};

// The event that ends a Messages stream which cannot be finished: an "api_error" with `message`,
// as the service ends a stream that fails after it started.
std::string error_event(std::string_view message);

// ---------------------------------------------------------------------------------------------
// The front: its decision and its two routes.

// Where a Messages request goes, decided once from the configuration, the bypass header and the
// request: with the bypass header to the Anthropic service; otherwise the fast classification
// decides as it does for streamed chat requests (the keyword one reads the last user text, the
// assistant one the user's own words), and a fast-local intent, or a background model
// (`routing.local-models`), goes to the local model when the user's current turn fits its budget
// (`trim_for_local` over the translated conversation, system prompt and tools included, as on the
// chat front) and has not stalled (`stalled_tool_call`, the translation's tool calls being the
// assistant's tool_use blocks).
// A request whose translation fails goes to the service, which judges it.
struct MessagesPlan {
  bool local = false;
  // None with the bypass header.
  std::optional<IntentClassification> classification;
  // Whether the classification asked for the local model, whether or not anything fit.
  bool fast_local = false;
  // Whether the request's model is a background model, whether or not anything fit.
  bool background = false;
  // The repeated tool call of a stalled turn; nothing then goes to the local model.
  std::optional<std::string> stalled_on;
  // With `routing.local-unreachable` "remote", for a request sent to the local model that does not
  // name it: when the local model cannot be reached, the client's bytes go once to the service.
  bool remote_when_unreachable = false;
  // For the local model: the translated request under `llm.model`, its conversation cut to fit.
  std::optional<ChatCompletionRequest> local_request;
  // The translated conversation's length before the cut, for the log line.
  std::size_t messages_translated = 0;
};
MessagesPlan plan_messages(const Config& config, bool bypass, const MessagesFacts& facts, const PaddedBytes& body);

// POST /v1/messages.
boost::asio::awaitable<net::Response> messages_handler(std::shared_ptr<const AppState> state, net::Request request);
// POST /v1/messages/count_tokens: always the service's own answer.
boost::asio::awaitable<net::Response> count_tokens_handler(std::shared_ptr<const AppState> state,
                                                           net::Request request);

// The usage of a whole Messages answer: "usage" -> "input_tokens" and "output_tokens" (0 for what
// is missing or not a non-negative integer, both for a body that is not JSON).
TokenUsage messages_usage(std::string_view body);

// The usage of a Messages event stream: message_start's input tokens, the last message_delta's
// output tokens. Split-proof like the chat scanner.
class MessagesUsageScanner {
 public:
  void feed(std::string_view piece);
  // Whether any usage was read at all.
  bool seen() const { return seen_; }
  const TokenUsage& usage() const { return usage_; }

 private:
  net::SseLineSplitter lines_;
  TokenUsage usage_;
  bool seen_ = false;
};

}  // namespace quorvant::anthropic
