/*
 * Decides whether a classified request may take the fast local route, trims a conversation to a
 * token budget, and posts requests to the local model's endpoint. These are separate steps:
 * local_llm_passthrough neither classifies nor trims, so a caller that wants either must do it
 * before handing the request over. The helpers work on their arguments alone; the passthrough also
 * writes the token usage of an answer into the shared stats.
 */
#include <algorithm>
#include <limits>

#include "platform/logging.hpp"
#include "server.hpp"
#include "server/roads.hpp"

namespace quorvant {

namespace {

// Each retained non-system message costs its length plus this many characters of the budget.
constexpr std::size_t kMessageOverhead = 200;
// No tokenizer is involved: a budget of 1000 tokens is simply taken as 2000 characters of text.
constexpr std::size_t kCharsPerToken = 2;

// Stops at the maximum instead of wrapping round, which would make a huge total look small enough
// to fit.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::string modified_model_name(std::string_view model) { return std::string(model); }

std::size_t local_token_budget(const LlmConfig& llm) {
  // Three quarters, computed so that no context size can overflow on the way.
  const std::uint64_t m = llm.max_context;
  // For 4099 this is 1024 * 3 + 3 * 3 / 4 = 3072 + 2 = 3074, the same as three quarters of 4099
  // rounded down.
  return static_cast<std::size_t>(m / 4 * 3 + m % 4 * 3 / 4);
}

bool is_fast_local(const RoutingConfig& routing, const IntentClassification& classification) {
  const std::string_view name = classification.intent.as_str();
  const bool listed = std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                                  [&](const std::string& entry) { return ascii_iequal(entry, name); });
  // A confidence exactly at the threshold passes, and an empty intent list turns the fast route
  // off.
  return listed && classification.confidence >= routing.confidence_threshold;
}

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::size_t token_budget) {
  std::vector<ChatMessage> result;
  std::size_t system_length = 0;
  for (const ChatMessage& message : messages) {
    if (!counts_as_system(message.role)) continue;
    result.push_back(message);
    system_length = saturating_add(system_length, text_length(message));
  }
  const std::size_t doubled = token_budget > std::numeric_limits<std::size_t>::max() / kCharsPerToken
                                  ? std::numeric_limits<std::size_t>::max()
                                  : token_budget * kCharsPerToken;
  // System messages are kept whatever they cost, and the rest share what remains. Of 2000
  // characters, 500 of system text leave 1500; two messages of 600 cost 800 each, so only the
  // newer fits.
  const std::size_t char_budget = doubled > system_length ? doubled - system_length : 0;

  // The newest messages that fit, found walking back from the end; `first_kept` is the oldest.
  std::size_t total = 0;
  std::size_t first_kept = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (counts_as_system(messages[i].role)) continue;
    total = saturating_add(total, saturating_add(text_length(messages[i]), kMessageOverhead));
    // Ends at the first message that does not fit, even if an older, shorter one would, so the
    // window has no gaps.
    if (total > char_budget) break;
    first_kept = i;
  }
  // The window must open with a user message; whatever precedes the first one goes.
  while (first_kept < messages.size() && messages[first_kept].role != MessageRole::User) ++first_kept;
  // System messages inside the window were already copied to the front of the result.
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (!counts_as_system(messages[i].role)) result.push_back(messages[i]);
  }
  return result;
}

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
  // An error status from the model is passed on with its body; only a failed send or read becomes
  // an Error.
  const unsigned status = response.status();
  auto body = co_await response.read_body();
  if (!body) co_return Error::upstream(fmt::format("Failed to read local LLM response: {}", body.error().to_string()));

  // An answer without readable usage is not recorded; if just one figure is missing, it counts as
  // 0.
  if (const auto figures = read_usage(body.value())) {
    state.stats->write([&](Stats& stats) {
      stats.record_llm(model, figures->prompt_tokens.value_or(0), figures->completion_tokens.value_or(0));
    });
  }
  logging::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return net::Response::json(status, std::move(body).value());
}

}  // namespace quorvant
