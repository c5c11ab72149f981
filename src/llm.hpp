#pragma once

// The local model client: whole (non-streamed) chat completions posted to the local model
// endpoint, used by the classifier to ask the local model for an intent.

#include "config.hpp"
#include "error.hpp"
#include "types.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace quorvant {

namespace net {
class HttpClient;
}

// Safe for concurrent calls: it only reads its settings, and the HTTP client has its own pool.
// Not copyable, so that each owner keeps the client (and pool) it was built with.
class LlmClient {
 public:
  // Builds an HTTP client of its own whose whole-request time-out is `llm.timeout-secs`. Fails
  // with a Config error (Validation) carrying the HTTP client's error text.
  // `compat` OpenAi also accepts an answer whose message is a tool call with null content.
  static Result<LlmClient> create(LlmConfig config, RequestCompat compat = RequestCompat::Strict);
  // Uses the given HTTP client, whatever its time-outs.
  LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> http, RequestCompat compat = RequestCompat::Strict);

  ~LlmClient();
  LlmClient(LlmClient&&) noexcept;
  LlmClient& operator=(LlmClient&&) noexcept;
  LlmClient(const LlmClient&) = delete;
  LlmClient& operator=(const LlmClient&) = delete;

  // Posts `messages` with the configured model, temperature and top-p, not streamed, to
  // `llm.endpoint`, and reads the answer. One exchange, no retry. Errors: Http (the client
  // failed, its own time-out included), Timeout (no answer head in `llm.timeout-secs` and no
  // report from the client either), Llm (a status outside 2xx, or a body that is not an answer).
  // The client object must outlive the call.
  boost::asio::awaitable<Result<ChatCompletionResponse>> chat_completion(std::vector<ChatMessage> messages) const;

  const LlmConfig& config() const { return config_; }

 private:
  LlmConfig config_;
  std::shared_ptr<net::HttpClient> http_;
  RequestCompat compat_ = RequestCompat::Strict;
};

}  // namespace quorvant
