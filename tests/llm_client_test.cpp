#include "llm.hpp"

#include "platform/http_client.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;

constexpr std::string_view kAnswer =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// 0.25 and 0.5 have exact binary forms, so the expected request body can spell them without
// rounding digits; a value such as 0.1 might not print as written.
LlmConfig config_for(std::string endpoint, std::uint64_t timeout_secs = 30) {
  LlmConfig config;
  config.endpoint = std::move(endpoint);
  config.model = "local-m";
  config.temperature = 0.25f;
  config.top_p = 0.5f;
  config.timeout_secs = timeout_secs;
  return config;
}

// Turns a creation error into an exception, so a test stops with the error's own text instead of
// reading the value of a failed result.
LlmClient make_client(LlmConfig config) {
  auto client = LlmClient::create(std::move(config));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(client).value();
}

// The second message sets no role and relies on the default, which the expected body shows as
// "user". Its quotation marks make that same comparison cover JSON escaping.
std::vector<ChatMessage> question() {
  std::vector<ChatMessage> messages(2);
  messages[0].role = MessageRole::System;
  messages[0].content = "be brief";
  messages[1].content = "say \"hi\"";
  return messages;
}

TEST(LlmClient, PostsOnlyTheConfiguredSettingsToTheEndpointAsGiven) {
  // Lives outside the coroutine because the server's handler fills it by reference and the
  // assertions read it afterwards. If it is still empty then, no request arrived.
  std::optional<test::ReceivedRequest> seen;
  auto answer = run_async([&]() -> asio::awaitable<Result<ChatCompletionResponse>> {
    auto server = co_await ScriptedServer::start(test::answer_each([&](const test::ReceivedRequest& request) {
      seen = request;
      return test::response_bytes(200, kAnswer, {{"content-type", "application/json"}});
    }));
    const LlmClient client = make_client(config_for(server->url("/v1/chat/completions?k=1")));
    co_return co_await client.chat_completion(question());
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(answer.value().choices.at(0).message.content.text_content(), "hi");
  EXPECT_EQ(answer.value().usage.prompt_tokens, 3u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/v1/chat/completions?k=1");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  // config_for sets no credential, so the header has to be absent; nullopt tells that apart from a
  // header with an empty value.
  EXPECT_EQ(seen->header("authorization"), std::nullopt);
  // No max_tokens, tools or other optional members; stream always present and false.
  EXPECT_EQ(seen->body,
            R"({"model":"local-m","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"say \"hi\""}],"temperature":0.25,"top_p":0.5,"stream":false})");
}

// One failure outcome: what the endpoint does, and what the caller and the log see.
struct FailureCase {
  const char* name;
  std::function<asio::awaitable<void>(ScriptedConnection&)> script;  // empty: nothing listens
  // In seconds. The loop below takes an Http case with the value 1 as the one that must carry the
  // timeout flag, so other Http cases need a different value.
  std::uint64_t timeout_secs;
  ErrorKind kind;
  std::string message_start;                // of the error's display text
  std::optional<std::string> log_start;     // of the llm target's one error line; none: no line
};

// The request is named: g++ 12 destroys the optional twice when it is tested in place.
asio::awaitable<void> answer_once(ScriptedConnection& connection, std::string bytes) {
  auto request = co_await connection.read_request();
  // The text is a by-value parameter, so the coroutine's frame owns it until the write ends. The
  // lambdas in the case table pass temporaries, and a reference to one would dangle.
  if (request) co_await connection.write(bytes);
}

// Reads the request, then holds the connection open until the client closes it. The client sees
// neither an answer nor a broken connection, so a time-out on its side has to end the call.
asio::awaitable<void> never_answer(ScriptedConnection& connection) {
  auto request = co_await connection.read_request();
  if (request) co_await connection.wait_for_close();
}

TEST(LlmClient, EachFailureHasItsKindAndLogLine) {
  const std::vector<FailureCase> cases = {
      {"refused", nullptr, 30, ErrorKind::Http, "HTTP request error: error sending request for url (http://127.0.0.1:",
       "LLM request error: error sending request for url (http://127.0.0.1:"},
      {"500 with a body",
       [](ScriptedConnection& c) { return answer_once(c, test::response_bytes(500, "overloaded")); }, 30,
       ErrorKind::Llm, "LLM inference error: Request failed with status 500 Internal Server Error: overloaded",
       "LLM request failed: 500 Internal Server Error - overloaded"},
      {"503 with a Latin-1 body",
       [](ScriptedConnection& c) {
         return answer_once(c, test::response_bytes(503, "\xe9"
                                                         "chec",
                                                    {{"content-type", "text/plain; charset=ISO-8859-1"}}));
       },
       30, ErrorKind::Llm, "LLM inference error: Request failed with status 503 Service Unavailable: \u00e9chec",
       "LLM request failed: 503 Service Unavailable - \u00e9chec"},
      {"404 whose body breaks off",
       [](ScriptedConnection& c) {
         return answer_once(c, "HTTP/1.1 404 Not Found\r\ncontent-length: 50\r\n\r\npartial");
       },
       30, ErrorKind::Llm, "LLM inference error: Request failed with status 404 Not Found: ",
       "LLM request failed: 404 Not Found - "},
      {"200 that is not JSON",
       [](ScriptedConnection& c) { return answer_once(c, test::response_bytes(200, "<html>busy</html>")); }, 30,
       ErrorKind::Llm, "LLM inference error: Failed to parse LLM response: ", std::nullopt},
      {"200 that is not an answer",
       [](ScriptedConnection& c) { return answer_once(c, test::response_bytes(200, R"({"id":"x"})")); }, 30,
       ErrorKind::Llm, "LLM inference error: Failed to parse LLM response: ", std::nullopt},
      {"200 whose body breaks off",
       [](ScriptedConnection& c) { return answer_once(c, "HTTP/1.1 200 OK\r\ncontent-length: 500\r\n\r\n{\"id\""); },
       30, ErrorKind::Llm, "LLM inference error: Failed to parse LLM response: error reading a body from connection",
       std::nullopt},
      {"never answers",
       never_answer, 1, ErrorKind::Http, "HTTP request error: error sending request for url (http://127.0.0.1:",
       "LLM request error: error sending request for url (http://127.0.0.1:"},
  };
  for (const FailureCase& c : cases) {
    LogCapture::instance().clear();
    auto outcome = run_async([&]() -> asio::awaitable<Result<ChatCompletionResponse>> {
      std::shared_ptr<ScriptedServer> server;
      std::string url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1/chat/completions";
      if (c.script) {
        server = co_await ScriptedServer::start(c.script);
        url = server->url();
      }
      const LlmClient client = make_client(config_for(url, c.timeout_secs));
      co_return co_await client.chat_completion(question());
    });
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(outcome.error().to_string().starts_with(c.message_start)) << c.name << ": " << outcome.error().to_string();
    if (c.kind == ErrorKind::Http && c.timeout_secs == 1) {
      EXPECT_TRUE(outcome.error().http_error()->timeout) << c.name;
    }
    const auto lines = LogCapture::instance().messages("error", "quorvant::llm");
    if (c.log_start) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].starts_with(*c.log_start)) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
    }
  }
}

// make_client throws when creation fails, so an Http error in the outcome also shows that creation
// accepted the endpoint and the call rejected it.
TEST(LlmClient, EndpointThatIsNotAUrlFailsAtTheSend) {
  LogCapture::instance().clear();
  auto outcome = run_async([&]() -> asio::awaitable<Result<ChatCompletionResponse>> {
    const LlmClient client = make_client(config_for("localhost:8081/v1/chat/completions"));
    co_return co_await client.chat_completion(question());
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Http);
  EXPECT_EQ(outcome.error().http_error()->kind, net::HttpError::Kind::Builder);
  const auto lines = LogCapture::instance().messages("error", "quorvant::llm");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "LLM request error: " + outcome.error().http_error()->to_string());
}

// The outer watch speaks only when the HTTP client has not reported in time; here the client is
// given a longer time-out of its own than the configured one, so the watch runs out first.
TEST(LlmClient, OuterTimerReportsATimeoutWhenTheClientStaysSilent) {
  LogCapture::instance().clear();
  auto outcome = run_async([&]() -> asio::awaitable<Result<ChatCompletionResponse>> {
    auto server = co_await ScriptedServer::start(never_answer);
    net::ClientOptions patient;
    patient.request_timeout = std::chrono::seconds(40);
    // Passing the HTTP client in separates the two limits: 1 second in the configuration, 40 in
    // the client. With make_client the same silent server gives an Http error, as the last case of
    // the table above shows.
    const LlmClient client(config_for(server->url(), 1), net::HttpClient::create(patient).value());
    co_return co_await client.chat_completion(question());
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(outcome.error().to_string(), "Timeout error: LLM request timed out after 1s");
  // Compares the whole list, so a second error line from the abandoned request would fail the test
  // too.
  EXPECT_EQ(LogCapture::instance().messages("error", "quorvant::llm"),
            std::vector<std::string>{"LLM request timeout after 1s"});
}

}  // namespace
}  // namespace quorvant
