/*
 * Checks how a model's free-form text becomes an intent and how that intent becomes a route. The
 * parsing tests call the static parser on plain strings. The asking tests start a server inside
 * `run_async`, build a classifier on its address and carry the outcome and the recorded request
 * out of the coroutine, so the assertions run after the server is gone. The routing tests feed
 * hand-made classifications to the decision and read its debug line from the shared log capture,
 * which has to be cleared before each decision.
 */
#include "intent.hpp"

#include "fake_model.hpp"
#include "platform/http_client.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/messages.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quorvant {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LogCapture;
using test::message;
using test::user;
using test::run_async;

// Sets just the endpoint and leaves the rest of the model settings at their defaults. A
// configuration that `create` refuses is thrown, since a fatal assertion cannot be used in a
// function that returns a value.
IntentClassifier make_classifier(std::string endpoint, RoutingConfig routing = RoutingConfig()) {
  LlmConfig llm;
  llm.endpoint = std::move(endpoint);
  auto classifier = IntentClassifier::create(std::move(llm), std::move(routing));
  if (!classifier) throw std::runtime_error(classifier.error().to_string());
  return std::move(classifier).value();
}

// ---------------------------------------------------------------------------------------------
// Reading the model's answer.

IntentClassification classification(Intent intent, float confidence, std::string reasoning,
                                    std::optional<std::string> sub_intent = std::nullopt) {
  // The members are filled by position, so their order in `IntentClassification` matters.
  // Comparisons against the result cover `sub_intent` too: leaving it out means that none is
  // expected.
  return {intent, confidence, std::move(reasoning), std::move(sub_intent)};
}

// This is the parsed form of `kShellObject` below. The two have to be changed together, because
// many tests send the one and expect the other.
const IntentClassification kShellListsFiles = classification(Intent::Shell, 0.9f, "lists files");
// What valid JSON yields when it has no usable member. It is a successful result, unlike text that
// is not JSON, which is an error.
const IntentClassification kDefaults = classification(Intent::Unknown, 0.0f, "No reasoning provided");
constexpr std::string_view kShellObject = R"({"intent": "SHELL", "confidence": 0.9, "reasoning": "lists files"})";

// The text a model might give and what the parser makes of it. The distinction that matters is
// between no expectation, which means an error, and an expectation of `kDefaults`, which means
// success with nothing usable.
struct ParseCase {
  const char* name;
  std::string answer;
  std::optional<IntentClassification> expected;  // none: an Intent error
};

TEST(ParseClassificationResponse, CutsTheJsonOutOfTheAnswer) {
  const std::string object(kShellObject);
  // Without a usable fence the cut runs from the first "{" to the last "}". Two objects therefore
  // become "{...} or {...}", which is not JSON, while "} [1, 2] {" falls through to the brackets
  // and parses as an array. An array, string or number is valid JSON without members and gives the
  // defaults. For the inner array, a cut ending at "]" would have parsed, so the expected error
  // pins that it runs on to the closing fence. Mistyped members are replaced one by one, and of a
  // repeated member the last counts.
  const std::vector<ParseCase> cases = {
      {"plain object", object, kShellListsFiles},
      {"prose around it", "Sure! Here it is: " + object + " Hope that helps.", kShellListsFiles},
      {"json fence", "```json\n" + object + "\n```", kShellListsFiles},
      {"json fence without a closing fence", "```json\n" + object + "\n", kShellListsFiles},
      // The fence rule cuts at the closing fence; the outermost braces would take in the remark.
      {"json fence with braces after it", "Here:\n```json\n" + object + "\n```\nAsk me {anything}.", kShellListsFiles},
      {"plain fence", "```\n" + object + "\n```", kShellListsFiles},
      // A "[" after the fence is taken first, even inside the object: the cut is not JSON.
      {"json fence with an inner array",
       "```json\n{\"intent\": \"DEBUG\", \"tags\": [\"a\", \"b\"], \"confidence\": 0.9}\n```", std::nullopt},
      {"json fence holding an array", "```json\n[" + object + "]\n```", kDefaults},
      {"json fence after the object and no bracket after it", object + " ```json", kShellListsFiles},
      {"two objects", object + " or " + object, std::nullopt},
      {"braces reversed", "} SHELL {", std::nullopt},
      {"braces reversed around an array", "} [1, 2] {", kDefaults},
      {"no braces", "SHELL", std::nullopt},
      {"nothing", "", std::nullopt},
      {"white space only", " \n\t", std::nullopt},
      // Unicode white space (ideographic space, no-break space) is trimmed, not only ASCII.
      {"a number between Unicode blanks", "\u3000 42 \u00a0", kDefaults},
      {"a JSON string", "\"SHELL\"", kDefaults},
      {"a number", "0.9", kDefaults},
      {"mistyped members", R"({"intent": 5, "confidence": "0.8", "reasoning": ["x"], "sub_intent": 7})", kDefaults},
      {"null members", R"({"intent": null, "confidence": null, "reasoning": null, "sub_intent": null})", kDefaults},
      {"members missing", "{}", kDefaults},
      {"lower-case intent", R"({"intent": "debug", "confidence": 1})",
       classification(Intent::Debug, 1.0f, "No reasoning provided")},
      {"intent without underscore", R"({"intent": "SimpleCode"})",
       classification(Intent::SimpleCode, 0.0f, "No reasoning provided")},
      {"unknown intent name", R"({"intent": "CODE_REVIEW", "confidence": 0.9, "reasoning": "r", "sub_intent": "s"})",
       classification(Intent::Unknown, 0.9f, "r", "s")},
      {"repeated member", R"({"intent": "SHELL", "intent": "META"})",
       classification(Intent::Meta, 0.0f, "No reasoning provided")},
  };
  for (const ParseCase& c : cases) {
    auto parsed = IntentClassifier::parse_classification_response(c.answer);
    if (!c.expected) {
      // Fatal because the next lines read the error, which a successful result does not have.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Intent) << c.name;
      // Just the prefix is checked here, as the rest is the JSON reader's own text and differs
      // from row to row.
      EXPECT_TRUE(parsed.error().message().starts_with("Failed to parse intent classification: "))
          << c.name << ": " << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().to_string();
    // The confidence is compared exactly. That works because 0.9 in the text is rounded to the
    // same single-precision value as the literal 0.9f.
    EXPECT_EQ(parsed.value(), *c.expected) << c.name;
  }
}

TEST(ParseClassificationResponse, ErrorCarriesTheReadersText) {
  // The text has no braces, brackets or fence, so nothing is cut out and the whole answer goes to
  // the reader. The expected text is taken from the reader itself, so a change of its wording does
  // not break this test.
  auto parsed = IntentClassifier::parse_classification_response("Sure: SHELL ");
  ASSERT_FALSE(parsed.has_value());
  // The trimmed answer is what the reader saw.
  EXPECT_EQ(parsed.error().to_string(), "Intent classification error: Failed to parse intent classification: " +
                                            JsonValue::parse("Sure: SHELL").error().to_string());
}

TEST(ParseClassificationResponse, ConfidenceIsRoundedToSinglePrecisionAndNeverClamped) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // The value is kept as the model gave it: 95 is not taken for a percentage, and -2 stays
  // negative. 1e-50 lies below the smallest single-precision number and becomes 0. 1e300 still
  // fits a double but exceeds the range of a float, so it becomes infinity and not an error.
  const std::vector<std::pair<std::string, float>> cases = {
      {"0.9", 0.9f},
      {"1", 1.0f},
      {"1.5", 1.5f},
      {"-2", -2.0f},
      {"95", 95.0f},
      {"0.1", 0.1f},
      {"0.30000001192092896", 0.3f},  // the double nearest 0.3f reads back as 0.3f
      {"1e-50", 0.0f},
      {"3.40282356e38", std::numeric_limits<float>::max()},  // just below halfway to 2^128
      {"3.4028235677973366e38", kInfinity},                 // halfway: ties to even, which is infinity
      {"1e300", kInfinity},
      {"-1e300", -kInfinity},
  };
  for (const auto& [number, expected] : cases) {
    // The object has the confidence alone, so each row also shows that a missing intent or
    // reasoning does not stop the number from being read.
    auto parsed = IntentClassifier::parse_classification_response(R"({"confidence": )" + number + "}");
    ASSERT_TRUE(parsed.has_value()) << number << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed.value().confidence, expected) << number;
  }
}

// ---------------------------------------------------------------------------------------------
// Asking the model.

TEST(IntentClassifier, ClassificationPromptIsTheFixedSixteenLines) {
  // The prompt is spelled out a second time, line by line, so that an accidental edit of the
  // constant fails here. An intended edit has to change this list and the size below as well.
  const std::vector<std::string_view> lines = {
      "You are an intent classifier for a code assistant.",
      "Classify the user's request into one of these categories:",
      "",
      "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)",
      "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes",
      "- DEBUG: Error log analysis, stack trace investigation, debugging help",
      "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design",
      R"(- EXPLORATION: "How does this work?", "Find where X is defined", understanding codebases)",
      "- REVIEW: Code review, security audit, performance analysis",
      "- META: Questions about the AI itself, conversation management",
      "- VISION: User references an image, screenshot, or diagram",
      "",
      "Respond with a JSON object:",
      R"({"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", "sub_intent": optional})",
      "",
      "Only output the JSON, nothing else.",
  };
  std::string joined;
  // The line feed goes in front of every line but the first. Sixteen lines thus give fifteen line
  // feeds and none at the end, where the user's text is later attached.
  for (std::size_t i = 0; i < lines.size(); ++i) joined.append(i ? "\n" : "").append(lines[i]);
  EXPECT_EQ(IntentClassifier::kClassificationPrompt.size(), 872u);
  EXPECT_EQ(IntentClassifier::kClassificationPrompt, joined);
  // The fake server keeps its own copy of the system message. This fails as soon as the two copies
  // drift apart.
  EXPECT_EQ(fake::kClassifierSystemPrompt, IntentClassifier::kSystemMessage);
}

// An empty `seen` means that the model was not called at all, which some tests expect. The outcome
// alone could not show this.
struct Asked {
  Result<IntentClassification> outcome;
  std::optional<test::ReceivedRequest> seen;  // what the model was sent
};

// Classifies `messages` with a scripted model that answers every question with kShellObject.
Asked ask_scripted_model(const std::vector<ChatMessage>& messages, RoutingConfig routing = RoutingConfig()) {
  // Declared outside the coroutine because the server's handler writes to it while the loop runs.
  // A second request would overwrite the first.
  std::optional<test::ReceivedRequest> seen;
  auto outcome = run_async([&]() -> asio::awaitable<Result<IntentClassification>> {
    auto server = co_await test::ScriptedServer::start(test::answer_each([&](const test::ReceivedRequest& request) {
      seen = request;
      // A complete chat completion whose content opens a json fence and does not close it, so
      // these tests also pass through the parser's tolerance for that. The string view is
      // converted to a string first because the two types cannot be joined with "+". The extra
      // braces around the choice make an array of one object.
      const json answer = {
          {"id", "c"},
          {"object", "chat.completion"},
          {"created", 1},
          {"model", "m"},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", std::string("```json\n") + std::string(kShellObject)}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}},
      };
      return test::response_bytes(200, answer.dump());
    }));
    // Built inside the coroutine since the server's port is known only once it has started. The
    // classifier and the server both live until the answer has been awaited.
    const IntentClassifier classifier = make_classifier(server->url(), routing);
    co_return co_await classifier.classify(messages);
  });
  return {std::move(outcome), std::move(seen)};
}

// The two messages of a classification question about `user_text`.
json classification_question(const std::string& user_text) {
  // Callers compare this with the parsed request, so the order of members and the escaping in the
  // sent bytes do not matter. The order of the two messages does, because they form an array.
  return {
      {{"role", "system"}, {"content", IntentClassifier::kSystemMessage}},
      {{"role", "user"},
       {"content", std::string(IntentClassifier::kClassificationPrompt) + "\n\nUser request:\n" + user_text}},
  };
}

TEST(IntentClassifier, SendsTheLastUserTextVerbatimAfterThePrompt) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string user_text;
  };
  // Quotes, a line feed, a backslash, reversed braces and an open fence: text that would damage
  // the request if it were pasted in unescaped, or mislead the parser if it were applied to the
  // question.
  const std::string tricky = "list \"src\"\n\\n }{ ```json [";
  // The last user message is chosen, not the last message, so a trailing assistant turn is
  // skipped. A message with just an image is still asked about, with an empty text after the
  // prompt. An empty string or an empty list of parts leads to no call, as a later test shows.
  const std::vector<Case> cases = {
      {"text after an assistant message",
       {user("earlier"), user(tricky), message(MessageRole::Assistant, "ls -la")},
       tricky},
      {"parts joined by line feeds, images left out",
       {user(MessageContent::Parts{ContentPart::text_part("one"), ContentPart::image_part({"http://x/a.png", {}}),
                                   ContentPart::text_part("two")})},
       "one\ntwo"},
      {"only an image part", {user(MessageContent::Parts{ContentPart::image_part({"http://x/a.png", {}})})}, ""},
  };
  for (const Case& c : cases) {
    const Asked asked = ask_scripted_model(c.messages);
    ASSERT_TRUE(asked.outcome.has_value()) << c.name << ": " << asked.outcome.error().to_string();
    EXPECT_EQ(asked.outcome.value(), kShellListsFiles) << c.name;
    // Guards the dereference below. It also tells a missing call apart from a wrong question.
    ASSERT_TRUE(asked.seen) << c.name;
    EXPECT_EQ(json::parse(asked.seen->body)["messages"], classification_question(c.user_text)) << c.name;
  }
}

// With the assistant classifier on the request path, the model is asked about the same words:
// those the user typed in the message that opens the turn, without the assistant's reminders,
// pasted blocks or tool results.
TEST(IntentClassifier, WithTheAssistantClassifierAsksAboutTheUsersOwnWords) {
  RoutingConfig routing;
  // This setting changes which words are sent. Under the default one, the test above expects the
  // text verbatim, fences included.
  routing.fast_classifier = "assistant";
  // The first part is nothing but a reminder and is dropped whole. From the second the fenced
  // block is removed, while the line feeds before and after it remain. "fail?" and "it passed"
  // therefore end up separated by an empty line in the expected question.
  const MessageContent turn(MessageContent::Parts{
      ContentPart::text_part("<system-reminder>\nrun the build\n</system-reminder>"),
      ContentPart::text_part("why does this fail?\n```\nassert x == 1\n```\nit passed yesterday")});
  // The turn goes on with an assistant and a tool message. The question still has to come from the
  // user message that opened it, and "1 failed" must not appear in it.
  const std::vector<ChatMessage> messages = {user(turn), message(MessageRole::Assistant, "calling pytest"),
                                             message(MessageRole::Tool, "1 failed")};
  const Asked asked = ask_scripted_model(messages, routing);
  ASSERT_TRUE(asked.outcome.has_value()) << asked.outcome.error().to_string();
  EXPECT_EQ(asked.outcome.value(), kShellListsFiles);
  ASSERT_TRUE(asked.seen);
  EXPECT_EQ(json::parse(asked.seen->body)["messages"],
            classification_question("why does this fail?\n\nit passed yesterday"));

  // Only reminders: no words of the user's, no question to the model.
  const Asked nothing = ask_scripted_model({user(MessageContent::Parts{turn.parts()->front()})}, routing);
  ASSERT_TRUE(nothing.outcome.has_value());
  EXPECT_EQ(nothing.outcome.value(), classification(Intent::Unknown, 0.0f, "No user message found"));
  EXPECT_FALSE(nothing.seen);
}

TEST(IntentClassifier, NoUserTextMeansNoModelCall) {
  // In the last two rows an earlier user message does have text. It is not used in place of the
  // empty last one, since that would classify a request already dealt with.
  const std::vector<std::pair<const char*, std::vector<ChatMessage>>> cases = {
      {"no messages", {}},
      {"system and assistant only", {message(MessageRole::System, "s"), message(MessageRole::Assistant, "a")}},
      {"last user text empty", {user("list the files"), message(MessageRole::Assistant, "a"), user("")}},
      {"last user parts empty", {user("list the files"), user(MessageContent::Parts{})}},
  };
  for (const auto& [name, messages] : cases) {
    std::size_t received = 0;
    auto outcome = run_async([&]() -> asio::awaitable<Result<IntentClassification>> {
      // A working model is started although no call is expected. With a dead endpoint, a call made
      // by mistake would not be recorded and the count below would prove nothing.
      auto model = (co_await fake::FakeModel::start(fake::FakeModelOptions())).value();
      const IntentClassifier classifier = make_classifier(model->base_url() + "/v1/chat/completions");
      auto result = co_await classifier.classify(messages);
      // Read before the coroutine ends, because the model and its list of requests are destroyed
      // with it.
      received = model->requests().size();
      co_return result;
    });
    ASSERT_TRUE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.value(), classification(Intent::Unknown, 0.0f, "No user message found")) << name;
    EXPECT_EQ(received, 0u) << name;
  }
}

// The HTTP call succeeds and the completion is well formed, but it holds no choice to read text
// from. This has to end as an Intent error like unreadable text, and not as a successful Unknown
// classification.
TEST(IntentClassifier, AnswerWithoutChoicesIsNotJson) {
  auto outcome = run_async([&]() -> asio::awaitable<Result<IntentClassification>> {
    auto server = co_await test::ScriptedServer::start(test::answer_each([](const test::ReceivedRequest&) {
      return test::response_bytes(
          200, R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})");
    }));
    const IntentClassifier classifier = make_classifier(server->url());
    const std::vector<ChatMessage> messages = {user("hello")};
    co_return co_await classifier.classify(messages);
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Intent);
}

// ---------------------------------------------------------------------------------------------
// The routing decision.

struct RoutingCase {
  Intent intent;
  float confidence;
  // Where the confidence suffices, this matters in the table for UNKNOWN alone. Below the
  // threshold it decides the route for every intent that is not in a list.
  bool fallback_to_remote;
  std::vector<std::string> local_only;
  std::vector<std::string> remote_only;
  Route route;
  // The exact debug line, which also labels the row when it fails. It tells apart decisions that
  // share a route, such as an explicit LOCAL_ONLY and one from high confidence.
  std::string line;
};

TEST(RoutingDecision, ListsThenConfidenceTableThenFallback) {
  // A comparison of NaN with the threshold is false, so NaN has to land with the low confidences
  // and must not slip through as confident.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  using S = std::vector<std::string>;
  // The rows follow the order of the decision: lists, then the threshold, then the table. META
  // with 0.9 in both lists goes local because that list is looked at first. 0.79999995 is the
  // float just below 0.8 and already counts as low, and it is printed with enough digits to be
  // told from 0.8. "SHELL " and "SHEL" do not match SHELL, so that row falls through to the table.
  const std::vector<RoutingCase> cases = {
      // Confident: the table per intent. Equal to the threshold counts as confident.
      {Intent::Shell, 0.8f, true, {}, {}, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {Intent::Meta, 0.9f, true, {}, {}, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
      {Intent::SimpleCode, 0.8f, true, {}, {}, Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {Intent::Debug, 0.85f, false, {}, {}, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {Intent::Review, 1.0f, true, {}, {}, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {Intent::Vision, 0.8f, true, {}, {}, Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {Intent::Architecture, 0.95f, true, {}, {}, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {Intent::Exploration, 0.8f, false, {}, {}, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
      {Intent::Unknown, 0.9f, true, {}, {}, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {Intent::Unknown, 0.9f, false, {}, {}, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      // A model's 1.5 is not clamped: confident like any value above the threshold.
      {Intent::Shell, 1.5f, true, {}, {}, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      // Below the threshold (and NaN), whatever the intent.
      {Intent::Debug, 0.75f, true, {}, {}, Route::RemoteOnly,
       "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
      {Intent::Unknown, 0.3f, true, {}, {}, Route::RemoteOnly,
       "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
      {Intent::Shell, 0.0f, true, {}, {}, Route::RemoteOnly,
       "Routing: SHELL (0) -> REMOTE_ONLY (low confidence fallback)"},
      {Intent::Shell, 0.79999995f, true, {}, {}, Route::RemoteOnly,
       "Routing: SHELL (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
      {Intent::Architecture, 0.5f, false, {}, {}, Route::LocalThenRemote,
       "Routing: ARCHITECTURE (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
      {Intent::Meta, -2.0f, false, {}, {}, Route::LocalThenRemote,
       "Routing: META (-2) -> LOCAL_THEN_REMOTE (low confidence)"},
      {Intent::Shell, kNaN, true, {}, {}, Route::RemoteOnly,
       "Routing: SHELL (nan) -> REMOTE_ONLY (low confidence fallback)"},
      // Explicit lists win at any confidence, local before remote; ASCII case ignored, exact length.
      {Intent::Debug, kNaN, true, S{"debug"}, {}, Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {Intent::Debug, 0.1f, true, S{"SHELL", "DeBuG"}, {}, Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {Intent::Shell, 1.0f, true, {}, S{"SHELL"}, Route::RemoteOnly, "Routing: SHELL -> REMOTE_ONLY (explicit)"},
      {Intent::Meta, 0.9f, true, S{"meta"}, S{"META"}, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (explicit)"},
      {Intent::Shell, 0.9f, true, {}, S{"SHELL ", " SHELL", "SHEL", "SHELLS"}, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {Intent::SimpleCode, 0.9f, true, {}, S{"SIMPLECODE", "simple-code"}, Route::LocalThenRemote,
       "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {Intent::Unknown, 0.1f, false, {}, S{"unknown"}, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
  };
  // The decision never calls the model; one HTTP client serves every classifier here.
  const std::shared_ptr<net::HttpClient> http = net::HttpClient::create(net::ClientOptions()).value();
  for (const RoutingCase& c : cases) {
    RoutingConfig routing;
    // A float like the confidences in the rows, so the rows with 0.8f meet the threshold exactly
    // and test the equal case.
    routing.confidence_threshold = 0.8f;
    routing.uncertain_fallback_to_remote = c.fallback_to_remote;
    routing.local_only_intents = c.local_only;
    routing.remote_only_intents = c.remote_only;
    // Constructed directly and not through `make_classifier`, so that the shared HTTP client can
    // be passed in.
    const IntentClassifier classifier(LlmClient(LlmConfig(), http), routing);
    LogCapture::instance().clear();
    // The reasoning is a filler: the route depends on the intent, the confidence and the settings.
    const Route route = classifier.make_routing_decision(classification(c.intent, c.confidence, "r"));
    EXPECT_EQ(route, c.route) << c.line;
    // Comparing the whole list demands exactly one debug line per decision. A further line from
    // this module would fail the row, as would a missing one.
    EXPECT_EQ(LogCapture::instance().messages("debug", "quorvant::intent"), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace quorvant
