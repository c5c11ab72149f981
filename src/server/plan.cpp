// The decision between the roads of a chat request, and the fast local route's pieces.

#include "server/plan.hpp"

#include "intent.hpp"
#include "platform/logging.hpp"
#include "platform/ascii.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

namespace quorvant {

namespace {

// Each retained non-system message costs its length plus this many characters of the budget.
constexpr std::size_t kMessageOverhead = 200;
// The rate that turns a token budget into a budget of text bytes.
constexpr std::size_t kCharsPerToken = 2;

// Compares against the maximum less b, so the test itself cannot overflow. A sum pinned at the
// maximum still reads as too long, where a wrapped one would look small and pass the budget check.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A tool call of the turn and a hash of its name and arguments, by which calls are sorted so that
// a repeated call stands next to its first: a long turn costs a hash per call and a sort, and
// texts are compared only where the hashes agree.
struct TurnCall {
  std::size_t hash;
  const ToolCallFunction* function;
};

TurnCall turn_call(const ToolCallFunction& function) {
  const std::size_t name = std::hash<std::string_view>{}(function.name);
  const std::size_t arguments = std::hash<std::string_view>{}(function.arguments);
  return {name * 31 + arguments, &function};
}

auto text_of(const TurnCall& call) { return std::tie(call.function->name, call.function->arguments); }

// What an HTTP header value may hold to be read as text: visible ASCII and tabs.
bool is_header_text(std::string_view value) {
  // Bytes above 126 fail whether char is signed or not, so UTF-8 text outside ASCII is refused.
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

}  // namespace

std::string modified_model_name(std::string_view model) { return std::string(model); }

// Counts bytes, not letters: a letter that takes two bytes in UTF-8 counts as two.
std::size_t text_length(const ChatMessage& message) {
  const MessageContent& content = message.content;
  return content.is_text() ? content.text()->size() : content.text_content().size();
}

std::size_t local_token_budget(const LlmConfig& llm) {
  // Three quarters, computed so that no context size can overflow on the way.
  const std::uint64_t m = llm.max_context;
  // Splits off the remainder to stay exact: 4098 gives 1024 * 3 + 2 * 3 / 4 = 3072 + 1 = 3073,
  // which is three quarters rounded down.
  return static_cast<std::size_t>(m / 4 * 3 + m % 4 * 3 / 4);
}

bool is_fast_local(const RoutingConfig& routing, const IntentClassification& classification) {
  const std::string_view name = classification.intent.as_str();
  const bool listed = std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                                  [&](const std::string& entry) { return ascii::iequal(entry, name); });
  // A confidence equal to the threshold passes. An empty intent list turns the fast route off.
  return listed && classification.confidence >= routing.confidence_threshold;
}

// Charges the fixed parts first, then walks back from the newest message. With 1000 tokens, 300
// reserved and 200 of system text, 2000 - 500 = 1500 characters remain. Messages of 400 and 500
// cost 600 and 700, together 1300; an older one of 100 would make 1600 and is dropped with
// everything before it.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::size_t token_budget,
                                            std::size_t reserved) {
  const std::optional<std::size_t> turn = current_turn_start(messages);
  if (!turn) return {};
  std::size_t fixed_length = reserved;
  for (const ChatMessage& message : messages) {
    // System messages are kept whatever their length, so they are charged in full before any other
    // message.
    if (counts_as_system(message.role)) fixed_length = saturating_add(fixed_length, text_length(message));
  }
  const std::size_t doubled = token_budget > std::numeric_limits<std::size_t>::max() / kCharsPerToken
                                  ? std::numeric_limits<std::size_t>::max()
                                  : token_budget * kCharsPerToken;
  // At zero nothing fits, because even an empty message costs its overhead of 200; the result is
  // then empty.
  const std::size_t char_budget = doubled > fixed_length ? doubled - fixed_length : 0;

  // The newest messages that fit, found walking back from the end; `first_kept` is the oldest.
  std::size_t total = 0;
  std::size_t first_kept = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    // Already charged above, so a system message neither costs twice nor ends the walk.
    if (counts_as_system(messages[i].role)) continue;
    total = saturating_add(total, saturating_add(text_length(messages[i]), kMessageOverhead));
    // Stops instead of skipping, so the kept messages have no gap: a short older message is not
    // taken once a longer one after it was left out.
    if (total > char_budget) break;
    first_kept = i;
  }
  // Part of the current turn was left out. This also covers the case where nothing fit, as
  // first_kept is then still the message count.
  if (first_kept > *turn) return {};
  // The window must open with a user message; whatever precedes the first one goes.
  while (messages[first_kept].role != MessageRole::User) ++first_kept;

  std::vector<ChatMessage> result;
  // System messages are collected from the whole conversation, including those older than the
  // window, and the others follow in their original order.
  for (const ChatMessage& message : messages) {
    if (counts_as_system(message.role)) result.push_back(message);
  }
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (!counts_as_system(messages[i].role)) result.push_back(messages[i]);
  }
  return result;
}

// The result is passed as the reserved length of truncate_for_local, so large tool schemas leave
// less room for conversation. The extra members of a tool and its function count as well.
std::size_t tool_definitions_length(const ChatCompletionRequest& request) {
  if (!request.tools) return 0;
  std::size_t total = 0;
  for (const Tool& tool : *request.tools) {
    total = saturating_add(total, tool.type.size() + tool.extra.size());
    // A tool without a function has already been charged for its type and extra members.
    if (!tool.function) continue;
    const ToolFunction& function = *tool.function;
    total = saturating_add(total, function.name.size() + function.extra.size());
    if (function.description) total = saturating_add(total, function.description->size());
    if (function.parameters) total = saturating_add(total, function.parameters->text.size());
  }
  return total;
}

// For a max-context of 4096 the budget is 3072 tokens or 6144 characters, from which the tool
// definitions and system messages are then taken.
std::vector<ChatMessage> trim_for_local(const ChatCompletionRequest& request, const LlmConfig& llm) {
  return truncate_for_local(request.messages, local_token_budget(llm), tool_definitions_length(request));
}

bool is_background_model(const RoutingConfig& routing, std::string_view model) {
  if (routing.local_models.empty() || model.find('\0') != std::string_view::npos) return false;
  const std::string name(model);
  return std::any_of(routing.local_models.begin(), routing.local_models.end(),
                     [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0; });
}

std::optional<std::string> repeated_tool_call(std::span<const ChatMessage> messages) {
  // The opening request of every turn calls no tool yet; finding where the turn starts reads the
  // user's messages, reminders and all, so it is left for a conversation with tool calls.
  const auto calls_tools = [](const ChatMessage& message) { return message.tool_calls && !message.tool_calls->empty(); };
  if (std::none_of(messages.begin(), messages.end(), calls_tools)) return std::nullopt;
  const std::optional<std::size_t> turn = current_turn_start(messages);
  if (!turn) return std::nullopt;
  std::vector<TurnCall> calls;
  for (const ChatMessage& message : messages.subspan(*turn + 1)) {
    if (message.role != MessageRole::Assistant || !message.tool_calls) continue;
    for (const ToolCall& call : *message.tool_calls) calls.push_back(turn_call(call.function));
  }
  std::sort(calls.begin(), calls.end(), [](const TurnCall& a, const TurnCall& b) {
    return a.hash != b.hash ? a.hash < b.hash : text_of(a) < text_of(b);
  });
  const auto repeated = std::adjacent_find(calls.begin(), calls.end(), [](const TurnCall& a, const TurnCall& b) {
    return a.hash == b.hash && text_of(a) == text_of(b);
  });
  if (repeated == calls.end()) return std::nullopt;
  return repeated->function->name;
}

std::optional<std::string> stalled_tool_call(const RoutingConfig& routing, std::span<const ChatMessage> messages) {
  if (routing.fast_classifier_kind() != FastClassifierKind::Assistant) return std::nullopt;
  return repeated_tool_call(messages);
}

std::string local_route_subject(bool background, std::string_view road, const IntentClassification& classification,
                                std::string_view model) {
  if (background) return fmt::format("Background model{}: model={}", road, model);
  return fmt::format("Fast routing{}: intent={} conf={:.2f}", road, classification.intent, classification.confidence);
}

// An absent header and one with other bytes give the same empty optional, so the caller cannot
// tell them apart. The value is checked as a whole and not shortened to its readable part.
std::optional<std::string> authorization_text(std::optional<std::string_view> header) {
  if (!header || !is_header_text(*header)) return std::nullopt;
  return std::string(*header);
}

bool bypass_flag(std::optional<std::string_view> header) { return header && ascii::iequal(*header, "true"); }

std::string_view as_str(RouteTaken route) {
  switch (route) {
    case RouteTaken::UpstreamPassthrough:
      return "upstream_passthrough";
    case RouteTaken::LocalLlmPassthrough:
      return "local_llm_passthrough";
    case RouteTaken::StreamLocal:
      return "stream_local";
    case RouteTaken::StreamRemote:
      return "stream_remote";
    case RouteTaken::StreamLocalThenRemote:
      return "stream_local_then_remote";
    // The pipeline's routes go by the pipeline's own names.
    case RouteTaken::LocalOnly:
      return as_str(Route::LocalOnly);
    case RouteTaken::LocalThenRemote:
      return as_str(Route::LocalThenRemote);
    case RouteTaken::RemoteOnly:
      return as_str(Route::RemoteOnly);
    case RouteTaken::Cached:
      return as_str(Route::Cached);
    case RouteTaken::PipelineFallback:
      return "pipeline_fallback";
    case RouteTaken::BackgroundLocal:
      return "background_local";
    case RouteTaken::StreamBackgroundLocal:
      return "stream_background_local";
    case RouteTaken::LocalUnreachableRemote:
      return "local_unreachable_remote";
    case RouteTaken::StreamLocalUnreachableRemote:
      return "stream_local_unreachable_remote";
  }
  return "unknown";
}

RouteTaken route_taken(Route route) {
  switch (route) {
    case Route::LocalOnly:
      return RouteTaken::LocalOnly;
    case Route::LocalThenRemote:
      return RouteTaken::LocalThenRemote;
    case Route::RemoteOnly:
      return RouteTaken::RemoteOnly;
    case Route::Cached:
      return RouteTaken::Cached;
  }
  return RouteTaken::RemoteOnly;
}

RouteTaken route_taken(const ChatPlan& plan) {
  switch (plan.road) {
    case ChatRoad::Streaming:
      if (!plan.local) return RouteTaken::StreamRemote;
      return plan.background ? RouteTaken::StreamBackgroundLocal : RouteTaken::StreamLocal;
    case ChatRoad::UpstreamPassthrough:
      return RouteTaken::UpstreamPassthrough;
    case ChatRoad::FastLocal:
      return plan.background ? RouteTaken::BackgroundLocal : RouteTaken::LocalLlmPassthrough;
    case ChatRoad::LocalModel:
      return RouteTaken::LocalLlmPassthrough;
    case ChatRoad::Pipeline:
      break;
  }
  return RouteTaken::PipelineFallback;
}

history::Reason fast_match_reason(const RoutingConfig& routing) {
  return routing.fast_classifier_kind() == FastClassifierKind::Assistant ? history::Reason::AssistantMatch
                                                                        : history::Reason::KeywordMatch;
}

history::Reason reason_of(const RoutingConfig& routing, const ChatPlan& plan) {
  using history::Reason;
  if (plan.road == ChatRoad::UpstreamPassthrough) return Reason::Bypass;
  if (plan.stalled_on) return Reason::StalledTurn;
  if (!plan.local_messages.empty()) return plan.background ? Reason::BackgroundModel : fast_match_reason(routing);
  // Local with nothing cut for it: the request named the local model itself.
  if (plan.local) return Reason::LocalModelNamed;
  if (plan.fast_local || plan.background) return Reason::BudgetExceeded;
  return Reason::NoLocalMatch;
}

history::Reason pipeline_reason(const RoutingConfig& routing, const PipelineResult& result) {
  using history::Reason;
  const std::string_view intent = result.classification.intent.as_str();
  const auto listed = [&](const std::vector<std::string>& intents) {
    return std::any_of(intents.begin(), intents.end(), [&](const std::string& entry) { return ascii::iequal(entry, intent); });
  };
  if (listed(routing.local_only_intents) || listed(routing.remote_only_intents)) return Reason::IntentRule;
  if (result.fast_fallback) {
    return routing.fast_classifier_kind() == FastClassifierKind::Assistant ? Reason::AssistantFallback
                                                                          : Reason::KeywordFallback;
  }
  // As the routing decision reads it: a NaN confidence is never confident.
  if (!(result.classification.confidence >= routing.confidence_threshold)) return Reason::LowConfidence;
  return Reason::ModelClassifier;
}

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

// The start time is taken here, when the context is constructed, while the request id and road
// keep their defaults until a caller sets them.
RequestContext context_of(const ChatCompletionRequest& request, std::optional<std::string> authorization, bool bypass) {
  RequestContext context;
  context.client_model = modified_model_name(request.model);
  context.authorization = std::move(authorization);
  context.bypass = bypass;
  context.stream = request.is_stream();
  return context;
}

ChatPlan plan_request(const Config& config, const RequestContext& context, const ChatCompletionRequest& request) {
  ChatPlan plan;
  // A streamed request is routed here alike with and without the bypass header.
  if (!context.stream && context.bypass) {
    plan.road = ChatRoad::UpstreamPassthrough;
    return plan;
  }
  const bool names_local_model = request.model == config.llm.model;
  // A request naming the local model goes there whatever its intent: the keyword scan, which reads
  // every message, is left out unless the route headers or the history show the intent. The
  // assistant classifier reads only the user's words, and tells its reading at debug level.
  const bool intent_unseen = !config.observability.route_headers && !config.history.enabled &&
                             config.routing.fast_classifier_kind() == FastClassifierKind::Keywords;
  if (!(names_local_model && intent_unseen)) plan.classification = fast_classification(config.routing, request.messages);
  if (!names_local_model) {
    plan.fast_local = is_fast_local(config.routing, *plan.classification);
    plan.background = is_background_model(config.routing, request.model);
  }
  if (plan.fast_local || plan.background) {
    plan.stalled_on = stalled_tool_call(config.routing, request.messages);
    if (!plan.stalled_on) plan.local_messages = trim_for_local(request, config.llm);
  }
  const bool fits_locally = !plan.local_messages.empty();
  plan.local = names_local_model || fits_locally;
  plan.remote_when_unreachable = fits_locally && config.routing.remote_when_local_unreachable();
  if (context.stream) {
    plan.road = ChatRoad::Streaming;
    plan.fallback_on_overflow = plan.local;
  } else if (fits_locally) {
    plan.road = ChatRoad::FastLocal;
  } else {
    plan.road = names_local_model ? ChatRoad::LocalModel : ChatRoad::Pipeline;
  }
  return plan;
}

std::optional<std::vector<ChatMessage>> apply_fast_route(const Config& config, ChatPlan& plan,
                                                         ChatCompletionRequest& request) {
  if (plan.local_messages.empty()) return std::nullopt;
  request.model = config.llm.model;
  // Hands back the client's messages so that a caller can restore them, for instance to send the
  // original conversation to the remote.
  std::vector<ChatMessage> received = std::exchange(request.messages, std::move(plan.local_messages));
  // A moved-from vector has no guaranteed content; clearing it makes a second call return nothing
  // instead of replacing the messages again.
  plan.local_messages.clear();
  return received;
}

void log_fast_route(const ChatPlan& plan, const RequestContext& context, std::size_t messages_received) {
  if (!plan.fast_local && !plan.background) return;
  // The streaming road's lines and the whole request's lines have told these apart from the start.
  const std::string_view road = context.stream ? "" : " (non-stream)";
  const std::string_view remote = context.stream ? " to remote" : "";
  const std::string subject = local_route_subject(plan.background, road, *plan.classification, context.client_model);
  if (!plan.local_messages.empty()) {
    logging::server().info("{} → local LLM, messages {}/{}", subject, plan.local_messages.size(), messages_received);
  } else if (plan.stalled_on) {
    logging::server().warn("{} — {} (tool={}), falling back{}", subject, kStalledTurn, logging::capped(*plan.stalled_on),
                           remote);
  } else {
    logging::server().info("{} — all {} messages exceed local budget, falling back{}", subject, messages_received, remote);
  }
}

}  // namespace quorvant
