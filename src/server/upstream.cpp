// The executor of a plan: the calls to the model services and the reading of their answers.

#include "server/upstream.hpp"

#include "model_call.hpp"
#include "platform/logging.hpp"
#include "server/metrics.hpp"
#include "server/roads.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvant {

namespace {

using boost::asio::awaitable;

bool is_local(UpstreamCall call) { return call == UpstreamCall::Local || call == UpstreamCall::LocalStream; }

bool is_stream(UpstreamCall call) {
  return call == UpstreamCall::LocalStream || call == UpstreamCall::RemoteStream || call == UpstreamCall::Fallback ||
         call == UpstreamCall::Messages;
}

std::string_view send_failure(UpstreamCall call) {
  switch (call) {
    case UpstreamCall::Local:
      return "Failed to call local LLM";
    case UpstreamCall::Fallback:
      return "Fallback to remote failed";
    case UpstreamCall::Messages:
      return "Failed to call the Anthropic upstream";
    default:
      return "Failed to call upstream";
  }
}

// The error line of a call that failed before its answer's head; the bypass and the fallback log
// none.
awaitable<void> log_send_failure(const AppState& state, UpstreamCall call, std::string_view model,
                                 std::size_t body_bytes, const net::HttpError& error,
                                 std::chrono::steady_clock::time_point start) {
  auto& log = logging::server();
  switch (call) {
    case UpstreamCall::Bypass:
    case UpstreamCall::Fallback:
      break;
    case UpstreamCall::Remote:
      log.error("Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", model,
                elapsed_secs(start), body_bytes, error.connect, error.timeout, error_chain(error));
      break;
    case UpstreamCall::Local:
      log.error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model, elapsed_secs(start),
                error.connect, error.timeout, error_chain(error));
      break;
    case UpstreamCall::LocalStream:
      log.error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                elapsed_secs(start), error.connect, error.timeout, error_chain(error));
      break;
    case UpstreamCall::Messages:
      log.error("Messages upstream failed (model={} elapsed={:.1f}s body_bytes={} connect={} timeout={}): {}", model,
                elapsed_secs(start), body_bytes, error.connect, error.timeout, error_chain(error));
      break;
    case UpstreamCall::RemoteStream: {
      log.error(
          "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} "
          "| debug: {}",
          model, elapsed_secs(start), body_bytes, error.connect, error.timeout,
          error.kind == net::HttpError::Kind::Body, error.kind == net::HttpError::Kind::Decode, error_chain(error),
          error.debug());
      const auto executor = co_await boost::asio::this_coro::executor;
      const std::string target = probe_target(state.config.server.upstream_url);
      probe_upstream(executor, target);
      break;
    }
  }
}

void observe_call(Metrics& metrics, UpstreamCall call, std::chrono::steady_clock::time_point start) {
  const auto destination = is_local(call) ? CallDestination::Local : CallDestination::Remote;
  metrics.observe_call(destination, std::chrono::steady_clock::now() - start);
}

}  // namespace

awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_upstream(const AppState& state, UpstreamCall call,
                                                                      const RequestContext& context,
                                                                      const ChatCompletionRequest& outgoing) {
  SentCall sent = co_await send_to_model(state, call, context, outgoing);
  co_return std::move(sent.response);
}

void log_local_unreachable(std::string_view client_model) {
  logging::server().warn("Local LLM unreachable — sending the request as received to remote (model={})", client_model);
}

awaitable<SentCall> send_to_model(const AppState& state, UpstreamCall call, const RequestContext& context,
                                  const ChatCompletionRequest& outgoing) {
  const auto start = std::chrono::steady_clock::now();
  std::string url = is_local(call) ? state.config.llm.endpoint : remote_url(state.config);
  // The client's credentials are for the remote upstream only.
  std::vector<net::Header> headers;
  if (!is_local(call) && context.authorization) headers.push_back({"authorization", *context.authorization});
  if (call == UpstreamCall::Fallback) {
    logging::server().error("Fallback request: url={} model={} has_auth={}", url, outgoing.model,
                            context.authorization.has_value());
  }
  auto sent = co_await post_chat(*state.client_for(is_local(call)), std::move(url), outgoing, std::move(headers));
  if (state.metrics) observe_call(*state.metrics, call, start);
  if (sent) {
    SentCall answered{.response = std::move(sent).value()};
    co_return answered;
  }
  const net::HttpError& error = sent.error();
  const std::string model = is_stream(call) ? context.client_model : modified_model_name(outgoing.model);
  co_await log_send_failure(state, call, model, approximate_body_bytes(outgoing), error, start);
  SentCall failed{.response = Error::upstream(failure_text(send_failure(call), error)),
                  .unreachable = error.kind == net::HttpError::Kind::Request && (error.connect || error.timeout)};
  co_return failed;
}

awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_messages_upstream(const AppState& state,
                                                                               const RequestContext& context,
                                                                               std::string url, std::string body,
                                                                               std::vector<net::Header> headers) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t body_bytes = body.size();
  auto sent = co_await state.client_for(false)->post_json(std::move(url), std::move(body), std::move(headers));
  if (state.metrics) observe_call(*state.metrics, UpstreamCall::Messages, start);
  if (sent) co_return std::move(sent).value();

  co_await log_send_failure(state, UpstreamCall::Messages, context.client_model, body_bytes, sent.error(), start);
  co_return Error::upstream(failure_text(send_failure(UpstreamCall::Messages), sent.error()));
}

awaitable<Result<std::string>> read_answer(UpstreamCall call, net::ClientResponse& response) {
  auto body = co_await response.read_body();
  if (body) co_return std::move(body).value();
  const std::string_view what = is_local(call) ? "Failed to read local LLM response" : "Failed to read upstream response";
  co_return Error::upstream(failure_text(what, body.error()));
}

awaitable<LocalRefusal> read_local_refusal(net::ClientResponse& response, std::string_view client_model) {
  LocalRefusal refusal;
  refusal.body = co_await body_or_empty(response);
  const std::string text = as_text(refusal.body);
  logging::server().error("Local LLM 400 (model={}): {}", client_model, logging::capped(text));
  refusal.context_overflow = is_context_overflow(text);
  co_return refusal;
}

bool is_context_overflow(std::string_view text) {
  return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

std::string remote_url(const Config& config) {
  constexpr std::string_view kPath = "/chat/completions";
  std::string url;
  url.reserve(config.server.upstream_url.size() + kPath.size());
  return url.append(config.server.upstream_url).append(kPath);
}

std::string without_credentials(std::string text, const std::optional<std::string>& authorization) {
  if (!authorization) return text;
  const auto redact = [&text](std::string_view secret) {
    static constexpr std::string_view kMark = "[redacted]";
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  };
  // The whole value first, so that its scheme word goes with it.
  const std::string_view whole = *authorization;
  redact(whole);
  const auto space = whole.find_first_of(" \t");
  if (space != std::string_view::npos) {
    const auto credential = whole.find_first_not_of(" \t", space);
    if (credential != std::string_view::npos) redact(whole.substr(credential));
  }
  return text;
}

std::size_t approximate_body_bytes(const ChatCompletionRequest& request) {
  std::size_t total = 0;
  for (const ChatMessage& message : request.messages) total += text_length(message);
  return total;
}

std::string as_text(std::string_view body) {
  auto text = net::decode_text(body, "");
  return text ? std::move(text).value() : std::string();
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1'000'000'000.0f;
}

}  // namespace quorvant
