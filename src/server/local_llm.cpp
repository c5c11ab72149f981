#include <algorithm>
#include <limits>

#include "platform/logging.hpp"
#include "server.hpp"
#include "server/roads.hpp"

namespace quorvant {

std::string modified_model_name(std::string_view model) { return std::string(model); }

boost::asio::awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state,
                                                                    ChatCompletionRequest request) {
  const std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();
  // The local endpoint is posted to without any header of the client's.
  auto sent = co_await state.http_client->post_json(state.config.llm.endpoint, write_json(request));
  if (!sent) {
    const net::HttpError& error = sent.error();
    logging::server().error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                            elapsed_secs(start), error.connect, error.timeout, error_chain(error));
    co_return Error::upstream(fmt::format("Failed to call local LLM: {}", error.to_string()));
  }
  net::ClientResponse& response = *sent.value();
  const unsigned status = response.status();
  auto body = co_await response.read_body();
  if (!body) co_return Error::upstream(fmt::format("Failed to read local LLM response: {}", body.error().to_string()));

  if (const auto figures = read_usage(body.value())) {
    state.stats->write([&](Stats& stats) {
      stats.record_llm(model, figures->prompt_tokens.value_or(0), figures->completion_tokens.value_or(0));
    });
  }
  logging::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return net::Response::json(status, std::move(body).value());
}

}  // namespace quorvant
