/*
 * Posts a chat request to the proxy's /local route while a scripted server plays the local LLM,
 * then checks the reply, the request the server saw, the usage counters and the log. An answer
 * that arrives whole is relayed with its status; a failure to connect or to read the body becomes
 * a 502 with an UPSTREAM_ERROR body. Proxy, server and client live inside the coroutine given to
 * run_async, so reply and statistics are copied out before it ends. The log capture is shared and
 * is cleared before each run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"
#include "support/scripted_server.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::logged;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::StreamReply;

// The upstream address is on the local machine as well, so a request that strayed from the local
// route would not leave it.
Config passthrough_config(std::string local_endpoint) {
  Config config;
  config.llm.endpoint = std::move(local_endpoint);
  config.server.upstream_url = "http://127.0.0.1:9";
  return config;
}

const std::string kRequest =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"stream":false})";

TEST(LocalPassthrough, RelaysStatusAndBodyByteForByteAndRecordsUsage) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    // True when the body is JSON, whatever its status and even without usage. The request is then
    // counted, and a token number that is missing or negative counts as 0: -1 and 2 are recorded
    // as 0 and 2.
    bool recorded;
    TokenUsage usage;
  };
  // The irregular blank after the first comma of the first body lets the byte comparison catch a
  // reply that was parsed and written anew.
  const std::vector<Case> cases = {
      {"success with usage",
       200,
       R"({"id":"x", "choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})",
       true,
       {12, 5}},
      {"error status, JSON without usage", 500, R"({"error":{"message":"model crashed"}})", true, {0, 0}},
      {"not JSON", 200, "<html>oops</html>", false, {0, 0}},
      {"client error with odd usage", 422, R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", true, {0, 2}},
  };
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    StreamReply reply;
    std::optional<test::ReceivedRequest> seen;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto local = co_await ScriptedServer::start(test::answer_each([&](const test::ReceivedRequest& request) {
        seen = request;
        // Both headers are there to be dropped: the reply must say application/json even for the
        // HTML body, and must not carry x-request-id.
        return test::response_bytes(c.status, c.body, {{"content-type", "text/plain"}, {"x-request-id", "r1"}});
      }));
      auto proxy = co_await test::start_road_proxy(passthrough_config(local->url()));
      auto client = test::test_client();
      std::vector<net::Header> headers = {{"authorization", "Bearer sk-secret"}};
      reply = co_await test::post_and_read(*client, proxy.url("/local"), kRequest, std::move(headers));
      // Taken as soon as the reply has been read, so the usage must be recorded by then.
      stats = proxy.stats();
    });
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.header_values("content-type"), std::vector<std::string>{"application/json"}) << c.name;
    EXPECT_TRUE(reply.header_values("x-request-id").empty()) << c.name;

    // Posted as parsed, without the client's credentials.
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->body,
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"stream":false})");
    EXPECT_EQ(seen->header("authorization"), std::nullopt) << c.name;

    EXPECT_EQ(stats.llm_requests, c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(stats.llm_input_tokens, c.usage.prompt_tokens) << c.name;
    EXPECT_EQ(stats.llm_output_tokens, c.usage.completion_tokens) << c.name;
    EXPECT_EQ(stats.per_model.contains("m"), c.recorded) << c.name;
    // The line appears for the 500 and for the body that is not JSON too: "complete" means that
    // the answer was read to its end. The prefix stops before the elapsed time, which varies.
    const auto lines = logged("info quorvant::server: Local LLM complete (model=m elapsed=");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with("s)")) << lines[0];
  }
}

TEST(LocalPassthrough, FailuresToSendOrReadAreUpstreamErrors) {
  // The endpoint is down.
  LogCapture::instance().clear();
  const std::string down = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
  StreamReply reply;
  run_async([&]() -> asio::awaitable<void> {
    auto proxy = co_await test::start_road_proxy(passthrough_config(down));
    auto client = test::test_client();
    reply = co_await test::post_and_read(*client, proxy.url("/local"), kRequest);
  });
  EXPECT_EQ(reply.status, 502u);
  // The doubled braces are fmt's escapes for single ones. The second literal needs the delimiter j
  // because its text contains a parenthesis followed by a quotation mark, which would end a plain
  // raw string.
  EXPECT_EQ(reply.body, fmt::format(R"({{"error":{{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call )"
                                    R"j(local LLM: error sending request for url ({})"}}}})j",
                                    down));
  const auto failed = logged("error quorvant::server: Local LLM failed (model=m elapsed=");
  ASSERT_EQ(failed.size(), 1u);
  // The log gives more than the reply: the two flags and, after the arrow, the underlying cause.
  // 111 is Linux's number for a refused connection, which ties this check to that platform.
  EXPECT_TRUE(failed[0].ends_with(fmt::format(
      "s connect=true timeout=false): error sending request for url ({}) → tcp connect error: Connection refused (os "
      "error 111)",
      down)))
      << failed[0];

  // The body breaks off: nothing is logged or counted.
  LogCapture::instance().clear();
  Stats stats;
  run_async([&]() -> asio::awaitable<void> {
    auto local = co_await ScriptedServer::start([](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (co_await connection.read_request()) {
        // Promises 100 bytes and sends 8. The client still gets a 502 and not this 200, so the
        // proxy must read the whole body before it sends a status.
        co_await connection.write(
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"usage\"");
      }
    });
    auto proxy = co_await test::start_road_proxy(passthrough_config(local->url()));
    auto client = test::test_client();
    reply = co_await test::post_and_read(*client, proxy.url("/local"), kRequest);
    stats = proxy.stats();
  });
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read local LLM )"
                        R"(response: error reading a body from connection"}})");
  EXPECT_EQ(stats.llm_requests, 0u);
  EXPECT_TRUE(stats.per_model.empty());
  // The prefix is shorter than the ones above, so it covers a line of either outcome.
  EXPECT_TRUE(logged("info quorvant::server: Local LLM").empty());
  EXPECT_TRUE(logged("error quorvant::server: Local LLM").empty());
}

}  // namespace
}  // namespace quorvant
