// The chat-completions entry: every chat request is parsed, counted and sent down exactly one
// road; and the bypass road, which is the entry's own.

#include "intent.hpp"
#include "platform/logging.hpp"
#include "server.hpp"
#include "server/roads.hpp"

#include <algorithm>

namespace quorvant {

namespace {

using boost::asio::awaitable;

// What an HTTP header value may hold to be read as text: visible ASCII and tabs.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

void log_request_line(const ChatCompletionRequest& request, bool bypass) {
  logging::server().info("Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
                         request.messages.size(), request.is_stream(), bypass);
}

void log_fast_route(const RoadDecision& decision, const ChatCompletionRequest& request) {
  if (!decision.fast_local) return;
  const IntentClassification& classification = *decision.classification;
  if (decision.road == ChatRoad::FastLocal) {
    logging::server().info("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                           classification.intent, classification.confidence, decision.local_messages.size(),
                           request.messages.size());
  } else {
    logging::server().info(
        "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
        classification.intent, classification.confidence, request.messages.size());
  }
}

awaitable<Result<net::Response>> take_road(const AppState& state, RoadDecision decision, ChatCompletionRequest request,
                                           std::optional<std::string> authorization) {
  switch (decision.road) {
    case ChatRoad::Streaming:
      co_return co_await stream_chat_completions(state, std::move(request), std::move(authorization));
    case ChatRoad::UpstreamPassthrough:
      co_return co_await upstream_passthrough(state, std::move(request), std::move(authorization));
    case ChatRoad::FastLocal:
      // Every other member stays as the client sent it.
      request.messages = std::move(decision.local_messages);
      request.model = state.config.llm.model;
      co_return co_await local_llm_passthrough(state, std::move(request));
    case ChatRoad::LocalModel:
      co_return co_await local_llm_passthrough(state, std::move(request));
    case ChatRoad::Pipeline:
      break;
  }
  co_return co_await non_stream_chat_completions(state, std::move(request), std::move(authorization));
}

}  // namespace

std::optional<std::string> authorization_text(std::optional<std::string_view> header) {
  if (!header || !is_header_text(*header)) return std::nullopt;
  return std::string(*header);
}

bool bypass_flag(std::optional<std::string_view> header) { return header && ascii_iequal(*header, "true"); }

std::string_view as_str(ChatRoad road) {
  switch (road) {
    case ChatRoad::Streaming:
      return "streaming";
    case ChatRoad::UpstreamPassthrough:
      return "upstream passthrough";
    case ChatRoad::FastLocal:
      return "fast local";
    case ChatRoad::LocalModel:
      return "local model";
    case ChatRoad::Pipeline:
      return "pipeline";
  }
  return "pipeline";
}

RoadDecision decide_road(const Config& config, const ChatCompletionRequest& request, bool bypass) {
  RoadDecision decision;
  if (request.is_stream()) {
    decision.road = ChatRoad::Streaming;
    return decision;
  }
  if (bypass) {
    decision.road = ChatRoad::UpstreamPassthrough;
    return decision;
  }
  // Classified even when the model alone decides, so every whole request costs the same here.
  decision.classification = FastClassifier::classify_fast(request.messages);
  const bool names_local_model = request.model == config.llm.model;
  if (!names_local_model && is_fast_local(config.routing, *decision.classification)) {
    decision.fast_local = true;
    decision.local_messages = truncate_for_local(request.messages, local_token_budget(config.llm));
    if (!decision.local_messages.empty()) {
      decision.road = ChatRoad::FastLocal;
      return decision;
    }
  }
  decision.road = names_local_model ? ChatRoad::LocalModel : ChatRoad::Pipeline;
  return decision;
}

awaitable<net::Response> chat_completions_handler(std::shared_ptr<const AppState> state, net::Request request) {
  auto parsed = read_request_body(request.body, state->config.compat.request_compat());
  if (!parsed) co_return net::Response::text(parsed.error().status, std::move(parsed.error().text));
  ChatCompletionRequest chat = std::move(parsed).value();

  std::optional<std::string> authorization = authorization_text(request.header("authorization"));
  state->requests_processed->write([](std::uint64_t& count) { ++count; });
  const bool bypass = bypass_flag(request.header("x-quorvant-bypass"));
  log_request_line(chat, bypass);

  RoadDecision decision = decide_road(state->config, chat, bypass);
  log_fast_route(decision, chat);
  Result<net::Response> answer =
      co_await take_road(*state, std::move(decision), std::move(chat), std::move(authorization));
  co_return answer ? std::move(answer).value() : error_response(answer.error());
}

awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, ChatCompletionRequest request,
                                                      std::optional<std::string> authorization) {
  const std::string model = modified_model_name(request.model);
  std::string url = remote_url(state.config);
  std::string body = write_json(request);
  std::vector<net::Header> headers = authorization_headers(authorization);
  auto sent = co_await state.http_client->post_json(std::move(url), std::move(body), std::move(headers));
  if (!sent) co_return Error::upstream(fmt::format("Failed to call upstream: {}", sent.error().to_string()));

  net::ClientResponse& response = *sent.value();
  const unsigned status = response.status();
  auto answer = co_await response.read_body();
  if (!answer) {
    co_return Error::upstream(fmt::format("Failed to read upstream response: {}", answer.error().to_string()));
  }

  // Every answer counts, error statuses and bodies that are not JSON included.
  const TokenUsage usage = upstream_usage(answer.value());
  state.stats->write([&](Stats& stats) {
    stats.record_bypass(model);
    stats.remote_input_tokens += usage.prompt_tokens;
    stats.remote_output_tokens += usage.completion_tokens;
    ModelStats& entry = stats.model(model);
    entry.input_tokens += usage.prompt_tokens;
    entry.output_tokens += usage.completion_tokens;
  });
  co_return net::Response::json(status, std::move(answer).value());
}

}  // namespace quorvant
