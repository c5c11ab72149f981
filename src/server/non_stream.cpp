// Whole requests that no earlier road took: the pipeline decides, and the answer is a fixed
// object, the local model's or the remote upstream's.

#include "platform/logging.hpp"
#include "server/metrics.hpp"
#include "server/plan.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"

#include <chrono>
#include <utility>

namespace quorvant {

namespace {

using boost::asio::awaitable;

void log_pipeline_remote_failure(const FailedCall& failed) {
  logging::server().error("Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                          failed.sent_model, elapsed_secs(failed.start), failed.body_bytes, failed.error.connect,
                          failed.error.timeout, error_chain(failed.error));
}

constexpr RoadCall kPipelineRemoteCall{.failure = "Failed to call upstream", .log_failure = log_pipeline_remote_failure};

// Only the routed variant, whose messages the pipeline produced, hands the upstream's request id
// on to the client.
enum class RemoteVariant { Routed, Fallback };

awaitable<Result<net::Response>> call_remote(const AppState& state, RequestContext& context,
                                             const ChatCompletionRequest& outgoing, RemoteVariant variant) {
  auto sent = co_await send_upstream(state, kPipelineRemoteCall, context, outgoing);
  if (!sent) co_return std::move(sent).error();

  net::ClientResponse& response = *sent.value();
  const unsigned status = response.status();
  std::optional<std::string> request_id;
  if (variant == RemoteVariant::Routed) {
    if (auto id = response.header("x-request-id")) request_id = std::string(*id);
  }
  auto answer = co_await read_answer(kPipelineRemoteCall, response);
  if (!answer) co_return std::move(answer).error();

  // Only an answer that is JSON counts, error statuses included.
  if (const auto figures = read_usage(answer.value())) {
    const TokenUsage usage{figures->prompt_tokens.value_or(0), figures->completion_tokens.value_or(0)};
    account(*state.stats, {TallyKind::Remote, context.client_model, usage}, &context.served);
  }
  net::Response relayed = net::Response::json(status, std::move(answer).value());
  if (request_id) relayed.headers.push_back({"x-quorvant-request-id", std::move(*request_id)});
  co_return relayed;
}

// The window of the pipeline's local route: what of the conversation fits the local model's budget,
// or nothing when the user's turn does not fit or (with the assistant classifier) has stalled,
// which the record's reason then says.
std::vector<ChatMessage> local_only_window(const Config& config, const ChatCompletionRequest& request,
                                           RequestContext& context) {
  if (const auto stalled = stalled_tool_call(config.routing, request.messages)) {
    logging::server().warn("Route local_only: {} (tool={}), falling back to remote", kStalledTurn,
                           logging::capped(*stalled));
    context.reason = history::Reason::StalledTurn;
    return {};
  }
  std::vector<ChatMessage> window = trim_for_local(request, config.llm);
  if (window.empty()) {
    logging::server().info("Route local_only: all {} messages exceed local budget, falling back to remote",
                           request.messages.size());
    context.reason = history::Reason::BudgetExceeded;
  }
  return window;
}

// The pipeline's local route: the local model answers, as on the fast route, with what of the
// conversation fits its budget; when the user's turn does not fit, or the local model has stalled
// in it, the remote answers instead, as on the pipeline's other routes.
awaitable<Result<net::Response>> answer_locally(const AppState& state, RequestContext& context,
                                                ChatCompletionRequest request, PipelineResult& result) {
  if (!result.local_commands.empty()) {
    logging::server().info("Pre-executing {} local commands", result.local_commands.size());
  }
  std::vector<ChatMessage> window = local_only_window(state.config, request, context);
  if (window.empty()) {
    request.messages = std::move(result.messages);
    co_return co_await call_remote(state, context, request, RemoteVariant::Routed);
  }
  context.served.destination = history::Destination::Local;
  request.messages = std::move(window);
  request.model = state.config.llm.model;
  co_return co_await local_llm_passthrough(state, context, std::move(request));
}

// The route, reason and classification of the pipeline's outcome, into the record.
void note_pipeline_route(const RoutingConfig& routing, const Result<PipelineResult>& outcome, RequestContext& context) {
  if (!outcome) {
    context.route = RouteTaken::PipelineFallback;
    context.reason = history::Reason::PipelineFallback;
    return;
  }
  context.route = route_taken(outcome.value().route);
  context.reason = pipeline_reason(routing, outcome.value());
  context.classification = outcome.value().classification;
}

}  // namespace

ProcessRequest pipeline_input(const ChatCompletionRequest& request) {
  ProcessRequest input;
  input.messages = request.messages;
  input.tools = request.tools;
  return input;
}

awaitable<Result<PipelineResult>> run_pipeline(const AppState& state, const ChatCompletionRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Result<PipelineResult> outcome = co_await state.pipeline->process(pipeline_input(request));
  if (state.metrics) state.metrics->observe_call(CallDestination::Classifier, std::chrono::steady_clock::now() - start);
  co_return outcome;
}

awaitable<Result<net::Response>> remote_as_received(const AppState& state, RequestContext& context,
                                                    const ChatCompletionRequest& request) {
  co_return co_await call_remote(state, context, request, RemoteVariant::Fallback);
}

awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state, RequestContext& context,
                                                             ChatCompletionRequest request) {
  // The request itself is kept as received: a failed pipeline sends it on unchanged.
  Result<PipelineResult> outcome = co_await run_pipeline(state, request);
  note_pipeline_route(state.config.routing, outcome, context);
  co_return co_await answer_from_pipeline(state, context, std::move(request), std::move(outcome));
}

awaitable<Result<net::Response>> answer_from_pipeline(const AppState& state, RequestContext& context,
                                                      ChatCompletionRequest request, Result<PipelineResult> outcome) {
  if (!outcome) {
    logging::server().error("Pipeline error: {}", outcome.error().to_string());
    co_return co_await remote_as_received(state, context, request);
  }
  PipelineResult& result = outcome.value();
  logging::server().info("Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route,
                         result.handled_locally);
  switch (result.route) {
    case Route::Cached:
      co_return net::Response::json(200, std::string(kCacheNotImplemented));
    case Route::LocalOnly:
      co_return co_await answer_locally(state, context, std::move(request), result);
    case Route::LocalThenRemote:
    case Route::RemoteOnly:
      break;
  }
  // The local model is not tried first on this road; every member but the messages stays as sent.
  request.messages = std::move(result.messages);
  co_return co_await call_remote(state, context, request, RemoteVariant::Routed);
}

}  // namespace quorvant
