// The chat entry's decisions as pure functions over values: the two request headers, the road of a
// parsed request, and the local placeholder answer.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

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

TEST(DecideRoad, FollowsTheDecisionTableFirstMatchWins) {
  struct Case {
    const char* name;
    ChatCompletionRequest request;
    bool bypass;
    ChatRoad road;
    bool classified;
    std::function<void(Config&)> adjust = nullptr;
  };
  const std::string local(kLocalModel);
  const std::vector<Case> cases = {
      {"streamed", request_of("gpt", kShell, true), false, ChatRoad::Streaming, false},
      {"streamed with bypass", request_of(local, kShell, true), true, ChatRoad::Streaming, false},
      {"whole with bypass, even naming the local model with a fast intent", request_of(local, kShell), true,
       ChatRoad::UpstreamPassthrough, false},
      {"stream false is whole", request_of("gpt", kShell, false), true, ChatRoad::UpstreamPassthrough, false},
      {"fast intent SHELL at the threshold", request_of("gpt", kShell), false, ChatRoad::FastLocal, true},
      {"fast intent META", request_of("gpt", kMeta), false, ChatRoad::FastLocal, true},
      {"local model named: classified but not used", request_of(local, kShell), false, ChatRoad::LocalModel, true},
      {"local model named, other intent", request_of(local, kDesign), false, ChatRoad::LocalModel, true},
      {"intent not listed", request_of("gpt", kDesign), false, ChatRoad::Pipeline, true},
      {"no messages at all", request_of("gpt", {}), false, ChatRoad::Pipeline, true},
      {"the model name compares byte for byte", request_of("Local-Model", kDesign), false, ChatRoad::Pipeline, true},
      {"confidence just below the threshold", request_of("gpt", kShell), false, ChatRoad::Pipeline, true,
       [](Config& c) { c.routing.confidence_threshold = 0.81f; }},
      {"a threshold that is not a number", request_of("gpt", kMeta), false, ChatRoad::Pipeline, true,
       [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN(); }},
      {"listed in lower case", request_of("gpt", kDesign), false, ChatRoad::FastLocal, true,
       [](Config& c) {
         c.routing.fast_local_intents = {"architecture"};
         c.routing.confidence_threshold = 0.7f;
       }},
      {"nothing listed", request_of("gpt", kShell), false, ChatRoad::Pipeline, true,
       [](Config& c) { c.routing.fast_local_intents.clear(); }},
  };
  for (const Case& c : cases) {
    Config config = entry_config();
    if (c.adjust) c.adjust(config);
    const RoadDecision decision = decide_road(config, c.request, c.bypass);
    EXPECT_EQ(as_str(decision.road), as_str(c.road)) << c.name;
    EXPECT_EQ(decision.classification.has_value(), c.classified) << c.name;
    EXPECT_EQ(decision.fast_local, c.road == ChatRoad::FastLocal) << c.name;
    EXPECT_EQ(decision.local_messages.empty(), decision.road != ChatRoad::FastLocal) << c.name;
  }
}

TEST(DecideRoad, FastRouteCutsTheConversationToThreeQuartersOfTheLocalContext) {
  // 8192 tokens give a budget of 6144 tokens, 12,288 characters: the newest user message and the
  // assistant message fit (1,200 + 1,200), the first user message does not (another 10,200).
  const std::vector<ChatMessage> messages = {
      message(MessageRole::System, "be brief"),
      user(std::string(10000, 'a')),
      message(MessageRole::Assistant, std::string(1000, 'b')),
      user("now list the files " + std::string(980, 'c')),
  };
  const RoadDecision decision = decide_road(entry_config(), request_of("gpt", messages), false);
  EXPECT_EQ(decision.road, ChatRoad::FastLocal);
  ASSERT_TRUE(decision.classification);
  EXPECT_EQ(decision.classification->intent, Intent::Shell);
  EXPECT_EQ(decision.classification->confidence, 0.8f);
  // The window opened with the assistant message, which goes: system first, then the user message.
  EXPECT_EQ(decision.local_messages, (std::vector<ChatMessage>{messages[0], messages[3]}));
}

TEST(DecideRoad, WhenNothingFitsTheRequestGoesOnUnchangedToThePipeline) {
  Config config = entry_config();
  config.llm.max_context = 100;  // 75 tokens, 150 characters: less than one message's overhead
  const RoadDecision decision = decide_road(config, request_of("gpt", kShell), false);
  EXPECT_EQ(decision.road, ChatRoad::Pipeline);
  EXPECT_TRUE(decision.fast_local);
  EXPECT_TRUE(decision.local_messages.empty());

  // A system message alone is something: the fast route applies with it.
  std::vector<ChatMessage> with_system = kShell;
  with_system.insert(with_system.begin(), message(MessageRole::System, "sys"));
  const RoadDecision system_only = decide_road(config, request_of("gpt", with_system), false);
  EXPECT_EQ(system_only.road, ChatRoad::FastLocal);
  EXPECT_EQ(system_only.local_messages, (std::vector<ChatMessage>{with_system[0]}));
}

TEST(LocalPlaceholder, EstimateDividesEachMessageByFour) {
  const MessageContent::Parts parts = {ContentPart::text_part("abcd"), ContentPart::image_part({"x.png"}),
                                       ContentPart::text_part("efg")};
  struct Case {
    std::vector<ChatMessage> messages;
    std::uint64_t estimate;
  };
  const std::vector<Case> cases = {
      {{user("12345"), message(MessageRole::Assistant, "123")}, 1},  // 5/4 + 3/4
      {{user("123"), user("123"), user("123"), user("123")}, 0},
      {{user(parts)}, 2},  // "abcd\nefg" is 8 bytes
      {{user("\xC3\xA9\xC3\xA9")}, 1},  // bytes, not characters
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_prompt_tokens(c.messages), c.estimate);
}

TEST(LocalPlaceholder, AnswerIsCompactWithKeysInByteOrder) {
  EXPECT_EQ(local_placeholder_answer("local-model", 1, 1700000123),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVANT.",)"
            R"("role":"assistant"}}],"created":1700000123,"id":"quorvant-local","model":"local-model",)"
            R"("object":"chat.completion","usage":{"completion_tokens":8,"prompt_tokens":1,"total_tokens":9}})");
  // The model name is the configured one, written as a JSON string whatever it holds.
  const auto answer = nlohmann::json::parse(local_placeholder_answer("a\"b", 0, 0));
  EXPECT_EQ(answer["model"], "a\"b");
  EXPECT_EQ(answer["usage"]["total_tokens"], 8);
}

}  // namespace
}  // namespace quorvant
