#pragma once

// The roads of a chat-completion request, and the small pieces they share.

#include "server/state.hpp"
#include "server/usage.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// The name under which a request's model is logged and counted: the name itself.
std::string modified_model_name(std::string_view model);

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

// `server.upstream-url` followed by "/chat/completions", with no slash added or removed: a
// configured URL ending in a slash gives two.
std::string remote_url(const Config& config);

// The client's credentials as the one header forwarded to the remote upstream.
std::vector<net::Header> authorization_headers(const std::optional<std::string>& authorization);

// `text` with every occurrence of the client's authorization value, and of the credential after its
// scheme word ("Bearer sk-..." and "sk-..."), replaced by "[redacted]": for logging what a remote
// sent back, since providers repeat a refused key in their error bodies.
std::string without_credentials(std::string text, const std::optional<std::string>& authorization);

// Letters A to Z and a to z compared without regard to case; every other byte as it is.
bool ascii_iequal(std::string_view a, std::string_view b);

// The byte lengths of the messages' texts summed, for log lines about failed calls.
std::size_t approximate_body_bytes(const ChatCompletionRequest& request);

// Seconds since `start` in single precision, for the "elapsed=" of log lines.
float elapsed_secs(std::chrono::steady_clock::time_point start);

// An error answer's body, read whole; a body that cannot be read counts as empty.
boost::asio::awaitable<std::string> body_or_empty(net::ClientResponse& response);

// "host:443" from `server.upstream-url`: leading "https://" and then "http://" prefixes removed,
// the rest cut at its first "/". A port in the URL stays in the host part.
std::string probe_target(std::string_view upstream_url);

// Starts a detached task on `executor` that tries one TCP connection to `target` within 5 s and
// logs whether the host was reachable; returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string_view target);

}  // namespace quorvant
