/*
 * Runs the proxy's routes on a real loopback listener and checks status, body and headers of the
 * answers, then checks how a server builds and copies its state. The fixture tests send their
 * requests over TCP to a listener served from an I/O thread, so routing, the cross-origin policy
 * and connection handling are exercised together. The last two tests call Server::create without
 * sending a request and compare the state it holds with the copy made for the router.
 */
#include "server.hpp"
#include "support/http_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace quorvant {
namespace {

using testing::HttpCall;
using testing::http_call;

// The proxy's routes served on an ephemeral loopback port.
class ServerTest : public ::testing::Test {
 protected:
  // The model name is set before the routes are made, so the handlers cannot start from the
  // default one. A failed assertion here makes the framework skip the test body but still call
  // TearDown.
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->config.llm.model = "local-model";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real port is
    // known after binding and is read back below.
    auto bound = io_.run(net::Listener::bind(*net::SocketAddress::parse("127.0.0.1:0"), make_routes(state_),
                                             server_options()));
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    listener_ = bound.value();
    addr_ = listener_->local_address();
    // The accept loop runs on the I/O thread while the test thread sends requests. Being detached,
    // its outcome reaches nobody, so a failure there shows up as a failed call in a test.
    boost::asio::co_spawn(io_.context(), listener_->serve(), boost::asio::detached);
  }
  void TearDown() override {
    // Null when binding failed in SetUp.
    if (listener_) listener_->stop();
  }

  // Members are destroyed in reverse order, so the I/O context, declared first, outlives the
  // listener and the state that work on it.
  testing::IoThread io_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<net::Listener> listener_;
  net::SocketAddress addr_;
};

TEST_F(ServerTest, HealthAnswersEveryMethodAlike) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    // The query string must not take part in matching the route. DELETE and PUT are answered too,
    // although the preflight answer does not list them.
    const auto reply = http_call(addr_, {.method = method, .target = "/health?probe=1", .headers = {}, .body = ""});
    EXPECT_EQ(reply.status, 200u) << method;
    EXPECT_EQ(reply.body, R"({"service":"quorvant","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
}

TEST_F(ServerTest, ModelsListsOnlyTheLocalModel) {
  const auto reply = http_call(addr_, {.method = "GET", .target = "/v1/models", .headers = {}, .body = ""});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"data":[{"created":1700000000,"id":"local-model","object":"model","owned_by":"quorvant"}],"object":"list"})");
}

// The framework builds a new fixture, and so a new state, for each test, which keeps the counters
// of other tests out. The body is compared as text with its keys in alphabetical order, so a new
// or renamed statistic must be entered here at its sorted place.
TEST_F(ServerTest, StatsRightAfterStartIsAllZeroes) {
  const auto reply = http_call(addr_, {.method = "GET", .target = "/stats", .headers = {}, .body = ""});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(
      reply.body,
      R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},"local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"remote":{"bypass_requests":0,)"
      R"("input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,"upstream":")" +
          state_->config.server.upstream_url + R"("})");
}

TEST_F(ServerTest, UnknownPathIs404WithEmptyBodyAndCorsHeader) {
  // Near misses of real routes: a bare prefix, a trailing slash and a path one letter short.
  // Matching by prefix or ignoring the final slash would fail here.
  for (const char* target : {"/", "/v1", "/health/", "/v1/chat/completion"}) {
    const auto reply = http_call(addr_, {.method = "POST", .target = target, .headers = {}, .body = "x"});
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
}

TEST_F(ServerTest, PreflightIsAnsweredByThePolicy) {
  // Origin together with Access-Control-Request-Method is what marks an OPTIONS request as a
  // preflight.
  const auto reply = http_call(addr_, {.method = "OPTIONS",
                                       .target = "/v1/chat/completions",
                                       .headers = {{"Origin", "http://example.test"},
                                                   {"Access-Control-Request-Method", "POST"},
                                                   {"Access-Control-Request-Headers", "authorization"}},
                                       .body = ""});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(reply.header("access-control-allow-headers"), "*");

  // A plain OPTIONS request is no preflight: it reaches the route like any other method.
  const auto plain = http_call(addr_, {.method = "OPTIONS", .target = "/health", .headers = {}, .body = ""});
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  namespace http = boost::beast::http;
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), addr_.port});
  // One buffer serves all reads, because a read may take in bytes beyond the current response, and
  // a fresh buffer would lose them.
  boost::beast::flat_buffer buffer;
  for (const char* target : {"/health", "/stats", "/nope", "/v1/models"}) {
    // Version 11 means HTTP/1.1, where connections persist by default. The unknown path sits in
    // the middle to show that a 404 does not close the connection either.
    http::request<http::empty_body> request(http::verb::get, target, 11);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_TRUE(response.keep_alive()) << target;
  }
}

TEST(AppState, RouterCopySharesEverythingButThePipeline) {
  Config config;
  config.llm.model = "copied-model";
  auto server = Server::create(config);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  // A reference into the server, which must therefore outlive it.
  const AppState& state = server.value().state();
  ASSERT_NE(state.pipeline, nullptr);
  EXPECT_EQ(state.pipeline->config(), config);

  auto copy = state.copy_for_router();
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  EXPECT_EQ(copy.value().config, config);
  ASSERT_NE(copy.value().pipeline, nullptr);
  // The two pointers must differ while both pipelines hold an equal configuration: the copy gets a
  // pipeline of its own.
  EXPECT_NE(copy.value().pipeline, state.pipeline);
  EXPECT_EQ(copy.value().pipeline->config(), config);
  EXPECT_EQ(copy.value().requests_processed, state.requests_processed);
  EXPECT_EQ(copy.value().stats, state.stats);
}

}  // namespace
}  // namespace quorvant

namespace quorvant {
namespace {

TEST(ServerCreate, BuildsTheSharedClientWithTheUpstreamTimeOut) {
  // An ordinary value, the smallest useful one and the largest possible. The first two must pass
  // unchanged; the last must come out as 10 * 365 * 24 * 3600 = 315360000 seconds. The minimum is
  // taken before the cast to a signed type, which would otherwise turn the largest value into -1.
  for (const std::uint64_t secs : {std::uint64_t{120}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    Config config;
    config.server.upstream_timeout_secs = secs;
    auto server = Server::create(config);
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    ASSERT_NE(server.value().state().http_client, nullptr);
    const net::ClientOptions& options = server.value().state().http_client->options();
    // Beyond a few years the time-out is capped, so that no deadline can overflow the clock.
    EXPECT_EQ(options.request_timeout.count(),
              static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 10ull * 365 * 24 * 3600)));
    // These three stay fixed whatever the configured time-out, even when that is 1 second.
    EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(options.pool_idle_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.tcp_keepalive, std::chrono::seconds(15));
    // The router's copy of the state shares the client.
    auto copy = server.value().state().copy_for_router();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy.value().http_client, server.value().state().http_client);
  }
}

}  // namespace
}  // namespace quorvant
