#pragma once

// The proxy server: the state shared by every handler, the traffic counters, the router with its
// CORS policy, and the handlers of the endpoints.

#include "config.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/socket_address.hpp"
#include "platform/sse_lines.hpp"
#include "types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// A value behind a blocking read-write lock. The lock is held only while the given function runs,
// which must be a few counter updates, never a wait.
template <class T>
class Locked {
 public:
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// Traffic counters. Unsigned 64-bit, never reset, wrapping on overflow.
struct Stats {
  std::map<std::string, ModelStats, std::less<>> per_model;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  // The model's entry, created at zero the first time the name is seen.
  ModelStats& model(std::string_view name);

  void record_llm(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_bypass(std::string_view model);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Shared by all handlers through one reference-counted pointer. The configuration and the
// pipeline are read-only; the two counters are separately locked and never held together.
struct AppState {
  AppState() = default;
  AppState(AppState&&) = default;
  AppState& operator=(AppState&&) = default;

  // The state the router hands its handlers: it shares every member with this one except the
  // pipeline, which it builds anew from its own copy of the configuration. Fails as building a
  // pipeline fails.
  Result<AppState> copy_for_router() const;

  Config config;
  // Null only in a state built by hand (tests of handlers that do not use it).
  std::shared_ptr<const Pipeline> pipeline;
  // Every outgoing call of the server's roads, to the remote upstream and to the local model
  // alike. Built by `Server::create`; a test that builds a state itself sets it from
  // `make_http_client`.
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<Locked<std::uint64_t>> requests_processed = std::make_shared<Locked<std::uint64_t>>();
  std::shared_ptr<Locked<Stats>> stats = std::make_shared<Locked<Stats>>();

 private:
  // Shares every member; only `copy_for_router` uses it, so that a copy never shares the pipeline
  // by accident.
  AppState(const AppState&) = default;
};

// The shared client's settings: the whole-request time-out `server.upstream-timeout-secs`,
// connect 10 s, idle pooled connections closed after 30 s, keep-alive probes after 15 s.
net::ClientOptions http_client_options(const Config& config);
// Fails with a Config validation error holding the client's own error text.
Result<std::shared_ptr<net::HttpClient>> make_http_client(const Config& config);

// The `/stats` answer, compact with keys in byte order.
std::string stats_json(const AppState& state);

// The routes of the proxy, every one for any method, over one shared state.
std::vector<net::Route> make_routes(std::shared_ptr<const AppState> state);
net::ServerOptions server_options();

// The HTTP form of an error, as every handler answers it.
net::Response error_response(const Error& error);

// ---------------------------------------------------------------------------------------------
// Token usage reported by a model service.

// "usage" -> "prompt_tokens" and "completion_tokens" of a JSON document; each figure is set only
// when it is a non-negative integer that fits 64 bits.
struct UsageFigures {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The figures of one JSON document; none when the text is not one JSON document. Repeated
// members: the last counts.
std::optional<UsageFigures> read_usage(std::string_view json);
// A whole answer's usage: 0 for each figure that is missing or not a non-negative integer, and
// for both when the body is not JSON.
TokenUsage upstream_usage(std::string_view body);
// The usage of one event-stream line: only a "data: " line whose document (not "[DONE]") has both
// figures, not both 0.
std::optional<TokenUsage> sse_event_usage(std::string_view line);

// The usage events of an event stream fed in pieces as they arrive. Pure and split-proof: any
// split of the same bytes reports the same events (for lines within the carry-over limit of
// `net::SseLineSplitter`).
class SseUsageScanner {
 public:
  // Calls `on_usage(TokenUsage)` for each usage event a line of `piece` completes.
  template <class OnUsage>
  void feed(std::string_view piece, OnUsage&& on_usage) {
    lines_.feed(piece, [&](std::string_view line) {
      if (auto usage = sse_event_usage(line)) on_usage(*usage);
    });
  }

 private:
  net::SseLineSplitter lines_;
};

// ---------------------------------------------------------------------------------------------
// The roads of a chat-completion request.

// The name under which a request's model is logged and counted: the name itself.
std::string modified_model_name(std::string_view model);

// Three quarters of `llm.max-context`, in tokens.
std::size_t local_token_budget(const LlmConfig& llm);

// Whether the keyword classification sends a request to the local model: its intent is listed in
// `routing.fast-local-intents` (ASCII case ignored) and its confidence reaches the threshold (a
// confidence or threshold that is not a number never does).
bool is_fast_local(const RoutingConfig& routing, const IntentClassification& classification);

// The conversation cut to fit the local model: every system message first and whole, then the
// newest other messages whose lengths plus 200 each fit twice the token budget (less the system
// messages' lengths), starting at the first user message among them.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::size_t token_budget);

// A whole request answered by `llm.endpoint`: posted as given and without the client's
// credentials; status and body relayed byte for byte as "application/json"; usage recorded.
boost::asio::awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state,
                                                                    ChatCompletionRequest request);

// A streamed request: keyword fast route to the local model, otherwise the remote upstream (the
// authorization goes there only); a local context overflow is sent once more to the remote; the
// answer is relayed through an `SseTapStream`.
boost::asio::awaitable<Result<net::Response>> stream_chat_completions(const AppState& state,
                                                                      ChatCompletionRequest request,
                                                                      std::optional<std::string> authorization);

// A whole request with the bypass header: posted to the remote upstream as parsed, with the
// client's credentials and nothing else of its headers; status and body relayed byte for byte as
// "application/json". Every answer received, whatever its status, counts as a bypass with the
// usage it reports (0 for what it does not) added to the remote totals and the model's entry.
boost::asio::awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, ChatCompletionRequest request,
                                                                   std::optional<std::string> authorization);

// A whole request that no earlier road took: run through the pipeline, then answered as its
// route says (see `answer_from_pipeline`).
boost::asio::awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state,
                                                                          ChatCompletionRequest request,
                                                                          std::optional<std::string> authorization);

// The second half of `non_stream_chat_completions`, given the pipeline's outcome for `request`:
// "cached" gets the fixed not-implemented object, "local_only" the local placeholder answer, the
// other routes go to the remote upstream with the processed messages (and the upstream's
// x-request-id comes back as "x-quorvant-request-id"); a failed pipeline sends the request as
// received to the remote upstream, without that header.
boost::asio::awaitable<Result<net::Response>> answer_from_pipeline(const AppState& state, ChatCompletionRequest request,
                                                                   std::optional<std::string> authorization,
                                                                   Result<PipelineResult> outcome);

// The body of the "cached" route's answer (status 200 all the same).
inline constexpr std::string_view kCacheNotImplemented =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// The prompt tokens of a conversation answered locally: each message's text bytes divided by 4,
// the remainder dropped per message.
std::uint64_t estimate_prompt_tokens(std::span<const ChatMessage> messages);

// The placeholder answer of a request handled locally, compact with keys in byte order.
std::string local_placeholder_answer(std::string_view model, std::uint64_t prompt_tokens, std::int64_t created);

// ---------------------------------------------------------------------------------------------
// The chat-completions entry.

// The value of the first "authorization" header, when it holds only visible ASCII and tabs.
std::optional<std::string> authorization_text(std::optional<std::string_view> header);
// Whether the first "x-quorvant-bypass" header says "true", in any ASCII letter case.
bool bypass_flag(std::optional<std::string_view> header);

// The roads of a chat-completion request, in the order in which they are tried.
enum class ChatRoad : std::uint8_t {
  Streaming,            // every streamed request, bypass or not
  UpstreamPassthrough,  // whole, with the bypass header
  FastLocal,            // whole, keyword intent for fast local handling, something fits
  LocalModel,           // whole, naming the local model
  Pipeline,             // whole, anything else
};
std::string_view as_str(ChatRoad road);

struct RoadDecision {
  ChatRoad road = ChatRoad::Pipeline;
  // The keyword classification: made for every whole request without the bypass flag, and for
  // no other.
  std::optional<IntentClassification> classification;
  // Whether the keyword classification asked for the fast local route (whether or not anything
  // fit the local budget).
  bool fast_local = false;
  // The conversation cut to fit the local model; only on the FastLocal road.
  std::vector<ChatMessage> local_messages;
};

// Where a parsed request goes: a pure function of the configuration, the request and the bypass
// flag. The first road that applies wins.
RoadDecision decide_road(const Config& config, const ChatCompletionRequest& request, bool bypass);

// The handler of `/v1/chat/completions`.
boost::asio::awaitable<net::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                               net::Request request);

// The body of every streamed answer: the upstream's pieces handed on unchanged as they arrive,
// the usage events counted on the side, one line logged at the end or at a break.
class SseTapStream final : public net::BodyStream {
 public:
  // `client` keeps the client the response came from alive while the body is read.
  SseTapStream(std::unique_ptr<net::ClientResponse> inner, std::shared_ptr<Locked<Stats>> stats, std::string model,
               bool is_local, std::shared_ptr<net::HttpClient> client = nullptr);

  boost::asio::awaitable<net::StreamItem> next() override;
  // Closes the upstream connection (never pooled); nothing more is logged or counted.
  void client_gone() override;

 private:
  std::unique_ptr<net::ClientResponse> inner_;
  std::shared_ptr<net::HttpClient> client_;
  SseUsageScanner scanner_;
  std::string model_;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::uint64_t bytes_relayed_ = 0;
  bool is_local_;
  bool gone_ = false;
};

// "host:443" from `server.upstream-url`: leading "https://" and then "http://" prefixes removed,
// the rest cut at its first "/". A port in the URL stays in the host part.
std::string probe_target(std::string_view upstream_url);

// Starts a detached task on `executor` that tries one TCP connection to `target` within 5 s and
// logs whether the host was reachable; returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string_view target);

// Seconds since `start` in single precision, for the "elapsed=" of log lines.
float elapsed_secs(std::chrono::steady_clock::time_point start);

class Server {
 public:
  // Parses `server.bind` (a numeric address and a port) and builds the state.
  static Result<Server> create(Config config);

  const AppState& state() const { return state_; }
  const net::SocketAddress& addr() const { return addr_; }

  // Binds and serves; returns only with the error that ended serving.
  boost::asio::awaitable<Error> run() const;

 private:
  Server(AppState state, net::SocketAddress addr) : state_(std::move(state)), addr_(addr) {}

  AppState state_;
  net::SocketAddress addr_;
};

}  // namespace quorvant
