// The local passthrough: a whole request answered by the local model, relayed byte for byte.

#include "platform/logging.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"

namespace quorvant {

namespace {

void log_local_answer_failure(const FailedCall& failed) {
  logging::server().error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", failed.sent_model,
                          elapsed_secs(failed.start), failed.error.connect, failed.error.timeout,
                          error_chain(failed.error));
}

}  // namespace

constexpr RoadCall kLocalAnswerCall{
    .local = true, .failure = "Failed to call local LLM", .log_failure = log_local_answer_failure};

namespace {

// The local model could not be reached: the request as the client sent it goes to the remote.
boost::asio::awaitable<Result<net::Response>> remote_instead(const AppState& state, RequestContext& context,
                                                             ChatCompletionRequest& request, RemoteInstead& instead) {
  log_local_unreachable(context.client_model);
  context.route = RouteTaken::LocalUnreachableRemote;
  context.reason = history::Reason::LocalUnreachable;
  context.served.destination = history::Destination::Remote;
  request.model = context.client_model;
  request.messages = std::move(instead.messages);
  co_return co_await remote_as_received(state, context, request);
}

// The local model's answer relayed, logged and counted under the model it was sent with (`llm.model`
// on the fast route).
boost::asio::awaitable<Result<net::Response>> relay_local_answer(const AppState& state, RequestContext& context,
                                                                 net::ClientResponse& response, std::string_view sent_model,
                                                                 std::chrono::steady_clock::time_point start) {
  const std::string model = modified_model_name(sent_model);
  const unsigned status = response.status();
  auto body = co_await read_answer(kLocalAnswerCall, response);
  if (!body) co_return std::move(body).error();

  if (const auto figures = read_usage(body.value())) {
    const TokenUsage usage{figures->prompt_tokens.value_or(0), figures->completion_tokens.value_or(0)};
    account(*state.stats, {TallyKind::Local, model, usage}, &context.served);
  }
  logging::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return net::Response::json(status, std::move(body).value());
}

// The call and what follows it, in a frame apart from the one that owns the request: each is then
// small enough for Asio to recycle.
boost::asio::awaitable<Result<net::Response>> call_local_model(const AppState& state, RequestContext& context,
                                                               ChatCompletionRequest& request, RemoteInstead* instead) {
  const auto start = std::chrono::steady_clock::now();
  SentCall sent = co_await send_to_model(state, kLocalAnswerCall, context, request);
  if (instead && sent.unreachable) co_return co_await remote_instead(state, context, request, *instead);
  if (!sent.response) co_return std::move(sent.response).error();
  co_return co_await relay_local_answer(state, context, *sent.response.value(), request.model, start);
}

}  // namespace

boost::asio::awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, RequestContext& context,
                                                                    ChatCompletionRequest request,
                                                                    std::optional<RemoteInstead> instead) {
  co_return co_await call_local_model(state, context, request, instead ? &*instead : nullptr);
}

}  // namespace quorvant
