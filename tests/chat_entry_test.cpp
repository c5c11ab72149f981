// The chat entry's decisions as pure functions over values: the two request headers and the plan
// of a parsed request.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "server.hpp"
#include "server/roads.hpp"
#include "support/messages.hpp"

namespace quorvant {
namespace {

using test::message;
using test::user;

TEST(ChatEntryHeaders, AuthorizationIsTakenWholeOnlyWhenItIsVisibleAsciiOrTabs) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Bearer sk-abc123", "Bearer sk-abc123"},
      {"Basic\tdXNlcjpwYXNz ~!", "Basic\tdXNlcjpwYXNz ~!"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"Bearer sk-\xC3\xA9", std::nullopt},  // a byte beyond ASCII
      {"Bearer \x7f", std::nullopt},
      {std::string_view("Bearer \0x", 9), std::nullopt},
      {"Bearer\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorization_text(c.header), c.expected) << (c.header ? *c.header : "(absent)");
  }
}

TEST(ChatEntryHeaders, CredentialsAreRedactedFromWhatARemoteSentBack) {
  struct Case {
    std::string text;
    std::optional<std::string> authorization;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"error":"bad key Bearer sk-abc123"})", "Bearer sk-abc123", R"({"error":"bad key [redacted]"})"},
      {"key sk-abc123 and again sk-abc123.", "Bearer sk-abc123", "key [redacted] and again [redacted]."},
      {"Basic\tdXNlcjpwYXNz or dXNlcjpwYXNz", "Basic\tdXNlcjpwYXNz", "[redacted] or [redacted]"},
      {"token sk-abc123", "sk-abc123", "token [redacted]"},  // no scheme word
      {"nothing to hide", "Bearer sk-abc123", "nothing to hide"},
      {"Bearer sk-abc123", std::nullopt, "Bearer sk-abc123"},
      {"Bearer ", "Bearer ", "[redacted]"},
      {"text", "", "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_credentials(c.text, c.authorization), c.expected) << c.text;
  }
}

TEST(ChatEntryHeaders, BypassOnlyForTrueInAnyLetterCase) {
  for (const std::string_view yes : {"true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(bypass_flag(yes)) << yes;
  for (const std::string_view no : {"yes", "1", "on", " true", "true ", "true\t", "truee", "", "tru\xC3\xA9", "false"}) {
    EXPECT_FALSE(bypass_flag(no)) << no;
  }
  EXPECT_FALSE(bypass_flag(std::nullopt));
}

constexpr std::string_view kLocalModel = "local-model";

Config entry_config() {
  Config config;  // fast local intents SHELL and META, threshold 0.8, max-context 8192
  config.llm.model = std::string(kLocalModel);
  return config;
}

ChatCompletionRequest request_of(std::string model, std::vector<ChatMessage> messages,
                                 std::optional<bool> stream = std::nullopt) {
  ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.stream = stream;
  return request;
}

// "list the files" is SHELL at 0.8; "who are you" META at 0.9; "design" ARCHITECTURE at 0.7.
const std::vector<ChatMessage> kShell = {user("list the files in src")};
const std::vector<ChatMessage> kMeta = {user("who are you")};
const std::vector<ChatMessage> kDesign = {user("design a cache layer")};

ChatPlan plan_of(const Config& config, const ChatCompletionRequest& request, bool bypass) {
  return plan_request(config, context_of(request, std::nullopt, bypass), request);
}

// Every row of the decision: the entry's roads, the streaming road's choice between the local model
// and the remote upstream, the fast route's thresholds and the overflow fallback.
TEST(PlanRequest, FollowsTheDecisionTableFirstMatchWins) {
  enum class Goes { Local, Remote, Elsewhere };
  struct Case {
    const char* name;
    ChatCompletionRequest request;
    bool bypass;
    ChatRoad road;
    bool classified;
    bool fast_fits;  // the fast route applies and something fits the local budget
    Goes goes;       // where a streamed or locally answered request is sent first
    std::function<void(Config&)> adjust = nullptr;
  };
  const std::string local(kLocalModel);
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      // Streamed, with or without the bypass header: the streaming road decides local or remote.
      {"streamed, fast intent", request_of("gpt", kShell, true), false, ChatRoad::Streaming, true, true, Goes::Local},
      {"streamed with bypass is routed alike", request_of("gpt", kShell, true), true, ChatRoad::Streaming, true, true,
       Goes::Local},
      {"streamed naming the local model", request_of(local, kDesign, true), false, ChatRoad::Streaming, false, false,
       Goes::Local},
      {"streamed naming the local model with a fast intent: untruncated", request_of(local, kShell, true), true,
       ChatRoad::Streaming, false, false, Goes::Local},
      {"streamed, intent not listed", request_of("gpt", kDesign, true), false, ChatRoad::Streaming, true, false,
       Goes::Remote},
      {"streamed, confidence just below the threshold", request_of("gpt", kShell, true), false, ChatRoad::Streaming,
       true, false, Goes::Remote, [](Config& c) { c.routing.confidence_threshold = 0.81f; }},
      {"streamed, nothing fits", request_of("gpt", kShell, true), false, ChatRoad::Streaming, true, false, Goes::Remote,
       [](Config& c) { c.llm.max_context = 100; }},
      // Whole, with the bypass header: nothing else is looked at.
      {"whole with bypass, even naming the local model with a fast intent", request_of(local, kShell), true,
       ChatRoad::UpstreamPassthrough, false, false, Goes::Elsewhere},
      {"stream false is whole", request_of("gpt", kShell, false), true, ChatRoad::UpstreamPassthrough, false, false,
       Goes::Elsewhere},
      // Whole, no bypass.
      {"fast intent SHELL at the threshold", request_of("gpt", kShell), false, ChatRoad::FastLocal, true, true,
       Goes::Local},
      {"fast intent META", request_of("gpt", kMeta), false, ChatRoad::FastLocal, true, true, Goes::Local},
      // Naming the local model decides alone: the keywords are not scanned unless something shows
      // the intent.
      {"local model named: not classified", request_of(local, kShell), false, ChatRoad::LocalModel, false, false,
       Goes::Local},
      {"local model named, other intent", request_of(local, kDesign), false, ChatRoad::LocalModel, false, false,
       Goes::Local},
      {"local model named with the route headers on: classified for them", request_of(local, kShell), false,
       ChatRoad::LocalModel, true, false, Goes::Local, [](Config& c) { c.observability.route_headers = true; }},
      {"local model named with history on: classified for its rows", request_of(local, kShell, true), false,
       ChatRoad::Streaming, true, false, Goes::Local, [](Config& c) { c.history.enabled = true; }},
      {"local model named with the assistant classifier: classified", request_of(local, kShell), false,
       ChatRoad::LocalModel, true, false, Goes::Local, [](Config& c) { c.routing.fast_classifier = "assistant"; }},
      {"intent not listed", request_of("gpt", kDesign), false, ChatRoad::Pipeline, true, false, Goes::Elsewhere},
      {"no messages at all", request_of("gpt", {}), false, ChatRoad::Pipeline, true, false, Goes::Elsewhere},
      {"the model name compares byte for byte", request_of("Local-Model", kDesign), false, ChatRoad::Pipeline, true,
       false, Goes::Elsewhere},
      {"confidence just below the threshold", request_of("gpt", kShell), false, ChatRoad::Pipeline, true, false,
       Goes::Elsewhere, [](Config& c) { c.routing.confidence_threshold = 0.81f; }},
      {"a threshold that is not a number", request_of("gpt", kMeta), false, ChatRoad::Pipeline, true, false,
       Goes::Elsewhere, [nan](Config& c) { c.routing.confidence_threshold = nan; }},
      {"listed in lower case", request_of("gpt", kDesign), false, ChatRoad::FastLocal, true, true, Goes::Local,
       [](Config& c) {
         c.routing.fast_local_intents = {"architecture"};
         c.routing.confidence_threshold = 0.7f;
       }},
      {"nothing listed", request_of("gpt", kShell), false, ChatRoad::Pipeline, true, false, Goes::Elsewhere,
       [](Config& c) { c.routing.fast_local_intents.clear(); }},
      {"nothing fits: on to the pipeline", request_of("gpt", kShell), false, ChatRoad::Pipeline, true, false,
       Goes::Elsewhere, [](Config& c) { c.llm.max_context = 100; }},
  };
  for (const Case& c : cases) {
    Config config = entry_config();
    if (c.adjust) c.adjust(config);
    const ChatPlan plan = plan_of(config, c.request, c.bypass);
    EXPECT_EQ(as_str(plan.road), as_str(c.road)) << c.name;
    EXPECT_EQ(plan.classification.has_value(), c.classified) << c.name;
    EXPECT_EQ(plan.local_messages.empty(), !c.fast_fits) << c.name;
    if (c.goes != Goes::Elsewhere) {
      EXPECT_EQ(plan.local, c.goes == Goes::Local) << c.name;
    }
    // Only a streamed request sent to the local model falls back to the remote on an overflow.
    EXPECT_EQ(plan.fallback_on_overflow, c.road == ChatRoad::Streaming && c.goes == Goes::Local) << c.name;
  }
}

TEST(PlanRequest, FastRouteCutsTheConversationToThreeQuartersOfTheLocalContext) {
  // 8192 tokens give a budget of 6144 tokens, 12,288 characters: the newest user message and the
  // assistant message fit (1,200 + 1,200), the first user message does not (another 10,200).
  const std::vector<ChatMessage> messages = {
      message(MessageRole::System, "be brief"),
      user(std::string(10000, 'a')),
      message(MessageRole::Assistant, std::string(1000, 'b')),
      user("now list the files " + std::string(980, 'c')),
  };
  for (const bool stream : {false, true}) {
    ChatPlan plan = plan_of(entry_config(), request_of("gpt", messages, stream), false);
    EXPECT_EQ(plan.road, stream ? ChatRoad::Streaming : ChatRoad::FastLocal);
    ASSERT_TRUE(plan.classification);
    EXPECT_EQ(plan.classification->intent, Intent::Shell);
    EXPECT_EQ(plan.classification->confidence, 0.8f);
    // The window opened with the assistant message, which goes: system first, then the user message.
    const std::vector<ChatMessage> kept = {messages[0], messages[3]};
    EXPECT_EQ(plan.local_messages, kept);

    // The request leaves under the local model's name with the kept messages, every other member
    // as sent; the client's messages come back for a fallback.
    ChatCompletionRequest request = request_of("gpt", messages, stream);
    request.temperature = 0.5f;
    const auto received = apply_fast_route(entry_config(), plan, request);
    EXPECT_EQ(request.model, kLocalModel);
    EXPECT_EQ(request.messages, kept);
    EXPECT_EQ(request.temperature, 0.5f);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, messages);
  }
}

TEST(PlanRequest, WhenNothingFitsTheRequestGoesOnUnchanged) {
  Config config = entry_config();
  config.llm.max_context = 100;  // 75 tokens, 150 characters: less than one message's overhead
  ChatPlan plan = plan_of(config, request_of("gpt", kShell), false);
  EXPECT_EQ(plan.road, ChatRoad::Pipeline);
  EXPECT_TRUE(plan.fast_local);
  EXPECT_TRUE(plan.local_messages.empty());
  ChatCompletionRequest request = request_of("gpt", kShell);
  EXPECT_FALSE(apply_fast_route(config, plan, request));
  EXPECT_EQ(request, request_of("gpt", kShell));

  // A system message alone is no question for the local model: without the user's turn, nothing
  // fits, on both roads.
  std::vector<ChatMessage> with_system = kShell;
  with_system.insert(with_system.begin(), message(MessageRole::System, "sys"));
  for (const bool stream : {false, true}) {
    const ChatPlan system_only = plan_of(config, request_of("gpt", with_system, stream), false);
    EXPECT_EQ(system_only.road, stream ? ChatRoad::Streaming : ChatRoad::Pipeline);
    EXPECT_FALSE(system_only.local);
    EXPECT_TRUE(system_only.local_messages.empty());
  }
}

// A background model asks for the local model whatever the classification, on every road the fast
// route takes, and by its own route names; the request naming the local model and the bypass header
// still win.
TEST(PlanRequest, BackgroundModelsGoToTheLocalModelWhateverTheClassifierSays) {
  struct Case {
    const char* name;
    ChatCompletionRequest request;
    bool bypass;
    ChatRoad road;
    bool background;
    bool local;
    RouteTaken route;
  };
  const std::string local(kLocalModel);
  const std::vector<Case> cases = {
      {"whole", request_of("claude-haiku-4-5", kDesign), false, ChatRoad::FastLocal, true, true,
       RouteTaken::BackgroundLocal},
      {"streamed", request_of("claude-haiku-4-5", kDesign, true), false, ChatRoad::Streaming, true, true,
       RouteTaken::StreamBackgroundLocal},
      {"a second pattern, '?' and a class", request_of("mini-q7b", kDesign), false, ChatRoad::FastLocal, true, true,
       RouteTaken::BackgroundLocal},
      {"'*' crosses a slash", request_of("anthropic/claude-haiku", kDesign, true), false, ChatRoad::Streaming, true,
       true, RouteTaken::StreamBackgroundLocal},
      {"a background model with a fast intent is logged as background", request_of("claude-haiku-4-5", kShell), false,
       ChatRoad::FastLocal, true, true, RouteTaken::BackgroundLocal},
      {"letter case counts", request_of("claude-HAIKU-4-5", kDesign), false, ChatRoad::Pipeline, false, false,
       RouteTaken::PipelineFallback},
      {"a name with a NUL byte matches nothing", request_of(std::string("haiku\0", 6), kDesign), false,
       ChatRoad::Pipeline, false, false, RouteTaken::PipelineFallback},
      {"other models as before", request_of("gpt", kDesign, true), false, ChatRoad::Streaming, false, false,
       RouteTaken::StreamRemote},
      {"the local model named and listed: untruncated", request_of(local, kDesign), false, ChatRoad::LocalModel, false,
       true, RouteTaken::LocalLlmPassthrough},
      {"whole with bypass", request_of("claude-haiku-4-5", kDesign), true, ChatRoad::UpstreamPassthrough, false, false,
       RouteTaken::UpstreamPassthrough},
  };
  Config config = entry_config();
  config.routing.local_models = {"*haiku*", "mini-?[0-9]b", "local-*"};
  for (const Case& c : cases) {
    const ChatPlan plan = plan_of(config, c.request, c.bypass);
    EXPECT_EQ(as_str(plan.road), as_str(c.road)) << c.name;
    EXPECT_EQ(plan.background, c.background) << c.name;
    EXPECT_EQ(plan.local, c.local) << c.name;
    EXPECT_EQ(as_str(route_taken(plan)), as_str(c.route)) << c.name;
    EXPECT_FALSE(plan.remote_when_unreachable) << c.name;
  }

  // When nothing fits, the request goes where the fast route sends one that does not fit.
  config.llm.max_context = 100;
  for (const bool stream : {false, true}) {
    const ChatPlan plan = plan_of(config, request_of("claude-haiku-4-5", kDesign, stream), false);
    EXPECT_TRUE(plan.background);
    EXPECT_FALSE(plan.local);
    EXPECT_EQ(plan.road, stream ? ChatRoad::Streaming : ChatRoad::Pipeline);
  }
}

// With routing.local-unreachable "remote", what the fast route or a background model sends to the
// local model may go to the remote instead; never a request naming the local model.
TEST(PlanRequest, OnlyTheFastRouteAndBackgroundModelsMayGoRemoteWhenTheLocalModelIsDown) {
  struct Case {
    const char* name;
    ChatCompletionRequest request;
    bool remote_when_unreachable;
  };
  const std::string local(kLocalModel);
  const std::vector<Case> cases = {
      {"whole fast route", request_of("gpt", kShell), true},
      {"streamed fast route", request_of("gpt", kShell, true), true},
      {"background model", request_of("claude-haiku-4-5", kDesign), true},
      {"streamed background model", request_of("claude-haiku-4-5", kDesign, true), true},
      {"naming the local model", request_of(local, kShell), false},
      {"streamed naming the local model", request_of(local, kShell, true), false},
      {"remote anyway", request_of("gpt", kDesign, true), false},
  };
  Config config = entry_config();
  config.routing.local_models = {"*haiku*"};
  for (const Case& c : cases) EXPECT_FALSE(plan_of(config, c.request, false).remote_when_unreachable) << c.name;
  config.routing.local_unreachable = "remote";
  for (const Case& c : cases) {
    EXPECT_EQ(plan_of(config, c.request, false).remote_when_unreachable, c.remote_when_unreachable) << c.name;
  }
}

ChatMessage calling(std::vector<std::pair<std::string, std::string>> calls) {
  ChatMessage assistant = message(MessageRole::Assistant, MessageContent(MessageContent::Absent::Null));
  std::vector<ToolCall> tool_calls;
  for (auto& [name, arguments] : calls) {
    tool_calls.push_back(ToolCall{.id = fmt::format("call_{}", tool_calls.size()),
                                  .type = "function",
                                  .function = ToolCallFunction{.name = std::move(name), .arguments = std::move(arguments)}});
  }
  assistant.tool_calls = std::move(tool_calls);
  return assistant;
}

ChatMessage tool_result(std::string text) {
  ChatMessage tool = message(MessageRole::Tool, MessageContent(std::move(text)));
  tool.tool_call_id = "call_0";
  return tool;
}

TEST(TurnRule, ATurnStallsWhenTheSameToolCallComesASecondTime) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::optional<std::string> repeated;
  };
  const ChatMessage ask = user("list the files in src");
  const ChatMessage reminder = user("<system-reminder>the date is today</system-reminder>");
  const auto ls = calling({{"bash", R"({"command":"ls src"})"}});
  const std::vector<Case> cases = {
      {"no tool call", {ask}, std::nullopt},
      {"one round trip", {ask, ls, tool_result("a.cpp")}, std::nullopt},
      {"the same call twice", {ask, ls, tool_result("a.cpp"), ls, tool_result("a.cpp")}, "bash"},
      {"arguments compare byte for byte: spacing counts",
       {ask, calling({{"read", R"({"path":"a","limit":10})"}}), tool_result("x"),
        calling({{"read", R"({"path": "a", "limit": 10})"}})},
       std::nullopt},
      {"member order counts", {ask, calling({{"read", R"({"a":1,"b":2})"}}), calling({{"read", R"({"b":2,"a":1})"}})},
       std::nullopt},
      {"a repeat among many calls",
       {ask, calling({{"read", R"({"path":"b"})"}, {"read", R"({"path":"a"})"}}), tool_result("x"),
        calling({{"grep", R"({"path":"a"})"}, {"read", R"({"path":"c"})"}}), tool_result("x"),
        calling({{"read", R"({"path":"a"})"}})},
       "read"},
      {"other arguments", {ask, ls, tool_result("a.cpp"), calling({{"bash", R"({"command":"ls test"})"}})}, std::nullopt},
      {"another tool with the same arguments",
       {ask, ls, tool_result("a.cpp"), calling({{"sh", R"({"command":"ls src"})"}})},
       std::nullopt},
      {"twice in one answer", {ask, calling({{"bash", "{}"}, {"bash", "{}"}})}, "bash"},
      {"arguments that are no JSON", {ask, calling({{"bash", "ls"}}), tool_result(""), calling({{"bash", "ls"}})}, "bash"},
      {"an earlier turn's call does not count", {ask, ls, tool_result("a.cpp"), user("and again please"), ls}, std::nullopt},
      {"a reminder opens no turn", {ask, ls, tool_result("a.cpp"), reminder, ls}, "bash"},
      {"no words of the user's at all", {reminder, ls, ls}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(repeated_tool_call(c.messages), c.repeated) << c.name;

  // Only the assistant classifier keeps one road per turn.
  const std::vector<ChatMessage> stalled = {ask, ls, tool_result("a.cpp"), ls};
  RoutingConfig routing;
  EXPECT_EQ(stalled_tool_call(routing, stalled), std::nullopt);
  routing.fast_classifier = "assistant";
  EXPECT_EQ(stalled_tool_call(routing, stalled), "bash");
}

// With the assistant classifier every request of a turn goes where the turn's first went (the
// classifier reads only the message that opens the turn): a tool round trip stays local, and the
// turn leaves the local model only when it outgrows its budget or the local model stalls; both last
// for the rest of the turn.
TEST(TurnRule, ATurnKeepsItsRoadUntilItOutgrowsTheBudgetOrStalls) {
  Config config = entry_config();
  config.routing.fast_classifier = "assistant";
  config.routing.local_models = {"*haiku*"};
  config.llm.max_context = 1000;  // 750 tokens: 1,500 characters
  const ChatMessage ask = user("list the files in src");
  const auto call = [](std::string command) {
    return calling({{"bash", fmt::format(R"({{"command":"{}"}})", command)}});
  };
  std::vector<ChatMessage> turn = {ask};
  struct Step {
    const char* name;
    std::vector<ChatMessage> added;
    bool local;
  };
  const std::vector<Step> steps = {
      {"the opening request", {}, true},
      {"a round trip", {call("ls src"), tool_result("a.cpp b.cpp")}, true},
      {"another", {call("ls test"), tool_result("t.cpp")}, true},
      {"the same call again: stalled", {call("ls src"), tool_result("a.cpp b.cpp")}, false},
      {"stays remote", {message(MessageRole::Assistant, "done"), user("<system-reminder>r</system-reminder>")}, false},
  };
  for (const std::string model : {"gpt", "claude-haiku-4-5"}) {
    for (const bool stream : {false, true}) {
      std::vector<ChatMessage> messages = turn;
      for (const Step& step : steps) {
        messages.insert(messages.end(), step.added.begin(), step.added.end());
        const ChatPlan plan = plan_of(config, request_of(model, messages, stream), false);
        const std::string name = fmt::format("{} {} {}", model, stream ? "streamed" : "whole", step.name);
        EXPECT_EQ(plan.local, step.local) << name;
        EXPECT_EQ(plan.stalled_on.has_value(), !step.local) << name;
        EXPECT_EQ(plan.road, stream ? ChatRoad::Streaming : step.local ? ChatRoad::FastLocal : ChatRoad::Pipeline) << name;
      }
    }
  }
  // A turn that outgrows the budget leaves the local model for good: its messages only grow.
  std::vector<ChatMessage> growing = {ask};
  bool was_local = true;
  for (int round = 0; round < 8; ++round) {
    growing.push_back(call(fmt::format("cat file{}", round)));
    growing.push_back(tool_result(std::string(150, 'x')));
    const ChatPlan plan = plan_of(config, request_of("gpt", growing, true), false);
    EXPECT_TRUE(was_local || !plan.local) << round;
    was_local = plan.local;
    EXPECT_FALSE(plan.stalled_on) << round;
  }
  EXPECT_FALSE(was_local) << "the turn outgrew 1,500 characters";
  // The keyword classifier keeps no turn: the repeated call goes on to the local model.
  config.routing.fast_classifier = "keywords";
  std::vector<ChatMessage> repeated = {ask, call("ls src"), tool_result("a"), call("ls src")};
  EXPECT_TRUE(plan_of(config, request_of("gpt", repeated, true), false).local);
}

// Why a request went where it went, as its history row keeps it: from the plan on the roads that
// decide by it, and from the pipeline's outcome on the pipeline's road.
TEST(HistoryReason, EachRoadNamesWhyItsRequestWentWhereItWent) {
  using history::Reason;
  const auto ls = calling({{"bash", R"({"command":"ls src"})"}});
  const std::vector<ChatMessage> stalled = {user("list the files in src"), ls, tool_result("a.cpp"), ls};
  struct Case {
    const char* name;
    ChatCompletionRequest request;
    bool bypass;
    Reason reason;
    std::function<void(Config&)> adjust = nullptr;
  };
  const std::vector<Case> cases = {
      {"whole with bypass", request_of("gpt", kShell), true, Reason::Bypass},
      {"streamed with bypass is decided as any stream", request_of("gpt", kShell, true), true, Reason::KeywordMatch},
      {"the local model named", request_of(std::string(kLocalModel), kDesign, true), false, Reason::LocalModelNamed},
      {"a fast intent that fits", request_of("gpt", kMeta), false, Reason::KeywordMatch},
      {"the same by the assistant classifier", request_of("gpt", kShell, true), false, Reason::AssistantMatch,
       [](Config& c) { c.routing.fast_classifier = "assistant"; }},
      {"a fast intent that does not fit", request_of("gpt", kShell, true), false, Reason::BudgetExceeded,
       [](Config& c) { c.llm.max_context = 100; }},
      {"nothing asked for the local model", request_of("gpt", kDesign, true), false, Reason::NoLocalMatch},
      {"a background model", request_of("claude-haiku-4-5", kDesign), false, Reason::BackgroundModel,
       [](Config& c) { c.routing.local_models = {"*haiku*"}; }},
      {"a background model that does not fit", request_of("claude-haiku-4-5", kDesign, true), false,
       Reason::BudgetExceeded, [](Config& c) { c.routing.local_models = {"*haiku*"}; c.llm.max_context = 100; }},
      {"a stalled turn", request_of("gpt", stalled, true), false, Reason::StalledTurn,
       [](Config& c) { c.routing.fast_classifier = "assistant"; }},
  };
  for (const Case& c : cases) {
    Config config = entry_config();
    if (c.adjust) c.adjust(config);
    EXPECT_EQ(as_str(reason_of(config.routing, plan_of(config, c.request, c.bypass))), as_str(c.reason)) << c.name;
  }

  const auto outcome = [](Intent intent, float confidence, bool fast_fallback) {
    PipelineResult result;
    result.classification = {intent, confidence};
    result.fast_fallback = fast_fallback;
    return result;
  };
  RoutingConfig routing;  // threshold 0.8
  routing.remote_only_intents = {"review"};
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Shell, 0.9f, false)), Reason::ModelClassifier);
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Shell, 0.5f, false)), Reason::LowConfidence);
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Shell, std::numeric_limits<float>::quiet_NaN(), false)),
            Reason::LowConfidence);
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Review, 0.9f, false)), Reason::IntentRule);
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Shell, 0.5f, true)), Reason::KeywordFallback);
  routing.fast_classifier = "assistant";
  EXPECT_EQ(pipeline_reason(routing, outcome(Intent::Shell, 0.9f, true)), Reason::AssistantFallback);
}

TEST(PlanRequest, OnlyALocalRefusalThatNamesTheContextIsAnOverflow) {
  struct Case {
    std::string_view text;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {R"({"error":"the request exceeds the available context size"})", true},
      {"prompt tokens exceed the limit", true},
      {"context window full", true},
      {"Context window full", false},  // letter case as written
      {"EXCEEDED", false},
      {R"({"error":"bad request"})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
}

}  // namespace
}  // namespace quorvant
