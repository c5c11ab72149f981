#pragma once

// Where a chat request goes: the two request headers that matter, the fast local route and the
// decision between the roads, all pure functions of values.

#include "config.hpp"
#include "types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// The byte length of a message's text content, without building it for a plain text.
std::size_t text_length(const ChatMessage& message);

// Three quarters of `llm.max-context`, in tokens.
std::size_t local_token_budget(const LlmConfig& llm);

// Whether the keyword classification sends a request to the local model: its intent is listed in
// `routing.fast-local-intents` (ASCII case ignored) and its confidence reaches the threshold (a
// confidence or threshold that is not a number never does).
bool is_fast_local(const RoutingConfig& routing, const IntentClassification& classification);

// The conversation cut to fit the local model: every system message first and whole, then the
// newest other messages whose lengths plus 200 each fit twice the token budget (less the system
// messages' lengths), starting at the first user message among them.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::size_t token_budget);

// The value of the first "authorization" header, when it holds only visible ASCII and tabs.
std::optional<std::string> authorization_text(std::optional<std::string_view> header);
// Whether the first "x-quorvant-bypass" header says "true", in any ASCII letter case.
bool bypass_flag(std::optional<std::string_view> header);

// The roads of a chat-completion request, in the order in which they are tried.
enum class ChatRoad : std::uint8_t {
  Streaming,            // every streamed request, bypass or not
  UpstreamPassthrough,  // whole, with the bypass header
  FastLocal,            // whole, keyword intent for fast local handling, something fits
  LocalModel,           // whole, naming the local model
  Pipeline,             // whole, anything else
};
std::string_view as_str(ChatRoad road);

struct RoadDecision {
  ChatRoad road = ChatRoad::Pipeline;
  // The keyword classification: made for every whole request without the bypass flag, and for
  // no other.
  std::optional<IntentClassification> classification;
  // Whether the keyword classification asked for the fast local route (whether or not anything
  // fit the local budget).
  bool fast_local = false;
  // The conversation cut to fit the local model; only on the FastLocal road.
  std::vector<ChatMessage> local_messages;
};

// Where a parsed request goes: a pure function of the configuration, the request and the bypass
// flag. The first road that applies wins.
RoadDecision decide_road(const Config& config, const ChatCompletionRequest& request, bool bypass);

}  // namespace quorvant
