// The local passthrough: a whole request answered by the local model, relayed byte for byte.

#include "platform/logging.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"

namespace quorvant {

boost::asio::awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state,
                                                                    ChatCompletionRequest request) {
  const std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();
  // The local endpoint is posted to without any header of the client's.
  const RequestContext context = context_of(request, std::nullopt, false);
  auto sent = co_await send_upstream(state, UpstreamCall::Local, context, request);
  if (!sent) co_return std::move(sent).error();
  net::ClientResponse& response = *sent.value();
  const unsigned status = response.status();
  auto body = co_await read_answer(UpstreamCall::Local, response);
  if (!body) co_return std::move(body).error();

  if (const auto figures = read_usage(body.value())) {
    const TokenUsage usage{figures->prompt_tokens.value_or(0), figures->completion_tokens.value_or(0)};
    account(*state.stats, {TallyKind::Local, model, usage});
  }
  logging::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return net::Response::json(status, std::move(body).value());
}

}  // namespace quorvant
