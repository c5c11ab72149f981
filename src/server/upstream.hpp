#pragma once

// The executor of a plan: every call a road makes to a model service goes through `send_upstream`
// (destination, credentials, body, the shared client's time-outs, and a failure worded, logged and
// followed up as the road's `RoadCall` says), and every answer read whole through `read_answer`.

#include "server/plan.hpp"
#include "server/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// A call that failed before its answer's head, as its road's error line tells it.
struct FailedCall {
  std::string_view client_model;  // the record's
  std::string_view sent_model;    // the model the request went with (`llm.model` on the fast route)
  // Of a chat request its messages' texts (`approximate_body_bytes`); of a client's body its length.
  std::size_t body_bytes = 0;
  const net::HttpError& error;
  std::chrono::steady_clock::time_point start;
};

// What differs between the calls that the roads make, handed to the executor by each road as a
// constant of its own: where the call goes, the words its error begins with, the error line of a
// failure before the answer's head (none for a road whose client's error tells enough), and
// whether that failure starts the reachability probe of the remote's host.
struct RoadCall {
  // `llm.endpoint` without the client's credentials, or the remote upstream with them.
  bool local = false;
  std::string_view failure;
  void (*log_failure)(const FailedCall&) = nullptr;
  bool probe = false;
};

// Posts `outgoing` as JSON with the shared client, as `call` says. A failure before the answer's
// head is logged and followed up as the call asks and becomes an `Upstream` error. `context` gives
// the credentials and the client's model name.
boost::asio::awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_upstream(const AppState& state,
                                                                                    const RoadCall& call,
                                                                                    const RequestContext& context,
                                                                                    const ChatCompletionRequest& outgoing);
// The same with the body as the client wrote it (`received`, not copied), which `outgoing` was
// read from.
boost::asio::awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_upstream(
    const AppState& state, const RoadCall& call, const RequestContext& context, const ChatCompletionRequest& outgoing,
    std::shared_ptr<const PaddedBytes> received);

// A call's outcome up to its answer's head, and whether a failure left the service unreached.
struct SentCall {
  Result<std::unique_ptr<net::ClientResponse>> response;
  // The connection could not be made (refused, no route, a failed handshake) or no answer head
  // came within the time-out: the service never took the request. What `routing.local-unreachable`
  // looks at; a failure after that (a connection reset while sending, a malformed head) is not it.
  bool unreachable = false;
};
// `send_upstream`, telling an unreached service apart.
boost::asio::awaitable<SentCall> send_to_model(const AppState& state, const RoadCall& call,
                                               const RequestContext& context, const ChatCompletionRequest& outgoing);

// The warning line of a request that goes to the remote upstream because the local model could not
// be reached (`routing.local-unreachable` "remote").
void log_local_unreachable(std::string_view client_model);

// Posts a body the client wrote to `url` (the Anthropic service): the bytes as they are, with the
// given headers (the client's keys among them) and nothing else of a client's; the same client,
// metrics and handling of a failure as every other call.
boost::asio::awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_messages_upstream(
    const AppState& state, const RoadCall& call, const RequestContext& context, std::string url, net::RequestBody body,
    std::vector<net::Header> headers);

// The whole body of an answer to `call`; a failure to read it becomes an `Upstream` error.
boost::asio::awaitable<Result<std::string>> read_answer(const RoadCall& call, net::ClientResponse& response);

// What the local model said when it refused a streamed request with status 400. Whether it refused
// the request for its context is read here, once, from the body.
struct LocalRefusal {
  std::string body;
  bool context_overflow = false;
};
// Whether the text of a local 400 answer tells of a conversation too long for the model's context:
// it holds "exceed" or "context", letter case as written.
bool is_context_overflow(std::string_view text);
boost::asio::awaitable<LocalRefusal> read_local_refusal(net::ClientResponse& response, std::string_view client_model);

// `server.upstream-url` followed by "/chat/completions", with no slash added or removed: a
// configured URL ending in a slash gives two.
std::string remote_url(const Config& config);

// `text` with every occurrence of the client's authorization value, and of the credential after its
// scheme word ("Bearer sk-..." and "sk-..."), replaced by "[redacted]": for logging what a remote
// sent back, since providers repeat a refused key in their error bodies.
std::string without_credentials(std::string text, const std::optional<std::string>& authorization);

// The byte lengths of the messages' texts summed, for log lines about failed calls.
std::size_t approximate_body_bytes(const ChatCompletionRequest& request);

// A body as UTF-8 text with invalid sequences replaced, for log lines.
std::string as_text(std::string_view body);

// Seconds since `start` in single precision, for the "elapsed=" of log lines.
float elapsed_secs(std::chrono::steady_clock::time_point start);

// "host:443" from `server.upstream-url`: leading "https://" and then "http://" prefixes removed,
// the rest cut at its first "/". A port in the URL stays in the host part.
std::string probe_target(std::string_view upstream_url);

// Starts a detached task on `executor` that tries one TCP connection to `target` within 5 s and
// logs whether the host was reachable; returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string_view target);

}  // namespace quorvant
