#pragma once

// A stand-in for the model services: an OpenAI-style chat-completions server on a loopback port,
// deterministic and steerable by the request itself, so that tests, benchmarks and the demo can
// run the proxy without a real model.
//
// Answers. A request is answered with `events` words "<name>-1 <name>-2 ...": whole requests get
// one chat.completion, streamed requests ("stream": true) one server-sent event per word, a last
// event with finish_reason "stop", a usage event with empty "choices" when
// "stream_options"."include_usage" is true, then "data: [DONE]". Usage is deterministic:
// prompt_tokens = the bytes of all message texts / 4, completion_tokens = the words answered.
// Every answer carries "system_fingerprint" "fake-<name>" and a header x-request-id, so a test
// can tell which fake answered.
//
// Context. A prompt of more than `context_tokens` tokens is refused with status 400 and the
// error body of common local servers ("type" "exceed_context_size_error").
//
// Classification. A request whose system message is the classifier's ("You are a JSON-only
// response bot. ...") is answered with a JSON classification as the message content:
//   - the fixed `classification` when one is configured: an intent name gives
//     {"intent":NAME,"confidence":0.9,"reasoning":...}; any other text is answered verbatim;
//   - otherwise from the user's text (what follows the last "User request:" line): a directive
//     fake:intent=NAME wins, else the first intent name written in capitals as a word of its own
//     (SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION), else UNKNOWN;
//     the confidence is that of fake:confidence=X, else 0.9 (0.5 for UNKNOWN).
//
// Directives, written as words "fake:KEY=VALUE" or "fake:KEY" in the model name (they steer that
// request only) or in the last user message (they reach every fake that sees the message):
//   fake:status=N     answer status N with a JSON error body
//   fake:cut=N        end the connection after N bytes of the body, without its normal end
//   fake:delay-ms=N   wait N ms before a whole answer and between streamed events
//   fake:events=N     answer N words (N events when streamed)
//   fake:hang         never answer: the request is held until the fake stops
//   fake:whole        answer a streamed chat request with the whole chat.completion, as a server
//                     that ignores "stream" does
//   fake:empty        answer with an empty body, in the status and content type the answer would
//                     have had
//   fake:echo-auth    with fake:status, the error message repeats the request's authorization
//                     header, as providers do when they refuse a key
//   fake:intent=NAME, fake:confidence=X   the classification answer, as above
//   fake:tool=NAME    answer like an agent's provider: a request that carries "tools" is answered
//                     with a call of the tool NAME (without NAME, the request's first tool), with
//                     id "call_<name>_<serial>", content null and finish_reason "tool_calls"; once
//                     the conversation ends with a "tool" message (the agent ran the tool), the
//                     usual words answer it. Streamed, the call comes as "tool_calls" deltas: the
//                     first carries the id, type and name with empty arguments, the next two the
//                     arguments in two halves. Such an answer counts 1 completion token.
//   fake:tool-arg=KEY:VALUE   a string argument of that call (repeatable, in order; VALUE is
//                     percent-decoded, so %20 stands for a blank); without any, arguments are {}
//
// Anthropic's Messages API. POST /v1/messages (any query) answers the same words as one "text"
// block, whole (a "message" object) or streamed ("stream": true) as Anthropic's named events:
// message_start, content_block_start, a ping, one text_delta per word, content_block_stop,
// message_delta with stop_reason and usage, message_stop. Usage: input_tokens = the bytes of the
// system prompt, every text and every tool result / 4, output_tokens = the words answered; a
// "max_tokens" below the words cuts them with stop_reason "max_tokens". fake:tool and
// fake:tool-arg work as for chat: a request that offers "tools" and whose last user message
// carries no tool_result is answered with a short text block ("<name>-1 calls NAME") and then a
// tool_use block (id "toolu_fake_<name>_<serial>"; streamed, its input comes as input_json_delta
// pieces: empty, then two halves) and stop_reason "tool_use"; a last user message with
// tool_result blocks is answered with the words and a line "tool said: <result>" per result.
// Errors (fake:status, an unreadable body) come as {"type":"error","error":{"type","message"}}
// with Anthropic's type for the status; fake:echo-auth repeats the x-api-key header. Answers
// carry a header request-id "req_fake_<name>_<serial>". POST /v1/messages/count_tokens answers
// {"input_tokens":N} with the same count.
//
// Inspection. GET /_fake/requests lists the recorded requests of both APIs (method, target, headers,
// exact body; the newest `record_limit` of them, with "received" counting all); DELETE on the
// same path clears the record.

#include "platform/http_header.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/socket_address.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::fake {

struct FakeModelOptions {
  std::string name = "fake";
  net::SocketAddress address = *net::SocketAddress::parse("127.0.0.1:0");
  std::uint64_t context_tokens = 8192;
  unsigned events = 5;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> classification;
  std::size_t record_limit = 256;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<net::Header> headers;
  std::string body;
};

// What the request asks of the fake.
struct Directives {
  std::optional<unsigned> status{};
  std::optional<std::size_t> cut{};
  std::optional<std::chrono::milliseconds> delay{};
  std::optional<unsigned> events{};
  bool hang = false;
  bool whole = false;
  bool empty = false;
  bool echo_auth = false;
  std::optional<std::string> intent{};
  std::optional<double> confidence{};
  std::optional<std::string> tool{};  // the tool to call; empty: the request's first
  std::vector<std::pair<std::string, std::string>> tool_args{};

  // Adds the directives found in `text`; later ones win.
  void read(std::string_view text);
};

inline constexpr std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// The message content that answers a classification request whose user message is `user_text`.
std::string classification_answer(std::string_view user_text, const Directives& directives,
                                  const FakeModelOptions& options);

class FakeModel {
 public:
  using StartResult = BasicResult<std::shared_ptr<FakeModel>, OsError>;

  // Binds on the calling coroutine's executor and serves in the background until `stop`.
  static boost::asio::awaitable<StartResult> start(FakeModelOptions options);

  virtual ~FakeModel() = default;
  virtual net::SocketAddress address() const = 0;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  virtual std::vector<RecordedRequest> requests() const = 0;
  virtual void clear() = 0;
  virtual void stop() = 0;
};

}  // namespace quorvant::fake
