// The chat route's whole-request roads over real HTTP, in front of scripted upstreams that answer
// what the fake model server cannot (plain-text errors, cut bodies, request ids), and the pipeline
// path's answers for every outcome of the pipeline.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/messages.hpp"
#include "support/road_rig.hpp"
#include "support/scripted_server.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::logged;
using test::ReceivedRequest;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::StreamReply;

// "design" is ARCHITECTURE at 0.7 for the keywords: no fast route; with the local model down the
// pipeline falls back to the keywords and routes it remote for low confidence.
const std::string kDesignRequest =
    R"({"model":"gpt","messages":[{"role":"user","content":"design a cache"}],"temperature":0.5,"n":3})";
// What the remote receives of it: "n" is not a member of the request record.
const std::string kDesignForwarded =
    R"({"model":"gpt","messages":[{"role":"user","content":"design a cache"}],"temperature":0.5})";

// Remote calls go to `upstream_base`, while the local model's endpoint is a port with no listener,
// so a test that leaves `llm.endpoint` alone runs with the local model down. The test that needs a
// local model replaces the endpoint afterwards.
Config route_config(std::string upstream_base) {
  Config config;
  config.server.upstream_url = std::move(upstream_base);
  config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
  config.llm.model = "local-model";
  return config;
}

// The base ends in "/v1" with no trailing slash. The route appends "/chat/completions" to it,
// which gives the target "/v1/chat/completions" that the tests expect.
std::string base_of(const ScriptedServer& server) { return fmt::format("http://127.0.0.1:{}/v1", server.port()); }

// Both ends of one round trip: what the client read back, what the upstream received, and the
// proxy's counters taken once the reply was in.
struct Exchange {
  StreamReply reply;
  std::vector<ReceivedRequest> seen;
  Stats stats;
  std::uint64_t requests_processed = 0;
};

// Posts `body` to the chat route of a proxy in front of an upstream that answers every request
// with `upstream_bytes`.
Exchange exchange(const std::string& body, std::vector<net::Header> headers, std::string upstream_bytes,
                  const std::function<void(Config&)>& adjust = nullptr) {
  // Declared outside the coroutine because both lambdas fill it by reference. It is complete only
  // once `run_async` has returned.
  Exchange outcome;
  run_async([&]() -> asio::awaitable<void> {
    auto upstream = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      auto request = co_await connection.read_request();
      // A connection that delivers no request adds nothing to `seen`, so its size is the number of
      // requests that really arrived.
      if (!request) co_return;
      outcome.seen.push_back(std::move(*request));
      // The bytes go out exactly as given, with no framing added, so a caller can pass an answer
      // whose body is shorter than its declared length.
      co_await connection.write(upstream_bytes);
    });
    Config config = route_config(base_of(*upstream));
    // Runs after the upstream URL is set and before the config is moved into the proxy, so
    // `adjust` can override any default, the URL included.
    if (adjust) adjust(config);
    auto proxy = co_await test::start_chat_proxy(std::move(config));
    auto client = test::test_client();
    outcome.reply = co_await test::post_and_read(*client, proxy.url("/v1/chat/completions"), body, std::move(headers));
    // The counters are read only after the whole reply has been read. Taken earlier, they could
    // miss what the route records while it answers.
    outcome.stats = proxy.stats();
    outcome.requests_processed = proxy.state->requests_processed->read([](std::uint64_t n) { return n; });
  });
  return outcome;
}

// Both header sets carry the same key, so the checks on forwarding and logging it hold for both
// roads and only the bypass header makes the difference.
const std::vector<net::Header> kBypass = {{"x-quorvant-bypass", "true"}, {"authorization", "Bearer sk-secret"}};
const std::vector<net::Header> kRouted = {{"authorization", "Bearer sk-secret"}};

class ChatRoute : public ::testing::Test {
 protected:
  // The capture is one shared instance. Without the reset, lines from an earlier test would upset
  // the exact line counts below.
  void SetUp() override { LogCapture::instance().clear(); }
};

// Runs each upstream answer down both roads, eight exchanges in all. Status and body must come
// through unchanged while the headers are the proxy's own; the roads differ in which counters move
// and in whether the request id is handed on.
TEST_F(ChatRoute, UpstreamAnswersAreRelayedByteForByteAndCountedByRoad) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    TokenUsage usage;   // what the answer reports, 0 for what it does not
    bool routed_counts; // the pipeline road counts only JSON bodies
  };
  // The last case has valid JSON with unusable token figures: 1.5 is no whole number and -2 is
  // negative. Both are read as 0, yet the request still counts, because on the pipeline road it is
  // the JSON body that decides.
  const std::vector<Case> cases = {
      {"success with usage", 200, R"({"id":"a", "usage":{"prompt_tokens":12,"completion_tokens":5}})", {12, 5}, true},
      {"error status with a JSON body", 429, R"({"error":{"message":"slow down"}})", {0, 0}, true},
      {"plain text", 503, "upstream overloaded", {0, 0}, false},
      {"odd figures", 200, R"({"usage":{"prompt_tokens":1.5,"completion_tokens":-2}})", {0, 0}, true},
  };
  for (const Case& c : cases) {
    // The upstream labels every body text/plain, even the JSON ones, so the application/json seen
    // by the client can't have been copied from it.
    const std::string answer = test::response_bytes(
        c.status, c.body, {{"content-type", "text/plain"}, {"x-request-id", "req-1"}, {"x-other", "o"}});
    for (const bool bypass : {true, false}) {
      const std::string name = fmt::format("{} ({})", c.name, bypass ? "bypass" : "pipeline");
      // Cleared for each exchange, not just each test, since the log checks below expect exactly
      // one line per request.
      LogCapture::instance().clear();
      const Exchange out = exchange(kDesignRequest, bypass ? kBypass : kRouted, answer);
      EXPECT_EQ(out.reply.status, c.status) << name;
      EXPECT_EQ(out.reply.body, c.body) << name;
      // Comparing the whole list of values also catches a second content-type header, for example
      // the upstream's text/plain sent alongside the proxy's own.
      EXPECT_EQ(out.reply.header_values("content-type"), std::vector<std::string>{"application/json"}) << name;
      EXPECT_TRUE(out.reply.header_values("x-other").empty()) << name;
      EXPECT_TRUE(out.reply.header_values("x-request-id").empty()) << name;
      // Only the pipeline's routed call hands the upstream's request id on.
      EXPECT_EQ(out.reply.header_values("x-quorvant-request-id"),
                bypass ? std::vector<std::string>{} : std::vector<std::string>{"req-1"})
          << name;

      // An ASSERT, because the next checks index `seen[0]`. It also shows that an error status
      // such as 429 or 503 is not retried.
      ASSERT_EQ(out.seen.size(), 1u) << name;
      EXPECT_EQ(out.seen[0].target, "/v1/chat/completions") << name;
      EXPECT_EQ(out.seen[0].body, kDesignForwarded) << name;
      EXPECT_EQ(out.seen[0].header("authorization"), "Bearer sk-secret") << name;
      // The bypass header is an instruction to the proxy and must not travel on to the upstream.
      EXPECT_EQ(out.seen[0].header("x-quorvant-bypass"), std::nullopt) << name;
      EXPECT_EQ(out.seen[0].header("content-type"), "application/json") << name;

      const Stats& stats = out.stats;
      EXPECT_EQ(out.requests_processed, 1u) << name;
      EXPECT_EQ(stats.bypass_requests, bypass ? 1u : 0u) << name;
      // The bypass road counts any answer. The plain-text 503 therefore leaves one "gpt" request
      // with 0 tokens under bypass, and no "gpt" entry at all on the pipeline road.
      const bool counted = bypass || c.routed_counts;
      // A bypassed request is counted in `bypass_requests` and not here, but its tokens still go
      // to the remote totals. The first case under bypass gives bypass 1, remote requests 0, input
      // 12 and output 5.
      EXPECT_EQ(stats.remote_requests, !bypass && c.routed_counts ? 1u : 0u) << name;
      EXPECT_EQ(stats.remote_input_tokens, c.usage.prompt_tokens) << name;
      EXPECT_EQ(stats.remote_output_tokens, c.usage.completion_tokens) << name;
      if (counted) {
        EXPECT_EQ(stats.per_model.at("gpt"), (ModelStats{.requests = 1,
                                                         .input_tokens = c.usage.prompt_tokens,
                                                         .output_tokens = c.usage.completion_tokens,
                                                         .stream_requests = 0}))
            << name;
      } else {
        EXPECT_FALSE(stats.per_model.contains("gpt")) << name;
      }
      // The local model is down and nothing is streamed, so none of these counters may move.
      EXPECT_EQ(stats.local_requests + stats.llm_requests + stats.remote_stream_requests, 0u) << name;

      const auto line = logged("info quorvant::server: Chat completion request: ");
      ASSERT_EQ(line.size(), 1u) << name;
      EXPECT_EQ(line[0], fmt::format("info quorvant::server: Chat completion request: model=gpt, messages=1, "
                                     "stream=false, bypass={}",
                                     bypass))
          << name;
      // The pipeline ran only without the bypass header.
      EXPECT_EQ(logged("info quorvant::server: Intent: ARCHITECTURE, Route: remote_only, Local: false").size(),
                bypass ? 0u : 1u)
          << name;
      // Goes through every captured line, not only the route's own, so a key logged by any other
      // part that handled the request also fails the test.
      for (const std::string& logged_line : LogCapture::instance().lines()) {
        EXPECT_EQ(logged_line.find("sk-secret"), std::string::npos) << logged_line;
      }
    }
  }
}

// A failed call on either road becomes a 502 with a JSON error body. It raises
// `requests_processed` but leaves the usage statistics untouched.
TEST_F(ChatRoute, FailedCallsAreUpstreamErrorsAndCountOnlyTheRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> upstream_bytes;  // none: nothing listens
    std::string message_start;
  };
  // The two cases fail at different stages. In the second the status line and headers arrive
  // intact, but only 9 of the 100 announced body bytes follow, so the call succeeds and reading
  // the body fails.
  const std::vector<Case> cases = {
      {"unreachable", std::nullopt, "Upstream error: Failed to call upstream: "},
      {"body cut short", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"usage\":",
       "Upstream error: Failed to read upstream response: "},
  };
  for (const Case& c : cases) {
    for (const bool bypass : {true, false}) {
      const std::string name = fmt::format("{} ({})", c.name, bypass ? "bypass" : "pipeline");
      LogCapture::instance().clear();
      // The scripted server is started in this case too; pointing the URL at an unused port keeps
      // the proxy from reaching it.
      const auto unreachable = [&](Config& config) {
        if (!c.upstream_bytes) config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", test::unused_port());
      };
      // The empty fallback is never sent: it is used only when the URL has been redirected away
      // from the scripted server.
      const Exchange out = exchange(kDesignRequest, bypass ? kBypass : kRouted, c.upstream_bytes.value_or(""),
                                    unreachable);
      // Holds for the cut body as well: the 200 the upstream had already sent must not reach the
      // client.
      EXPECT_EQ(out.reply.status, 502u) << name;
      const auto body = nlohmann::json::parse(out.reply.body);
      EXPECT_EQ(body["error"]["code"], "UPSTREAM_ERROR") << name;
      // Only the start is compared, because the rest is the underlying error's own text.
      EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.message_start)) << out.reply.body;
      EXPECT_EQ(out.requests_processed, 1u) << name;
      // Equal to a fresh `Stats`, so even `bypass_requests` stays 0 when a bypassed call fails.
      EXPECT_EQ(out.stats, Stats()) << name;

      // Only a failure before any answer on the pipeline's road is logged.
      const auto failed = logged("error quorvant::server: Non-stream connect failed (model=gpt elapsed=");
      if (!bypass && !c.upstream_bytes) {
        ASSERT_EQ(failed.size(), 1u) << name;
        // The elapsed time varies, so the line is checked in two parts around it. The 14 is the
        // length of "design a cache": the figure covers the message text, not the whole JSON body.
        EXPECT_NE(failed[0].find("s body_bytes=~14 connect=true timeout=false): "), std::string::npos) << failed[0];
      } else {
        EXPECT_TRUE(failed.empty()) << name;
      }
      // The total of error lines must equal the connect failures found above, so no other error
      // line may appear, and none at all for the cut body.
      EXPECT_TRUE(logged("error quorvant::server:").size() == failed.size()) << name;
    }
  }
}

// A base ending in "/v1/" joined with "/chat/completions" gives "/v1//chat/completions". The
// double slash is kept, on both roads.
TEST_F(ChatRoute, UpstreamUrlIsJoinedWithoutTouchingItsSlashes) {
  const std::string answer = test::response_bytes(200, "{}");
  for (const bool bypass : {true, false}) {
    const Exchange out = exchange(kDesignRequest, bypass ? kBypass : kRouted, answer, [](Config& config) {
      config.server.upstream_url += "/";
    });
    ASSERT_EQ(out.seen.size(), 1u);
    EXPECT_EQ(out.seen[0].target, "/v1//chat/completions");
  }
}

// ---------------------------------------------------------------------------------------------
// The pipeline path, for each outcome of the pipeline.

ChatCompletionRequest client_request() {
  // Sets tools, stop, temperature and max_tokens besides the messages, so comparing a whole
  // forwarded body shows that these fields survive too.
  auto parsed = read_chat_completion_request(
      R"({"model":"gpt","messages":[{"role":"system","content":"sys"},{"role":"user","content":"12345"}],)"
      R"("temperature":0.25,"max_tokens":99,"tools":[{"type":"function","function":{"name":"ls",)"
      R"("description":"list","parameters":{"type":"object"}}}],"stop":["END"]})");
  if (!parsed) throw std::runtime_error(parsed.error().to_string());
  return std::move(parsed).value();
}

// Builds a pipeline result by hand, so a test picks the route directly without running a
// classifier. The classification is the same for every route, and `handled_locally` is true for
// `LocalOnly` alone, which is why the cached route logs "Local: false".
PipelineResult routed(Route route, std::vector<ChatMessage> messages, std::vector<LocalCommand> commands = {}) {
  PipelineResult result;
  result.classification = {Intent::Architecture, 0.9f, "because", std::nullopt};
  result.route = route;
  result.handled_locally = route == Route::LocalOnly;
  result.messages = std::move(messages);
  result.local_commands = std::move(commands);
  return result;
}

// Calls `answer_from_pipeline` directly with a prepared outcome. The two remote routes send the
// pipeline's messages, a failed pipeline sends the client's own, and the cached route calls no
// upstream.
TEST_F(ChatRoute, PipelineOutcomesAnswerLocallyOrGoRemoteWithTheProcessedMessages) {
  const std::vector<ChatMessage> processed = {test::user("processed")};
  ChatCompletionRequest with_processed = client_request();
  // Only the messages are replaced; the model, tools and limits stay the client's.
  with_processed.messages = processed;
  const std::string processed_body = write_json(with_processed);
  const std::string received_body = write_json(client_request());

  struct Case {
    const char* name;
    Result<PipelineResult> outcome;
    std::optional<std::string> sent;  // the body the upstream receives, if any
    bool request_id;
    std::string log_line;
  };
  std::vector<Case> cases;
  cases.push_back({"remote_only", routed(Route::RemoteOnly, processed), processed_body, true,
                   "info quorvant::server: Intent: ARCHITECTURE, Route: remote_only, Local: false"});
  cases.push_back({"local_then_remote", routed(Route::LocalThenRemote, processed), processed_body, true,
                   "info quorvant::server: Intent: ARCHITECTURE, Route: local_then_remote, Local: false"});
  // A classification failure does not fail the request. It is logged as an error and the untouched
  // request goes to the remote, but the upstream's request id is not handed on.
  cases.push_back({"pipeline failed", Error::intent("no model"), received_body, false,
                   "error quorvant::server: Pipeline error: Intent classification error: no model"});
  cases.push_back({"cached", routed(Route::Cached, processed), std::nullopt, false,
                   "info quorvant::server: Intent: ARCHITECTURE, Route: cached, Local: false"});

  // Not const, because each outcome is moved into the call and so can be used only once.
  for (Case& c : cases) {
    LogCapture::instance().clear();
    std::vector<ReceivedRequest> seen;
    net::Response response;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto upstream = co_await ScriptedServer::start(test::answer_each([&](const ReceivedRequest& request) {
        seen.push_back(request);
        // The upstream sends two request ids; the client must get just the first, "req-1".
        return test::response_bytes(200, R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})",
                                    {{"x-request-id", "req-1"}, {"x-request-id", "req-2"}});
      }));
      AppState state;
      state.config = route_config(base_of(*upstream));
      state.http_client = test::test_client();
      RequestContext context = context_of(client_request(), "Bearer sk-secret", false);
      auto answer = co_await answer_from_pipeline(state, context, client_request(), std::move(c.outcome));
      // Throws instead of asserting, because the ASSERT macros use a plain `return`, which a
      // coroutine does not allow.
      if (!answer) throw std::runtime_error(answer.error().to_string());
      response = std::move(answer).value();
      // Copied out because `state` is destroyed when the coroutine ends.
      stats = state.stats->read([](const Stats& s) { return s; });
    });
    std::vector<net::Header> expected_headers = {{"content-type", "application/json"}};
    if (c.request_id) expected_headers.push_back({"x-quorvant-request-id", "req-1"});
    // Equal sizes make the loop below an exact match of names, values and order, and keep its
    // indexing within range.
    ASSERT_EQ(response.headers.size(), expected_headers.size()) << c.name;
    for (std::size_t i = 0; i < expected_headers.size(); ++i) {
      EXPECT_EQ(response.headers[i].name, expected_headers[i].name) << c.name;
      EXPECT_EQ(response.headers[i].value, expected_headers[i].value) << c.name;
    }
    EXPECT_EQ(response.status, 200u) << c.name;
    EXPECT_EQ(logged(c.log_line).size(), 1u) << c.name;

    if (c.sent) {
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].body, *c.sent) << c.name;
      EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-secret") << c.name;
      EXPECT_EQ(response.body, R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})") << c.name;
      // All three forwarded cases count as remote traffic, the failed pipeline included.
      EXPECT_EQ(stats.remote_requests, 1u) << c.name;
      EXPECT_EQ(stats.per_model.at("gpt"), (ModelStats{.requests = 1, .input_tokens = 7, .output_tokens = 3}))
          << c.name;
      continue;
    }
    EXPECT_TRUE(seen.empty()) << c.name;
    // The cached route gives a fixed body with status 200 and records no usage, since no model was
    // called.
    EXPECT_EQ(response.body, kCacheNotImplemented);
    EXPECT_EQ(stats, Stats());
  }
}

// The pipeline's local route is answered by the local model as the fast route answers: what of
// the conversation fits the local budget, under `llm.model`, without the client's key, counted as
// local-model traffic. When the user's turn does not fit, the remote answers it whole.
TEST_F(ChatRoute, PipelineLocalOnlyIsAnsweredByTheLocalModel) {
  struct Case {
    const char* name;
    std::uint64_t max_context;
    bool local;
  };
  // The conversation is identical in both cases, so `max_context` alone decides who answers.
  const Case cases[] = {{"fits", 8192, true}, {"the turn does not fit", 100, false}};
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    // Separate lists for the two servers, so each case can show that one was called and the other
    // was not.
    std::vector<ReceivedRequest> to_local, to_remote;
    net::Response response;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      const auto answer_into = [](std::vector<ReceivedRequest>& seen, std::string body) {
        // `seen` is captured by reference to fill the caller's list, but `body` by copy: it is a
        // parameter of `answer_into` and is gone by the time the script answers.
        return test::answer_each([&seen, body](const ReceivedRequest& request) {
          seen.push_back(request);
          return test::response_bytes(200, body, {{"x-request-id", "req-1"}});
        });
      };
      const test::Script local_script =
          answer_into(to_local, R"({"answer":"local","usage":{"prompt_tokens":11,"completion_tokens":4}})");
      const test::Script remote_script =
          answer_into(to_remote, R"({"answer":"remote","usage":{"prompt_tokens":7,"completion_tokens":3}})");
      auto local = co_await ScriptedServer::start(local_script);
      auto remote = co_await ScriptedServer::start(remote_script);
      AppState state;
      state.config = route_config(base_of(*remote));
      // Replaces the dead endpoint from `route_config` with a server that answers.
      state.config.llm.endpoint = local->url();
      state.config.llm.max_context = c.max_context;
      state.http_client = test::test_client();
      RequestContext context = context_of(client_request(), "Bearer sk-secret", false);
      // Carries one local command, which is what the "Pre-executing 1 local commands" line counts.
      // That line is expected whether the local model or the remote answers in the end.
      PipelineResult outcome = routed(Route::LocalOnly, client_request().messages, {{"ls", {"-la", "src"}}});
      auto answer = co_await answer_from_pipeline(state, context, client_request(), std::move(outcome));
      if (!answer) throw std::runtime_error(answer.error().to_string());
      response = std::move(answer).value();
      stats = state.stats->read([](const Stats& s) { return s; });
    });
    EXPECT_EQ(response.status, 200u) << c.name;
    EXPECT_EQ(logged("info quorvant::server: Pre-executing 1 local commands").size(), 1u) << c.name;
    // Traffic to the local model is counted in `llm_requests`; these two counters stay at 0 in
    // both cases.
    EXPECT_EQ(stats.local_requests + stats.local_input_tokens_estimated, 0u) << c.name;
    if (c.local) {
      EXPECT_TRUE(to_remote.empty());
      ASSERT_EQ(to_local.size(), 1u);
      ChatCompletionRequest expected = client_request();
      // The model name is the only difference from the client's request: both messages fit, so
      // nothing is trimmed.
      expected.model = "local-model";
      EXPECT_EQ(to_local[0].body, write_json(expected));
      EXPECT_EQ(to_local[0].header("authorization"), std::nullopt);
      EXPECT_EQ(response.body, R"({"answer":"local","usage":{"prompt_tokens":11,"completion_tokens":4}})");
      EXPECT_EQ(stats.llm_requests, 1u);
      // Usage is filed under the model that answered, not under the "gpt" the client asked for.
      EXPECT_EQ(stats.per_model.at("local-model"), (ModelStats{.requests = 1, .input_tokens = 11, .output_tokens = 4}));
      continue;
    }
    EXPECT_TRUE(to_local.empty());
    ASSERT_EQ(to_remote.size(), 1u);
    // The fallback sends the client's request as it came, with the model "gpt" and both messages,
    // and not a version cut down for the local model.
    EXPECT_EQ(to_remote[0].body, write_json(client_request()));
    EXPECT_EQ(to_remote[0].header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(response.body, R"({"answer":"remote","usage":{"prompt_tokens":7,"completion_tokens":3}})");
    EXPECT_EQ(stats.remote_requests, 1u);
    EXPECT_EQ(stats.per_model.at("gpt"), (ModelStats{.requests = 1, .input_tokens = 7, .output_tokens = 3}));
    // The count of 2 includes the system message as well as the user's turn.
    EXPECT_EQ(logged("info quorvant::server: Route local_only: all 2 messages exceed local budget, falling back to "
                     "remote")
                  .size(),
              1u);
  }
}

}  // namespace
}  // namespace quorvant
