/*
 * Small steps around one chat exchange: serializing and posting the request, judging a status, and
 * turning a body or a failure into text. They share no state; the client, request and response
 * come in by reference, so the caller keeps them alive until the awaited call ends.
 */
#include "model_call.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvant {

namespace {

// Ten years: nobody waits that long for a model, and a steady-clock deadline this far out fits.
constexpr std::uint64_t kLongestTimeoutSecs = 10ull * 365 * 24 * 3600;

}  // namespace

std::chrono::seconds capped_timeout(std::uint64_t secs) {
  // The minimum is taken while the value is still unsigned, so the cast cannot turn a huge setting
  // into a negative duration.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kLongestTimeoutSecs)));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

boost::asio::awaitable<net::HttpClient::PostResult> post_chat(net::HttpClient& client, std::string url,
                                                              const ChatCompletionRequest& request,
                                                              std::vector<net::Header> headers) {
  // Written into the coroutine's own string first, so `request` is not read again once the post is
  // under way.
  std::string body = write_json(request);
  co_return co_await client.post_json(std::move(url), std::move(body), std::move(headers));
}

std::string failure_text(std::string_view what, const net::HttpError& error) {
  return fmt::format("{}: {}", what, error.to_string());
}

boost::asio::awaitable<std::string> body_or_empty(net::ClientResponse& response) {
  auto body = co_await response.read_body();
  co_return body ? std::move(body).value() : std::string();
}

boost::asio::awaitable<std::string> text_or_empty(net::ClientResponse& response) {
  auto text = co_await response.read_text();
  co_return text ? std::move(text).value() : std::string();
}

}  // namespace quorvant
