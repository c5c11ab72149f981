#include "llm.hpp"

#include "platform/http_client.hpp"
#include "platform/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace quorvant {

namespace asio = boost::asio;

namespace {

// Longer time-outs than this are taken as this: a deadline further out would not fit the
// clock's range, and nobody waits a century for a classification.
constexpr std::chrono::seconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

std::chrono::seconds timeout_of(const LlmConfig& config) {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(config.timeout_secs, static_cast<std::uint64_t>(kLongestTimeout.count()))));
}

// The HTTP client's own time-out has the same length as the outer watch and was started before
// it, so by the time the watch runs out the client has run out too and its failure is due; that
// failure is the one to report. The watch therefore waits this much longer for the client's
// report and speaks only when none comes, as when a step of the client does not heed its
// deadline.
constexpr std::chrono::milliseconds kReportGrace{250};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

Result<LlmClient> LlmClient::create(LlmConfig config, RequestCompat compat) {
  net::ClientOptions options;
  options.total_timeout = timeout_of(config);
  // The whole-request time-out is the only bound: connecting may take all of it.
  options.connect_timeout = options.total_timeout;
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
  using namespace asio::experimental::awaitable_operators;

  ChatCompletionRequest request;
  request.model = config_.model;
  request.messages = std::move(messages);
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;

  const auto timeout = timeout_of(config_);
  // The send starts first, so the watch starts right after it has been issued.
  auto send = http_->post_json(config_.endpoint, write_json(request));
  auto watch = sleep_for(timeout + kReportGrace);
  auto first = co_await (std::move(send) || std::move(watch));

  if (first.index() == 1) {
    logging::llm().error("LLM request timeout after {}s", timeout.count());
    co_return Error::timeout(fmt::format("LLM request timed out after {}s", timeout.count()));
  }
  auto& posted = std::get<0>(first);
  if (!posted) {
    logging::llm().error("LLM request error: {}", posted.error().to_string());
    co_return Error(std::move(posted).error());
  }
  net::ClientResponse& response = *posted.value();

  if (!is_success(response.status())) {
    auto text = co_await response.read_text();
    const std::string body = text ? std::move(text).value() : std::string();
    const std::string status = net::status_with_reason(response.status());
    logging::llm().error("LLM request failed: {} - {}", status, body);
    co_return Error::llm(fmt::format("Request failed with status {}: {}", status, body));
  }

  auto body = co_await response.read_body();
  if (!body) co_return Error::llm(fmt::format("Failed to parse LLM response: {}", body.error().to_string()));
  auto answer = read_chat_completion_response(body.value(), compat_);
  if (!answer) co_return Error::llm(fmt::format("Failed to parse LLM response: {}", answer.error().to_string()));
  co_return std::move(answer).value();
}

}  // namespace quorvant
