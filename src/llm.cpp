#include "llm.hpp"

#include "model_call.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

namespace quorvant {

namespace asio = boost::asio;

namespace {

// The HTTP client's own time-out, when no longer than the configured one, ends the call first or
// at the same moment and its failure is the one to report; an outer watch is kept only for a
// client given with a longer time-out of its own. The watch waits this much longer still, so
// that a client report due at the same moment wins.
constexpr std::chrono::milliseconds kReportGrace{250};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The post, or nothing when the outer watch ran out first.
asio::awaitable<std::optional<net::HttpClient::PostResult>> post_watched(net::HttpClient& http, const LlmConfig& config,
                                                                         const ChatCompletionRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  const auto timeout = capped_timeout(config.timeout_secs);
  if (http.options().request_timeout <= timeout) co_return co_await post_chat(http, config.endpoint, request);
  // The send starts first, so the watch starts right after it has been issued.
  auto send = post_chat(http, config.endpoint, request);
  auto watch = sleep_for(timeout + kReportGrace);
  auto first = co_await (std::move(send) || std::move(watch));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

Result<LlmClient> LlmClient::create(LlmConfig config, RequestCompat compat) {
  net::ClientOptions options;
  options.request_timeout = capped_timeout(config.timeout_secs);
  // The whole-request time-out is the only bound: connecting may take all of it.
  options.connect_timeout = options.request_timeout;
  auto http = net::HttpClient::create(options);
  if (!http) return Error(ConfigError::validation(http.error().to_string()));
  return LlmClient(std::move(config), std::move(http).value(), compat);
}

LlmClient::LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> http, RequestCompat compat)
    : config_(std::move(config)), http_(std::move(http)), compat_(compat) {}

LlmClient::~LlmClient() = default;
LlmClient::LlmClient(LlmClient&&) noexcept = default;
LlmClient& LlmClient::operator=(LlmClient&&) noexcept = default;

asio::awaitable<Result<ChatCompletionResponse>> LlmClient::chat_completion(std::vector<ChatMessage> messages) const {
  ChatCompletionRequest request;
  request.model = config_.model;
  request.messages = std::move(messages);
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;

  auto posted = co_await post_watched(*http_, config_, request);
  if (!posted) {
    const auto secs = capped_timeout(config_.timeout_secs).count();
    logging::llm().error("LLM request timeout after {}s", secs);
    co_return Error::timeout(fmt::format("LLM request timed out after {}s", secs));
  }
  if (!*posted) {
    logging::llm().error("LLM request error: {}", posted->error().to_string());
    co_return Error(std::move(*posted).error());
  }
  net::ClientResponse& response = *posted->value();

  if (!is_success(response.status())) {
    const std::string body = co_await text_or_empty(response);
    const std::string status = net::status_with_reason(response.status());
    logging::llm().error("LLM request failed: {} - {}", status, logging::capped(body));
    co_return Error::llm(fmt::format("Request failed with status {}: {}", status, body));
  }

  auto body = co_await response.read_body();
  if (!body) co_return Error::llm(failure_text("Failed to parse LLM response", body.error()));
  auto answer = read_chat_completion_response(body.value(), compat_);
  if (!answer) co_return Error::llm(fmt::format("Failed to parse LLM response: {}", answer.error().to_string()));
  co_return std::move(answer).value();
}

}  // namespace quorvant
