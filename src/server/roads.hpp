#pragma once

// The roads of a chat-completion request. Each runs its part of the plan through the executor
// (server/upstream.hpp) and counts through `account` (server/state.hpp).

#include "server/plan.hpp"
#include "server/state.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// What a whole request sent to the local model by the fast route or as a background model becomes
// with `routing.local-unreachable` "remote" when that model cannot be reached: the request as the
// client sent it, for the remote upstream.
struct RemoteInstead {
  std::vector<ChatMessage> messages;  // the client's messages, before the fast route cut them
};

// The calls to the local model that the chat roads and the Messages front share: for a whole
// answer, whose failure is logged under the model it was sent with ("Local LLM failed"), and for a
// stream, logged under the client's model ("Local LLM stream failed").
extern const RoadCall kLocalAnswerCall;
extern const RoadCall kLocalStreamCall;

// A parsed request with its record, planned (`plan_request`) and sent down the road of its plan:
// the record's road, route and classification set from the plan, the fast route's line logged.
// What the entry does once it has counted the request and logged its line. The plan is made at
// once; what is returned is the road's own coroutine, which runs when it is awaited.
boost::asio::awaitable<Result<net::Response>> plan_and_answer(const AppState& state, RequestContext& context,
                                                              ChatCompletionRequest request);

// A whole request answered by `llm.endpoint`: posted as given and without the client's
// credentials; status and body relayed byte for byte as "application/json"; usage recorded. With
// `instead`, a local model that cannot be reached (`SentCall::unreachable`) hands the request on to
// `remote_as_received`, with a warning line, and the record notes `LocalUnreachableRemote`.
boost::asio::awaitable<Result<net::Response>> local_llm_passthrough(
    const AppState& state, RequestContext& context, ChatCompletionRequest request,
    std::optional<RemoteInstead> instead = std::nullopt);

// A whole request posted to the remote upstream as it is, with the client's credentials; status and
// body relayed as "application/json", and an answer that is JSON counted as a remote request. The
// pipeline's fallback, and the fast route's when the local model cannot be reached.
boost::asio::awaitable<Result<net::Response>> remote_as_received(const AppState& state, RequestContext& context,
                                                                 const ChatCompletionRequest& request);

// The three headers of every streamed answer: "text/event-stream", and no buffering on the way.
std::vector<net::Header> event_stream_headers();

// The usage tap over an upstream's streamed answer, its open time watched by the metrics from the
// request's arrival; noted in the record as the body that records its history row.
std::unique_ptr<SseTapStream> tap_stream(const AppState& state, RequestContext& context,
                                         std::unique_ptr<net::ClientResponse> upstream, std::string model,
                                         bool is_local, UsageDialect dialect = UsageDialect::Chat);

// A streamed request as its plan says: to the local model (the fast route's messages under
// `llm.model`, or the request naming it) or to the remote upstream (the authorization goes there
// only); a local context overflow is sent once more to the remote as the client sent it, and so is
// a request that the plan lets go remote when the local model cannot be reached; the answer is
// relayed through an `SseTapStream`. A fallback to the remote is noted in the record's route.
boost::asio::awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, RequestContext& context,
                                                                      ChatPlan plan, ChatCompletionRequest request);

// A whole request with the bypass header: posted to the remote upstream as parsed, with the
// client's credentials and nothing else of its headers; status and body relayed byte for byte as
// "application/json". Every answer received, whatever its status, counts as a bypass with the
// usage it reports (0 for what it does not) added to the remote totals and the model's entry.
boost::asio::awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, RequestContext& context,
                                                                   ChatCompletionRequest request);

// A whole request that no earlier road took: run through the pipeline, its route and
// classification noted in the record, then answered as its route says (`answer_from_pipeline`).
boost::asio::awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state,
                                                                          RequestContext& context,
                                                                          ChatCompletionRequest request);

// With history on, the request's row as its record tells, with the road and route names of its
// front and the status its client got: recorded now for a whole answer, or handed to the tap of a
// streamed one, which records it when the stream ends. Nothing for a record without a front.
void record_history(const AppState& state, const RequestContext& context, std::string_view road,
                    std::string_view route, const net::Response& response);

// What the pipeline is given of a whole request: its messages and tools, no images.
ProcessRequest pipeline_input(const ChatCompletionRequest& request);

// The pipeline run on a whole request (its classifier call timed for the metrics).
boost::asio::awaitable<Result<PipelineResult>> run_pipeline(const AppState& state, const ChatCompletionRequest& request);

// The second half of `non_stream_chat_completions`, given the pipeline's outcome for `request`:
// "cached" gets the fixed not-implemented object, "local_only" the local model's answer to what of
// the conversation fits its budget (the remote's when the user's turn does not fit), the
// other routes go to the remote upstream with the processed messages (and the upstream's
// x-request-id comes back as "x-quorvant-request-id"); a failed pipeline sends the request as
// received to the remote upstream, without that header.
boost::asio::awaitable<Result<net::Response>> answer_from_pipeline(const AppState& state, RequestContext& context,
                                                                   ChatCompletionRequest request,
                                                                   Result<PipelineResult> outcome);

// The body of the "cached" route's answer (status 200 all the same).
inline constexpr std::string_view kCacheNotImplemented =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

}  // namespace quorvant
