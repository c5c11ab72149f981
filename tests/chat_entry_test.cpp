// The chat entry's decisions as pure functions over values: the two request headers and the plan
// of a parsed request.

#include <gtest/gtest.h>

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
      {"streamed naming the local model", request_of(local, kDesign, true), false, ChatRoad::Streaming, true, false,
       Goes::Local},
      {"streamed naming the local model with a fast intent: untruncated", request_of(local, kShell, true), true,
       ChatRoad::Streaming, true, false, Goes::Local},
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
      {"local model named: classified but not used", request_of(local, kShell), false, ChatRoad::LocalModel, true,
       false, Goes::Local},
      {"local model named, other intent", request_of(local, kDesign), false, ChatRoad::LocalModel, true, false,
       Goes::Local},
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
