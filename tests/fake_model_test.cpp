#include "fake_model.hpp"

#include "platform/http_client.hpp"
#include "support/async_test.hpp"
#include "support/scripted_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvant::fake {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

// What one call to a fake gave: the status, the body bytes received and, if the body broke or
// the call failed, the error.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::optional<net::HttpError> error;
  std::optional<std::string> request_id;  // x-request-id, or Anthropic's request-id
};

asio::awaitable<Outcome> call(net::HttpClient& client, std::string url, std::string body,
                              std::vector<net::Header> headers = std::vector<net::Header>()) {
  Outcome outcome;
  auto response = co_await client.post_json(std::move(url), std::move(body), std::move(headers));
  if (!response) {
    outcome.error = response.error();
    co_return outcome;
  }
  outcome.status = response.value()->status();
  if (auto id = response.value()->header("x-request-id")) outcome.request_id = std::string(*id);
  if (auto id = response.value()->header("request-id")) outcome.request_id = std::string(*id);
  for (;;) {
    auto piece = co_await response.value()->next_chunk();
    if (!piece) {
      outcome.error = piece.error();
      break;
    }
    if (!piece.value()) break;
    outcome.body += *piece.value();
  }
  co_return outcome;
}

std::string chat(std::string_view model, std::string_view user, bool stream = false, bool include_usage = false) {
  json request = {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", user}}})}};
  if (stream) request["stream"] = true;
  if (include_usage) request["stream_options"] = {{"include_usage", true}};
  return request.dump();
}

// The JSON documents of the "data: " events, and whether the stream ended with [DONE].
struct Events {
  std::vector<json> documents;
  bool done = false;
};

Events parse_events(std::string_view body) {
  Events events;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    const std::string_view event = body.substr(at, end - at);
    at = end == std::string_view::npos ? body.size() : end + 2;
    if (!event.starts_with("data: ")) continue;
    const std::string_view data = event.substr(6);
    if (data == "[DONE]") {
      events.done = true;
    } else {
      events.documents.push_back(json::parse(data));
    }
  }
  return events;
}

// Runs `body` with a started fake and a client.
template <class F>
auto with_fake(FakeModelOptions options, F body, net::ClientOptions client_options = {}) {
  return run_async([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModel::start(options);
    if (!fake) {
      ADD_FAILURE() << fake.error().to_string();
      co_return;
    }
    auto client = net::HttpClient::create(client_options).value();
    co_await body(*fake.value(), *client);
  });
}

FakeModelOptions named(std::string name) {
  FakeModelOptions options;
  options.name = std::move(name);
  options.events = 3;
  return options;
}

TEST(FakeModel, WholeAnswerCarriesOneChoiceAndDeterministicUsage) {
  with_fake(named("local"), [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    const std::string request = json{{"model", "some-model"},
                                     {"messages", json::array({{{"role", "system"}, {"content", "abcd"}},
                                                               {{"role", "user"}, {"content", "hello world!"}}})}}
                                    .dump();
    const Outcome outcome = co_await call(client, fake.base_url() + "/v1/chat/completions", request);
    EXPECT_EQ(outcome.status, 200u);
    EXPECT_TRUE(outcome.request_id.has_value());
    const json answer = json::parse(outcome.body);
    EXPECT_EQ(answer["object"], "chat.completion");
    EXPECT_EQ(answer["model"], "some-model");
    EXPECT_EQ(answer["system_fingerprint"], "fake-local");
    EXPECT_EQ(answer["choices"].size(), 1u);
    EXPECT_EQ(answer["choices"][0]["message"], (json{{"role", "assistant"}, {"content", "local-1 local-2 local-3"}}));
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
    // 16 bytes of message text: 4 prompt tokens; three words answered.
    EXPECT_EQ(answer["usage"], (json{{"prompt_tokens", 4}, {"completion_tokens", 3}, {"total_tokens", 7}}));
  });
}

TEST(FakeModel, StreamedAnswerSendsOneEventPerWordThenUsageWhenAskedThenDone) {
  for (const bool include_usage : {true, false}) {
    with_fake(named("remote"), [&](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
      const Outcome outcome =
          co_await call(client, fake.base_url() + "/chat/completions", chat("m", "12345678", true, include_usage));
      EXPECT_EQ(outcome.status, 200u);
      EXPECT_FALSE(outcome.error.has_value());
      const Events events = parse_events(outcome.body);
      EXPECT_TRUE(events.done);
      std::string content;
      std::size_t content_events = 0;
      std::vector<json> usage_events;
      for (const json& event : events.documents) {
        EXPECT_EQ(event["object"], "chat.completion.chunk");
        if (event.contains("usage")) {
          usage_events.push_back(event);
          continue;
        }
        const json& delta = event["choices"][0]["delta"];
        if (delta.contains("content")) {
          content += delta["content"].get<std::string>();
          ++content_events;
        }
      }
      EXPECT_EQ(content, "remote-1 remote-2 remote-3");
      EXPECT_EQ(content_events, 3u);
      EXPECT_EQ(events.documents.at(3)["choices"][0]["finish_reason"], "stop");
      EXPECT_EQ(usage_events.size(), include_usage ? 1u : 0u);
      if (include_usage && usage_events.size() == 1) {
        EXPECT_EQ(usage_events[0]["choices"], json::array());
        EXPECT_EQ(usage_events[0]["usage"],
                  (json{{"prompt_tokens", 2}, {"completion_tokens", 3}, {"total_tokens", 5}}));
        EXPECT_EQ(events.documents.back(), usage_events[0]) << "usage comes last, before [DONE]";
      }
    });
  }
}

// An agent's turn: the tools offered, the user's text, and what the agent has done so far.
std::string agent_turn(std::string_view user, bool stream, json earlier = json::array()) {
  json messages = json::array({{{"role", "user"}, {"content", user}}});
  for (json& message : earlier) messages.push_back(std::move(message));
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "read"}}}},
                                  {{"type", "function"}, {"function", {{"name", "bash"}}}}});
  json request = {{"model", "m"}, {"messages", messages}, {"tools", tools}};
  if (stream) {
    request["stream"] = true;
    request["stream_options"] = {{"include_usage", true}};
  }
  return request.dump();
}

// Streamed deltas put together the way clients do: by the call's index, arguments appended.
json assemble_tool_calls(const Events& events) {
  json calls = json::array();
  for (const json& event : events.documents) {
    if (event["choices"].empty() || !event["choices"][0]["delta"].contains("tool_calls")) continue;
    for (const json& piece : event["choices"][0]["delta"]["tool_calls"]) {
      const std::size_t index = piece["index"].get<std::size_t>();
      if (calls.size() <= index) calls.push_back({{"id", piece["id"]}, {"type", piece["type"]},
                                                  {"function", {{"name", piece["function"]["name"]}, {"arguments", ""}}}});
      calls[index]["function"]["arguments"] =
          calls[index]["function"]["arguments"].get<std::string>() + piece["function"]["arguments"].get<std::string>();
    }
  }
  return calls;
}

TEST(FakeModel, ToolDirectiveAnswersLikeAnAgentsProvider) {
  with_fake(named("agent"), [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    const std::string url = fake.base_url() + "/v1/chat/completions";
    const std::string ask = "list it fake:tool=bash fake:tool-arg=command:ls%20-la fake:tool-arg=description:list";
    const json expected_call = {{"id", "call_agent_1"}, {"type", "function"},
                                {"function", {{"name", "bash"}, {"arguments", R"({"command":"ls -la","description":"list"})"}}}};

    const json whole = json::parse((co_await call(client, url, agent_turn(ask, false))).body);
    EXPECT_EQ(whole["choices"][0]["message"],
              (json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({expected_call})}}));
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 1);

    const Events streamed = parse_events((co_await call(client, url, agent_turn(ask, true))).body);
    EXPECT_TRUE(streamed.done);
    json streamed_call = expected_call;
    streamed_call["id"] = "call_agent_2";
    EXPECT_EQ(assemble_tool_calls(streamed), json::array({streamed_call}));
    // Id and name first, with no arguments yet; the finish reason on its own event; usage last.
    EXPECT_EQ(streamed.documents.at(0)["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "");
    EXPECT_EQ(streamed.documents.at(3)["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(streamed.documents.back()["usage"]["completion_tokens"], 1);

    // No tool named: the first offered, without arguments. The tool's answer ends the round.
    const json first = json::parse((co_await call(client, url, agent_turn("go fake:tool", false))).body);
    EXPECT_EQ(first["choices"][0]["message"]["tool_calls"][0]["function"],
              (json{{"name", "read"}, {"arguments", "{}"}}));
    const json answered = json::array({{{"role", "assistant"}, {"content", nullptr},
                                        {"tool_calls", json::array({expected_call})}},
                                       {{"role", "tool"}, {"tool_call_id", "call_agent_1"}, {"content", "a b"}}});
    const json final_answer = json::parse((co_await call(client, url, agent_turn(ask, false, answered))).body);
    EXPECT_EQ(final_answer["choices"][0]["message"]["content"], "agent-1 agent-2 agent-3");
    EXPECT_EQ(final_answer["choices"][0]["finish_reason"], "stop");
    // Without tools offered the directive changes nothing.
    const json plain = json::parse((co_await call(client, url, chat("m", ask))).body);
    EXPECT_EQ(plain["choices"][0]["finish_reason"], "stop");
  });
}

TEST(FakeModel, PromptLargerThanTheContextIsRefusedLikeLocalServersDo) {
  FakeModelOptions options = named("small");
  options.context_tokens = 10;
  with_fake(options, [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    const Outcome outcome =
        co_await call(client, fake.base_url() + "/v1/chat/completions", chat("m", std::string(100, 'x'), true));
    EXPECT_EQ(outcome.status, 400u);
    EXPECT_EQ(
        outcome.body,
        R"({"error":{"code":400,"message":"request (25 tokens) exceeds the available context size (10 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":25,"n_ctx":10}})");
  });
}

TEST(FakeModel, ClassificationAnswerFollowsTheFixedAnswerOrTheUserText) {
  struct Case {
    std::optional<std::string> fixed;
    std::string user_text;
    std::string answer;
  };
  const std::string prompt = "Classify into:\n- SHELL: files\n- DEBUG: errors\n\nUser request:\n";
  const std::vector<Case> cases = {
      {std::nullopt, prompt + "please DEBUG this",
       R"({"confidence":0.9,"intent":"DEBUG","reasoning":"chosen by fake model c"})"},
      // Only the user's own text counts, not the category list of the prompt before it.
      {std::nullopt, prompt + "list the files",
       R"({"confidence":0.5,"intent":"UNKNOWN","reasoning":"chosen by fake model c"})"},
      {std::nullopt, prompt + "SHELLS and DEBUGGING and META",
       R"({"confidence":0.9,"intent":"META","reasoning":"chosen by fake model c"})"},
      {std::nullopt, prompt + "SHELL but fake:intent=REVIEW fake:confidence=0.25",
       R"({"confidence":0.25,"intent":"REVIEW","reasoning":"chosen by fake model c"})"},
      {"SHELL", prompt + "please DEBUG this",
       R"({"confidence":0.9,"intent":"SHELL","reasoning":"chosen by fake model c"})"},
      {"Sure! {\"intent\": \"DEBUG\"}", prompt + "x", "Sure! {\"intent\": \"DEBUG\"}"},
  };
  for (const Case& c : cases) {
    FakeModelOptions options = named("c");
    options.classification = c.fixed;
    Directives directives;
    directives.read(c.user_text);
    EXPECT_EQ(classification_answer(c.user_text, directives, options), c.answer) << c.user_text;
  }
}

TEST(FakeModel, AnswersTheClassifierPromptWithAClassificationAsContent) {
  with_fake(named("local"), [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    const std::string request =
        json{{"model", "local-model"},
             {"messages", json::array({{{"role", "system"}, {"content", kClassifierSystemPrompt}},
                                       {{"role", "user"},
                                        {"content", "Categories...\n\nUser request:\nwhy does this crash? DEBUG"}}})}}
            .dump();
    const Outcome outcome = co_await call(client, fake.base_url() + "/v1/chat/completions", request);
    const json content = json::parse(json::parse(outcome.body)["choices"][0]["message"]["content"].get<std::string>());
    EXPECT_EQ(content["intent"], "DEBUG");
    EXPECT_EQ(content["confidence"], 0.9);
  });
}

TEST(FakeModel, DirectivesAreReadFromWordsWithTheFakePrefix) {
  struct Case {
    std::string text;
    Directives expected;
  };
  const std::vector<Case> cases = {
      {"gpt-4o fake:status=503", {.status = 503}},
      {"fake:cut=1000,fake:delay-ms=50;fake:events=100", {.cut = 1000, .delay = 50ms, .events = 100}},
      {"please hold fake:hang now", {.hang = true}},
      {"fake:whole fake:empty", {.whole = true, .empty = true}},
      {"fake:status=401 fake:echo-auth", {.status = 401, .echo_auth = true}},
      {"fake:intent=SHELL fake:confidence=0.75", {.intent = "SHELL", .confidence = 0.75}},
      // Unknown keys, bad numbers and text without the prefix change nothing.
      {"fake:status=abc fake:colour=red status=500 fake:events=-1", {}},
  };
  for (const Case& c : cases) {
    Directives read;
    read.read(c.text);
    EXPECT_EQ(read.status, c.expected.status) << c.text;
    EXPECT_EQ(read.cut, c.expected.cut) << c.text;
    EXPECT_EQ(read.delay, c.expected.delay) << c.text;
    EXPECT_EQ(read.events, c.expected.events) << c.text;
    EXPECT_EQ(read.hang, c.expected.hang) << c.text;
    EXPECT_EQ(read.whole, c.expected.whole) << c.text;
    EXPECT_EQ(read.empty, c.expected.empty) << c.text;
    EXPECT_EQ(read.echo_auth, c.expected.echo_auth) << c.text;
    EXPECT_EQ(read.intent, c.expected.intent) << c.text;
    EXPECT_EQ(read.confidence, c.expected.confidence) << c.text;
  }
}

TEST(FakeModel, RequestsSteerTheAnswerThroughModelNameAndUserText) {
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::optional<std::size_t> body_bytes;  // none: not checked
    bool broken;                            // the body ends without its normal end
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"status", chat("m fake:status=503", "hi"), 503, {}, false, R"("message":"fake status 503")"},
      {"events", chat("m", "say fake:events=2", false), 200, {}, false, R"("content":"s-1 s-2")"},
      {"cut whole", chat("fake:cut=100", "hi"), 200, 100, true, ""},
      {"cut stream", chat("m fake:cut=150", "hi", true, true), 200, 150, true, "data: "},
      {"delayed stream", chat("m fake:delay-ms=5", "hi", true, true), 200, {}, false, "data: [DONE]"},
      {"whole answer to a streamed request", chat("m fake:whole", "hi", true, true), 200, {}, false,
       R"("object":"chat.completion")"},
      {"empty stream", chat("m fake:empty", "hi", true, true), 200, 0, false, ""},
      {"empty error", chat("m fake:empty fake:status=500", "hi"), 500, 0, false, ""},
  };
  FakeModelOptions options = named("s");
  with_fake(options, [&](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      const Outcome outcome = co_await call(client, fake.base_url() + "/v1/chat/completions", c.request);
      EXPECT_EQ(outcome.status, c.status) << c.name;
      if (c.body_bytes) {
        EXPECT_EQ(outcome.body.size(), *c.body_bytes) << c.name;
      }
      EXPECT_EQ(outcome.error.has_value(), c.broken) << c.name;
      if (outcome.error) {
        EXPECT_EQ(outcome.error->kind, net::HttpError::Kind::Body) << c.name;
      }
      EXPECT_NE(outcome.body.find(c.contains), std::string::npos) << c.name << ": " << outcome.body;
    }
  });
}

TEST(FakeModel, HangNeverAnswers) {
  with_fake(named("h"),
            [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
              const Outcome outcome =
                  co_await call(client, fake.base_url() + "/v1/chat/completions", chat("m", "fake:hang"));
              EXPECT_TRUE(outcome.error.has_value());
              if (outcome.error) {
                EXPECT_EQ(outcome.error->kind, net::HttpError::Kind::Request);
                EXPECT_TRUE(outcome.error->timeout);
              }
              fake.stop();
            },
            {.request_timeout = 1s});
}

TEST(FakeModel, InspectionEndpointListsWhatArrivedAndCanBeCleared) {
  FakeModelOptions options = named("i");
  options.record_limit = 2;
  with_fake(options, [](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    const std::string url = fake.base_url() + "/v1/chat/completions?trace=1";
    co_await call(client, url, chat("one", "a"));
    co_await call(client, url, chat("two", "b"));
    std::vector<net::Header> headers = {{"authorization", "Bearer k"}};
    co_await call(client, url, chat("three", "c"), std::move(headers));

    const std::string host = fake.address().to_string();
    const auto listed = co_await test::plain_request("GET", host, "/_fake/requests");
    EXPECT_EQ(listed.status, 200u);
    const json record = json::parse(listed.body);
    EXPECT_EQ(record["received"], 3);
    // Bounded: only the newest two are kept, oldest first.
    EXPECT_EQ(record["requests"].size(), 2u);
    const json& last = record["requests"].back();
    EXPECT_EQ(last["method"], "POST");
    EXPECT_EQ(last["target"], "/v1/chat/completions?trace=1");
    EXPECT_EQ(last["body"], chat("three", "c"));
    EXPECT_NE(std::find(last["headers"].begin(), last["headers"].end(), json::array({"authorization", "Bearer k"})),
              last["headers"].end());
    EXPECT_EQ(fake.requests().back().body, chat("three", "c"));

    EXPECT_EQ((co_await test::plain_request("DELETE", host, "/_fake/requests")).status, 200u);
    const json cleared = json::parse((co_await test::plain_request("GET", host, "/_fake/requests")).body);
    EXPECT_EQ(cleared, (json{{"received", 0}, {"requests", json::array()}}));
  });
}

// Anthropic's event stream as its SDK reads it: every event named as its data's type, then put
// together into the message a whole answer would have been. Breaks in the order a client relies
// on are reported as failures.
json assemble_message(std::string_view body) {
  json message;
  std::vector<std::string> partial_inputs;
  std::vector<std::string> order;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    const std::string_view event = body.substr(at, end - at);
    at = end == std::string_view::npos ? body.size() : end + 2;
    const auto line_end = event.find('\n');
    EXPECT_TRUE(event.starts_with("event: ") && line_end != std::string_view::npos) << event;
    if (line_end == std::string_view::npos) break;
    const std::string name(event.substr(7, line_end - 7));
    const json data = json::parse(event.substr(line_end + 1).substr(6));
    EXPECT_EQ(data["type"], name);
    if (name != "ping") order.push_back(name);
    if (name == "message_start") {
      message = data["message"];
    } else if (name == "content_block_start") {
      EXPECT_EQ(data["index"], message["content"].size()) << "blocks open in order";
      message["content"].push_back(data["content_block"]);
      partial_inputs.emplace_back();
    } else if (name == "content_block_delta") {
      json& block = message["content"].at(data["index"].get<std::size_t>());
      const json& delta = data["delta"];
      if (delta["type"] == "text_delta") block["text"] = block["text"].get<std::string>() + delta["text"].get<std::string>();
      if (delta["type"] == "input_json_delta") partial_inputs.at(data["index"]) += delta["partial_json"].get<std::string>();
    } else if (name == "content_block_stop") {
      json& block = message["content"].at(data["index"].get<std::size_t>());
      if (block["type"] == "tool_use") block["input"] = json::parse(partial_inputs.at(data["index"]));
    } else if (name == "message_delta") {
      message["stop_reason"] = data["delta"]["stop_reason"];
      message["stop_sequence"] = data["delta"]["stop_sequence"];
      message["usage"]["output_tokens"] = data["usage"]["output_tokens"];
    }
  }
  EXPECT_TRUE(!order.empty() && order.front() == "message_start" && order.back() == "message_stop") << body;
  EXPECT_TRUE(order.size() >= 2 && order[order.size() - 2] == "message_delta") << body;
  return message;
}

std::string messages_request(std::string_view model, json messages, bool stream, json extra = json::object()) {
  json request = {{"model", model}, {"max_tokens", 1024}, {"messages", std::move(messages)}};
  if (stream) request["stream"] = true;
  request.update(extra);
  return request.dump();
}

json user_says(json content) { return json::array({{{"role", "user"}, {"content", std::move(content)}}}); }

TEST(FakeModelMessages, WholeAndStreamedAnswersCarryTheSameMessage) {
  const json tools = {{"tools", json::array({{{"name", "Read"}, {"input_schema", {{"type", "object"}}}},
                                             {{"name", "Bash"}, {"input_schema", {{"type", "object"}}}}})}};
  const std::string ask_tool = "run it fake:tool=Bash fake:tool-arg=command:echo%20hi";
  const json tool_use = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "echo hi"}}}};
  // The agent's second turn: the call answered, with Claude Code's cache mark on the result.
  const json answered = json::array(
      {{{"role", "user"}, {"content", ask_tool}},
       {{"role", "assistant"}, {"content", json::array({tool_use})}},
       {{"role", "user"},
        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "hi\n"},
                                  {"cache_control", {{"type", "ephemeral"}}}}})}}});
  struct Case {
    std::string name;
    std::string model;
    json messages;
    json extra;
    json content;  // the expected content blocks; tool ids are checked apart
    std::string stop_reason;
    unsigned output_tokens;
  };
  const std::vector<Case> cases = {
      {"text, system blocks counted", "claude-x",
       json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "abcd"}},
                                                                {{"type", "text"}, {"text", "efgh"}}})}},
                    {{"role", "system"}, {"content", "ignored here"}}}),
       {{"system", json::array({{{"type", "text"}, {"text", "1234"}}})}},
       json::array({{{"type", "text"}, {"text", "m-1 m-2 m-3"}}}), "end_turn", 3},
      {"tool call after a short text", "claude-x", user_says(ask_tool), tools,
       json::array({{{"type", "text"}, {"text", "m-1 calls Bash"}},
                    {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "echo hi"}}}}}),
       "tool_use", 3},
      {"first tool when none is named", "claude-x", user_says("go fake:tool"), tools,
       json::array({{{"type", "text"}, {"text", "m-1 calls Read"}}, {{"type", "tool_use"}, {"name", "Read"}, {"input", json::object()}}}),
       "tool_use", 3},
      {"tool result quoted", "claude-x", answered, tools,
       json::array({{{"type", "text"}, {"text", "m-1 m-2 m-3\ntool said: hi\n"}}}), "end_turn", 6},
      {"no tools offered: no call", "claude-x", user_says(ask_tool), json::object(),
       json::array({{{"type", "text"}, {"text", "m-1 m-2 m-3"}}}), "end_turn", 3},
      {"cut at max_tokens", "claude-x fake:events=4", user_says("hi"), {{"max_tokens", 2}},
       json::array({{{"type", "text"}, {"text", "m-1 m-2"}}}), "max_tokens", 2},
  };
  with_fake(named("m"), [&](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      json answers[2];
      for (const bool stream : {false, true}) {
        const Outcome outcome = co_await call(client, fake.base_url() + "/v1/messages?beta=true",
                                              messages_request(c.model, c.messages, stream, c.extra));
        EXPECT_EQ(outcome.status, 200u) << c.name;
        EXPECT_TRUE(outcome.request_id && outcome.request_id->starts_with("req_fake_m_")) << c.name;
        answers[stream] = stream ? assemble_message(outcome.body) : json::parse(outcome.body);
      }
      for (json& answer : answers) {
        EXPECT_TRUE(answer["id"].get<std::string>().starts_with("msg_fake_m_")) << c.name;
        for (json& block : answer["content"]) {
          if (block["type"] == "tool_use") {
            EXPECT_TRUE(block["id"].get<std::string>().starts_with("toolu_fake_m_")) << c.name;
            block.erase("id");
          }
        }
        EXPECT_EQ(answer["type"], "message") << c.name;
        EXPECT_EQ(answer["role"], "assistant") << c.name;
        EXPECT_EQ(answer["model"], c.model) << c.name;
        EXPECT_EQ(answer["content"], c.content) << c.name;
        EXPECT_EQ(answer["stop_reason"], c.stop_reason) << c.name;
        EXPECT_EQ(answer["stop_sequence"], nullptr) << c.name;
        EXPECT_EQ(answer["usage"]["output_tokens"], c.output_tokens) << c.name;
      }
      EXPECT_EQ(answers[0]["usage"]["input_tokens"], answers[1]["usage"]["input_tokens"]) << c.name;
    }
    // System, message texts and tool results count, a quarter of their bytes, and count_tokens
    // agrees with the answers' usage.
    const std::string counted = messages_request("m", cases[0].messages, false, cases[0].extra);
    EXPECT_EQ(json::parse((co_await call(client, fake.base_url() + "/v1/messages", counted)).body)["usage"]["input_tokens"],
              (4 + 9 + 12) / 4);
    const Outcome tokens = co_await call(client, fake.base_url() + "/v1/messages/count_tokens", counted);
    EXPECT_EQ(tokens.status, 200u);
    EXPECT_EQ(tokens.body, R"({"input_tokens":6})");
  });
}

TEST(FakeModelMessages, RefusalsComeInAnthropicsErrorShapeAndRequestsAreRecordedWithTheirKeys) {
  struct Case {
    std::string model;
    std::string body;  // empty: a request for `model`
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"m fake:status=429", "", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"fake status 429"}})"},
      {"m fake:status=529", "", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"fake status 529"}})"},
      {"m fake:status=500", "", 500, R"({"type":"error","error":{"type":"api_error","message":"fake status 500"}})"},
      {"m fake:status=401 fake:echo-auth", "", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"fake status 401 for x-api-key sk-ant-k"}})"},
      {"", R"({"model":"m","messages":"hi"})", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"the body is not a Messages request"}})"},
  };
  with_fake(named("e"), [&](FakeModel& fake, net::HttpClient& client) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      for (const bool stream : {false, true}) {
        const std::string body = c.body.empty() ? messages_request(c.model, user_says("hi"), stream) : c.body;
        std::vector<net::Header> headers = {{"x-api-key", "sk-ant-k"}, {"anthropic-version", "2023-06-01"}};
        const Outcome outcome = co_await call(client, fake.base_url() + "/v1/messages", body, std::move(headers));
        EXPECT_EQ(outcome.status, c.status) << c.model;
        EXPECT_EQ(outcome.body, c.answer) << c.model;
        EXPECT_TRUE(outcome.request_id.has_value()) << c.model;
      }
    }
    const RecordedRequest last = fake.requests().back();
    EXPECT_EQ(last.target, "/v1/messages");
    EXPECT_EQ(last.body, cases.back().body);
    EXPECT_TRUE(std::any_of(last.headers.begin(), last.headers.end(), [](const net::Header& header) {
      return header.name == "x-api-key" && header.value == "sk-ant-k";
    }));
  });
}

// The program prints its address first and then serves like the library.
TEST(FakeModelProgram, PrintsItsAddressAndAnswers) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = {QUORVANT_FAKE_MODEL_PROGRAM, "--name", "prog", "--events", "2", "--port", "0"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  std::string line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);

  std::string body;
  if (line.starts_with("listening on ")) {
    const std::string address = line.substr(13);
    body = run_async([&]() -> asio::awaitable<std::string> {
      auto client = net::HttpClient::create({}).value();
      const Outcome outcome =
          co_await call(*client, fmt::format("http://{}/v1/chat/completions", address), chat("m", "hi"));
      co_return outcome.body;
    });
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  EXPECT_EQ(json::parse(body)["choices"][0]["message"]["content"], "prog-1 prog-2");
}

}  // namespace
}  // namespace quorvant::fake
