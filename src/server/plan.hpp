#pragma once

// Where a chat request goes, decided once: what the handler knows of a request besides its body,
// and the plan that a pure function makes of it (the road, the fast local route, and whether a
// context overflow of the local model goes once more to the remote upstream).

#include "config.hpp"
#include "server/served.hpp"
#include "types.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

class SseTapStream;

// The name under which a request's model is logged and counted: the name itself.
std::string modified_model_name(std::string_view model);

// The byte length of a message's text content, without building it for a plain text.
std::size_t text_length(const ChatMessage& message);

// Three quarters of `llm.max-context`, in tokens.
std::size_t local_token_budget(const LlmConfig& llm);

// Whether the fast classification sends a request to the local model: its intent is listed in
// `routing.fast-local-intents` (ASCII case ignored) and its confidence reaches the threshold (a
// confidence or threshold that is not a number never does).
bool is_fast_local(const RoutingConfig& routing, const IntentClassification& classification);

// The conversation cut to fit the local model: every system message first and whole, then the
// newest other messages whose lengths plus 200 each fit twice the token budget (less the system
// messages' lengths and `reserved` characters for what is sent beside the messages), starting at
// the first user message among them. The current turn (`current_turn_start`) must fit whole: a
// window without the user's question is no request for the model, so then nothing fits and the
// result is empty.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::size_t token_budget,
                                            std::size_t reserved = 0);

// The characters the local model receives besides the messages: the tool definitions' names,
// descriptions and parameter schemas.
std::size_t tool_definitions_length(const ChatCompletionRequest& request);

// What the local model is sent of a request on every road that trims (the fast routes of both
// fronts, the pipeline's local route): `truncate_for_local` within three quarters of
// `llm.max-context`, the tool definitions counted. Empty when the current turn does not fit.
std::vector<ChatMessage> trim_for_local(const ChatCompletionRequest& request, const LlmConfig& llm);

// Whether `model` is one of `routing.local-models`: a background model of an assistant (titles,
// summaries), whose requests go to the local model whatever the classifier says. The patterns are
// POSIX globs (`fnmatch`, no flags: case-sensitive, "*" crosses "/"); a name holding a NUL byte
// matches none.
bool is_background_model(const RoutingConfig& routing, std::string_view model);

// The function name of a tool call that the assistant asked for a second time in the current turn
// (`current_turn_start`): the same name with the same arguments, byte for byte. Arguments reach
// the proxy as a JSON serializer wrote them (the local model's server writes the model's call, and
// clients that keep calls as objects write them back with theirs), so a model that asks again in
// the same words sends the same text; a normal form would tell apart only respellings (member
// order, spacing, escapes) that such a loop does not make, at the price of a JSON parse of every
// call of the turn on every request of it. None while every call of the turn differs.
std::optional<std::string> repeated_tool_call(std::span<const ChatMessage> messages);

// With the assistant classifier a turn keeps one road, and a turn in which the local model has
// asked for the same tool call twice has stalled: the rest of it goes to the remote upstream. The
// repeated call's name then; none with the keyword classifier or while the turn has not stalled.
std::optional<std::string> stalled_tool_call(const RoutingConfig& routing, std::span<const ChatMessage> messages);

// How the log lines of a request that asked for the local model begin: "Fast routing{road}: intent=
// {} conf={:.2f}" for the fast route, "Background model{road}: model={}" for a background model.
std::string local_route_subject(bool background, std::string_view road, const IntentClassification& classification,
                                std::string_view model);
// What those lines say of a stalled turn, after the subject.
inline constexpr std::string_view kStalledTurn = "the local model asked for the same tool call twice in this turn";

// The value of the first "authorization" header, when it holds only visible ASCII and tabs.
std::optional<std::string> authorization_text(std::optional<std::string_view> header);
// Whether the first "x-quorvant-bypass" header says "true", in any ASCII letter case.
bool bypass_flag(std::optional<std::string_view> header);

// The roads of a chat-completion request, in the order in which they are tried. (The Messages front
// decides between roads of its own: `MessagesPlan`.)
enum class ChatRoad : std::uint8_t {
  Streaming,            // every streamed request, bypass or not
  UpstreamPassthrough,  // whole, with the bypass header
  FastLocal,            // whole, fast intent for fast local handling, something fits
  LocalModel,           // whole, naming the local model
  Pipeline,             // whole, anything else
};
std::string_view as_str(ChatRoad road);

// The route a chat request took, finer than its road and named as the roads go: the passthroughs,
// the streaming road's destination (and its fallback from the local model to the remote), and the
// pipeline's `Route` under that route's own name. Shown in the route headers and counted by the
// metrics.
enum class RouteTaken : std::uint8_t {
  UpstreamPassthrough,
  LocalLlmPassthrough,
  StreamLocal,
  StreamRemote,
  StreamLocalThenRemote,  // a local context overflow sent once more to the remote
  LocalOnly,
  LocalThenRemote,
  RemoteOnly,
  Cached,
  PipelineFallback,  // the pipeline failed; the request went remote as received
  // Opt-in roads (`routing.local-models`, `routing.local-unreachable`).
  BackgroundLocal,               // whole, a background model's request answered by the local model
  StreamBackgroundLocal,         // streamed, a background model's request sent to the local model
  LocalUnreachableRemote,        // whole, the local model could not be reached; the remote answered
  StreamLocalUnreachableRemote,  // streamed, likewise
};
inline constexpr std::size_t kRouteTakenCount = static_cast<std::size_t>(RouteTaken::StreamLocalUnreachableRemote) + 1;
std::string_view as_str(RouteTaken route);
// The route taken of a request that the pipeline sent on `route`.
RouteTaken route_taken(Route route);

// What the proxy knows of one parsed chat request besides its body. The entry builds it once and
// every road, the executor and the tap take it by reference; the roads note in it the way the
// request went. The Messages front builds its own, without the authorization (the client's keys
// go to the service as headers of their own) and without the members that the plan sets.
struct RequestContext {
  // The name under which the client's model is logged and counted.
  std::string client_model;
  // Never logged; sent to the remote upstream only.
  std::optional<std::string> authorization;
  bool bypass = false;
  bool stream = false;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The request's place among the parsed requests (the request counter once it is counted); 0 for
  // a request that no handler counted.
  std::uint64_t request_id = 0;
  // Set from the plan.
  ChatRoad road = ChatRoad::Pipeline;
  // The way the request went: set from the plan, refined by its road as it learns more. Shown in
  // the route headers and counted by the metrics.
  RouteTaken route = RouteTaken::UpstreamPassthrough;
  // The classification that decided: the pipeline's on its road, the fast one on the others
  // that ran it; none on the bypass road.
  std::optional<IntentClassification> classification;
  // Why the request went where it went, for its history row: set from the plan, refined by its
  // road as the route is.
  history::Reason reason = history::Reason::NoLocalMatch;
  // What the roads counted of the request (`account` with it): where it was served, its tokens.
  Served served;
  // Which front took the request, for its history row; none for a call that is no model request
  // (count_tokens), which leaves no row.
  std::optional<history::Front> front;
  // The client's body as it came, kept only for the road that sends it so: a whole bypass request
  // read in the OpenAI-compatible mode, which promises faithful forwarding.
  std::shared_ptr<const PaddedBytes> received_body;
  // The tap that relays the answer's body, which records the history row when the stream ends;
  // null for a whole answer. Owned by the answer, alive until it has been sent.
  SseTapStream* stream_tap = nullptr;
};

// The record of a request as the client sent it; the entry adds the request id and the plan's part.
RequestContext context_of(const ChatCompletionRequest& request, std::optional<std::string> authorization, bool bypass);

// The whole plan for a request.
struct ChatPlan {
  ChatRoad road = ChatRoad::Pipeline;
  // The fast classification (`routing.fast-classifier`): made for every streamed request and
  // every whole one without the bypass flag, and for no other.
  std::optional<IntentClassification> classification;
  // Whether the fast classification asked for the fast local route (whether or not anything
  // fit the local budget).
  bool fast_local = false;
  // Whether the request's model is a background model (`is_background_model`) other than
  // `llm.model`: it asks for the local model whatever the classification.
  bool background = false;
  // A request that asked for the local model in a turn that has stalled (`stalled_tool_call`): the
  // repeated call's name. Nothing then goes to the local model.
  std::optional<std::string> stalled_on;
  // The conversation cut to fit the local model, when the fast route applies and something fits;
  // the request then goes to the local model under `llm.model` with these messages.
  std::vector<ChatMessage> local_messages;
  // Where the request is sent first: `llm.endpoint` (fast-routed, or naming the local model) or
  // the remote upstream. Meaningful for the streaming, fast local and local model roads.
  bool local = false;
  // A streamed request sent to the local model: when the model refuses it for its context, the
  // request as the client sent it goes once more to the remote upstream.
  bool fallback_on_overflow = false;
  // With `routing.local-unreachable` "remote", a request that the fast route or its background
  // model sends to the local model: when that model cannot be reached (`SentCall::unreachable`),
  // the request as the client sent it goes once to the remote upstream.
  bool remote_when_unreachable = false;
};

// Where a parsed request goes, and how: a pure function of the configuration, the request and its
// context (bypass and stream flags). The first road that applies wins. The only place that
// decides a road.
ChatPlan plan_request(const Config& config, const RequestContext& context, const ChatCompletionRequest& request);

// The route a request takes as its plan sets out; the streaming, local and pipeline roads refine
// it in the record.
RouteTaken route_taken(const ChatPlan& plan);
// Why, as its plan sets out; the pipeline's road decides its own (`pipeline_reason`).
history::Reason reason_of(const RoutingConfig& routing, const ChatPlan& plan);
// The fast route's reason for a request that its classification sends to the local model.
history::Reason fast_match_reason(const RoutingConfig& routing);
// Why the pipeline routed a request as it did.
history::Reason pipeline_reason(const RoutingConfig& routing, const PipelineResult& result);

// Puts the fast route's messages and `llm.model` into `request` when the plan has them; every
// other member stays as the client sent it. Returns the client's messages it replaced.
std::optional<std::vector<ChatMessage>> apply_fast_route(const Config& config, ChatPlan& plan,
                                                         ChatCompletionRequest& request);

// The line of a fast route or a background model that asked for the local model, in the wording
// of the request's road: info, or warn for a stalled turn.
void log_fast_route(const ChatPlan& plan, const RequestContext& context, std::size_t messages_received);

}  // namespace quorvant
