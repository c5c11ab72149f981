// The streaming road: the planned request sent to the local model or the remote upstream, a local
// context overflow sent once more to the remote, and the answer relayed through the usage tap.

#include "model_call.hpp"
#include "platform/logging.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

#include <utility>

namespace quorvant {

namespace {

using boost::asio::awaitable;

void log_local_stream_failure(const FailedCall& failed) {
  logging::server().error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                          failed.client_model, elapsed_secs(failed.start), failed.error.connect, failed.error.timeout,
                          error_chain(failed.error));
}

void log_stream_connect_failure(const FailedCall& failed) {
  const net::HttpError& error = failed.error;
  logging::server().error(
      "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} "
      "| debug: {}",
      failed.client_model, elapsed_secs(failed.start), failed.body_bytes, error.connect, error.timeout,
      error.kind == net::HttpError::Kind::Body, error.kind == net::HttpError::Kind::Decode, error_chain(error),
      error.debug());
}

// A remote that cannot be reached for a stream is probed, for the log to tell whether its host is
// reachable at all.
constexpr RoadCall kRemoteStreamCall{
    .failure = "Failed to call upstream", .log_failure = log_stream_connect_failure, .probe = true};
// A failed fallback is not logged again: its "Fallback request" line has said where it went.
constexpr RoadCall kFallbackCall{.failure = "Fallback to remote failed"};

// The answer relayed as it arrives, with the usage tap as its body.
net::Response relay(const AppState& state, RequestContext& context, std::unique_ptr<net::ClientResponse> upstream,
                    std::string model, bool is_local) {
  net::Response answer;
  answer.status = upstream->status();
  answer.headers = event_stream_headers();
  answer.stream = tap_stream(state, context, std::move(upstream), std::move(model), is_local);
  return answer;
}

// A streamed request counted where it is sent: the local model's under `llm.model`, the remote's
// under the client's model.
void count_stream(const AppState& state, RequestContext& context, bool is_local) {
  if (is_local) {
    account(*state.stats, {TallyKind::LocalStream, state.config.llm.model}, &context.served);
  } else {
    account(*state.stats, {TallyKind::RemoteStream, context.client_model}, &context.served);
  }
}

// The request as the client sent it, once more, to the remote upstream.
awaitable<Result<net::Response>> fall_back_to_remote(const AppState& state, RequestContext& context,
                                                     ChatCompletionRequest fallback) {
  logging::server().error("Fallback request: url={} model={} has_auth={}", remote_url(state.config), fallback.model,
                          context.authorization.has_value());
  auto sent = co_await send_upstream(state, kFallbackCall, context, fallback);
  if (!sent) co_return std::move(sent).error();

  std::unique_ptr<net::ClientResponse> response = std::move(sent).value();
  const unsigned status = response->status();
  if (is_success(status)) {
    logging::server().error("Fallback to remote succeeded: status={}", net::status_with_reason(status));
    co_return relay(state, context, std::move(response), std::move(fallback.model), false);
  }
  std::string error_body = co_await body_or_empty(*response);
  logging::server().error("Fallback to remote failed: status={} body={}", net::status_with_reason(status),
                          logging::capped(without_credentials(as_text(error_body), context.authorization)));
  co_return net::Response::json(status, std::move(error_body));
}

// What of a streamed request's plan its sending still needs once the fast route has been applied.
struct StreamSending {
  bool local = false;
  bool remote_when_unreachable = false;
  bool fallback_on_overflow = false;
  // The client's messages as received, kept aside only when the fast route cut them; otherwise
  // the request still holds them for a fallback.
  std::optional<std::vector<ChatMessage>> saved_messages;
};

// The request as the client sent it, for the remote upstream.
void restore_for_remote(RequestContext& context, ChatCompletionRequest& request, StreamSending& sending) {
  request.model = context.client_model;
  if (sending.saved_messages) request.messages = std::move(*sending.saved_messages);
}

// The local model could not be reached: the request goes to the remote instead, planned once more
// as the streaming road plans a request for the remote, and counted then.
awaitable<Result<net::Response>> stream_to_remote_instead(const AppState& state, RequestContext& context,
                                                          ChatCompletionRequest& request, StreamSending& sending) {
  log_local_unreachable(context.client_model);
  context.route = RouteTaken::StreamLocalUnreachableRemote;
  context.reason = history::Reason::LocalUnreachable;
  restore_for_remote(context, request, sending);
  ChatPlan remote;
  remote.road = ChatRoad::Streaming;
  co_return co_await stream_chat_completions(state, context, std::move(remote), std::move(request));
}

// The local model's 400 relayed; or, for a context overflow that the plan lets fall back, the
// request once more to the remote.
awaitable<Result<net::Response>> local_refusal(const AppState& state, RequestContext& context,
                                               net::ClientResponse& response, ChatCompletionRequest& request,
                                               StreamSending& sending) {
  LocalRefusal refusal = co_await read_local_refusal(response, context.client_model);
  if (!(sending.fallback_on_overflow && refusal.context_overflow)) {
    co_return net::Response::json(400, std::move(refusal.body));
  }
  logging::server().error("Context overflow — falling back to remote for model={}", context.client_model);
  context.route = RouteTaken::StreamLocalThenRemote;
  context.reason = history::Reason::LocalOverflow;
  context.served.destination = history::Destination::Remote;
  restore_for_remote(context, request, sending);
  co_return co_await fall_back_to_remote(state, context, std::move(request));
}

// The call and its answer, in a frame apart from the one that owns the request: each is then small
// enough for Asio to recycle. What happens only now and then (an unreachable local model, a local
// refusal) has coroutines of its own.
awaitable<Result<net::Response>> send_stream(const AppState& state, RequestContext& context,
                                             ChatCompletionRequest& request, StreamSending& sending) {
  const RoadCall& call = sending.local ? kLocalStreamCall : kRemoteStreamCall;
  SentCall sent = co_await send_to_model(state, call, context, request);
  if (sending.remote_when_unreachable && sent.unreachable) {
    co_return co_await stream_to_remote_instead(state, context, request, sending);
  }
  if (sending.remote_when_unreachable) count_stream(state, context, sending.local);
  if (!sent.response) co_return std::move(sent.response).error();

  std::unique_ptr<net::ClientResponse> response = std::move(sent.response).value();
  const unsigned status = response->status();
  if (sending.local && status == 400) co_return co_await local_refusal(state, context, *response, request, sending);
  if (!is_success(status)) {
    logging::server().error("Stream upstream returned non-2xx: {} (model={} local={})", net::status_with_reason(status),
                            context.client_model, sending.local);
  }
  std::string model = sending.local ? state.config.llm.model : context.client_model;
  co_return relay(state, context, std::move(response), std::move(model), sending.local);
}

// The frame that owns the request and what its sending needs while `send_stream` runs.
awaitable<Result<net::Response>> send_planned_stream(const AppState& state, RequestContext& context,
                                                     ChatCompletionRequest request, StreamSending sending) {
  co_return co_await send_stream(state, context, request, sending);
}

}  // namespace

constexpr RoadCall kLocalStreamCall{
    .local = true, .failure = "Failed to call upstream", .log_failure = log_local_stream_failure};

std::vector<net::Header> event_stream_headers() {
  return {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
}

std::unique_ptr<SseTapStream> tap_stream(const AppState& state, RequestContext& context,
                                         std::unique_ptr<net::ClientResponse> upstream, std::string model,
                                         bool is_local, UsageDialect dialect) {
  auto tap = std::make_unique<SseTapStream>(std::move(upstream), state.stats, std::move(model), is_local,
                                            state.client_for(is_local), dialect);
  tap->watch(state.metrics, context.started_at);
  context.stream_tap = tap.get();
  return tap;
}

// Not a coroutine itself: the plan is applied at once, and only what its sending needs goes into
// the frames of the call.
awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, RequestContext& context, ChatPlan plan,
                                                         ChatCompletionRequest request) {
  StreamSending sending{.local = plan.local,
                        .remote_when_unreachable = plan.remote_when_unreachable,
                        .fallback_on_overflow = plan.fallback_on_overflow,
                        .saved_messages = apply_fast_route(state.config, plan, request)};
  // Counted before sending, once, whatever happens next; except a request that goes to the remote
  // when the local model cannot be reached, counted once it is known where it went.
  if (!sending.remote_when_unreachable) count_stream(state, context, sending.local);
  if (!request.stream_options) request.stream_options = StreamOptions{.include_usage = true};
  return send_planned_stream(state, context, std::move(request), std::move(sending));
}

}  // namespace quorvant
