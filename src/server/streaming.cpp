#include <boost/asio/this_coro.hpp>

#include <utility>

#include "intent.hpp"
#include "platform/logging.hpp"
#include "server.hpp"
#include "server/roads.hpp"

namespace quorvant {

namespace {

using boost::asio::awaitable;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The answer relayed as it arrives, with the usage tap as its body.
net::Response relay(const AppState& state, std::unique_ptr<net::ClientResponse> upstream, std::string model,
                    bool is_local) {
  net::Response answer;
  answer.status = upstream->status();
  answer.headers = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  answer.stream =
      std::make_unique<SseTapStream>(std::move(upstream), state.stats, std::move(model), is_local, state.http_client);
  return answer;
}

std::string as_text(std::string_view body) {
  auto text = net::decode_text(body, "");
  return text ? std::move(text).value() : std::string();
}

// The request as the client sent it, once more, to the remote upstream.
awaitable<Result<net::Response>> fall_back_to_remote(const AppState& state, ChatCompletionRequest fallback,
                                                     const std::optional<std::string>& authorization) {
  const std::string url = remote_url(state.config);
  logging::server().error("Fallback request: url={} model={} has_auth={}", url, fallback.model,
                          authorization.has_value());
  std::string body = write_json(fallback);
  std::vector<net::Header> headers = authorization_headers(authorization);
  auto sent = co_await state.http_client->post_json(url, std::move(body), std::move(headers));
  if (!sent) co_return Error::upstream(fmt::format("Fallback to remote failed: {}", sent.error().to_string()));

  std::unique_ptr<net::ClientResponse> response = std::move(sent).value();
  const unsigned status = response->status();
  if (is_success(status)) {
    logging::server().error("Fallback to remote succeeded: status={}", net::status_with_reason(status));
    co_return relay(state, std::move(response), std::move(fallback.model), false);
  }
  std::string error_body = co_await body_or_empty(*response);
  logging::server().error("Fallback to remote failed: status={} body={}", net::status_with_reason(status),
                          logging::capped(without_credentials(as_text(error_body), authorization)));
  co_return net::Response::json(status, std::move(error_body));
}

}  // namespace

awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, ChatCompletionRequest request,
                                                         std::optional<std::string> authorization) {
  const Config& config = state.config;
  const std::string client_model = modified_model_name(request.model);
  ChatCompletionRequest working = std::move(request);
  // The client's messages as received, kept aside only when the fast route cuts them; otherwise
  // the working request still holds them for a fallback.
  std::optional<std::vector<ChatMessage>> saved_messages;

  // Keyword fast route: listed intents go to the local model with the conversation cut to fit.
  const IntentClassification classification = FastClassifier::classify_fast(working.messages);
  if (working.model != config.llm.model && is_fast_local(config.routing, classification)) {
    std::vector<ChatMessage> kept = truncate_for_local(working.messages, local_token_budget(config.llm));
    if (!kept.empty()) {
      logging::server().info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", classification.intent,
                             classification.confidence, kept.size(), working.messages.size());
      saved_messages = std::exchange(working.messages, std::move(kept));
      working.model = config.llm.model;
    } else {
      logging::server().info(
          "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
          classification.intent, classification.confidence, working.messages.size());
    }
  }
  const bool is_local = working.model == config.llm.model;

  // Counted before sending, once, whatever happens next.
  state.stats->write([&](Stats& stats) {
    if (is_local) {
      stats.record_llm_stream(config.llm.model);
    } else {
      stats.record_stream(client_model);
    }
  });
  const auto start = std::chrono::steady_clock::now();

  const std::string url = is_local ? config.llm.endpoint : remote_url(config);
  if (!working.stream_options) working.stream_options = StreamOptions{.include_usage = true};
  std::string body = write_json(working);
  // The client's credentials are for the remote upstream only.
  std::vector<net::Header> headers = is_local ? std::vector<net::Header>() : authorization_headers(authorization);
  auto sent = co_await state.http_client->post_json(url, std::move(body), std::move(headers));
  if (!sent) {
    const net::HttpError& error = sent.error();
    if (is_local) {
      logging::server().error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                              client_model, elapsed_secs(start), error.connect, error.timeout, error_chain(error));
    } else {
      logging::server().error(
          "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} "
          "| debug: {}",
          client_model, elapsed_secs(start), approximate_body_bytes(working), error.connect, error.timeout,
          error.kind == net::HttpError::Kind::Body, error.kind == net::HttpError::Kind::Decode, error_chain(error),
          error.debug());
      const auto executor = co_await boost::asio::this_coro::executor;
      probe_upstream(executor, probe_target(config.server.upstream_url));
    }
    co_return Error::upstream(fmt::format("Failed to call upstream: {}", error.to_string()));
  }

  std::unique_ptr<net::ClientResponse> response = std::move(sent).value();
  const unsigned status = response->status();
  if (is_local && status == 400) {
    std::string error_body = co_await body_or_empty(*response);
    const std::string text = as_text(error_body);
    logging::server().error("Local LLM 400 (model={}): {}", client_model, logging::capped(text));
    if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
      co_return net::Response::json(400, std::move(error_body));
    }
    logging::server().error("Context overflow — falling back to remote for model={}", client_model);
    working.model = client_model;
    if (saved_messages) working.messages = std::move(*saved_messages);
    co_return co_await fall_back_to_remote(state, std::move(working), authorization);
  }
  if (!is_success(status)) {
    logging::server().error("Stream upstream returned non-2xx: {} (model={} local={})", net::status_with_reason(status),
                            client_model, is_local);
  }
  co_return relay(state, std::move(response), is_local ? config.llm.model : client_model, is_local);
}

}  // namespace quorvant
