/*
 * Runs streamed chat requests through a real proxy on loopback and checks five things against each
 * other: the bytes and headers the client gets, the requests the model servers saw, the proxy's
 * counters, its log lines and how a stream ends. Fake models serve where an ordinary answer will
 * do; scripted servers are used where the test must control chunk boundaries, silence or a cut.
 * Servers start first because their ports go into the proxy's configuration, and the requests and
 * counters are copied out before the coroutine ends and takes the servers with it. Log lines
 * gather in one shared capture, so it is cleared before each test or case that counts them.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "fake_model.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"
#include "support/scripted_server.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LogCapture;
using test::logged;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::StreamReply;
using test::wait_until;

using test::kLocalModel;

Config stream_config(std::string remote_base, std::string local_endpoint) {
  Config config;
  config.server.upstream_url = std::move(remote_base) + "/v1";
  config.llm.endpoint = std::move(local_endpoint);
  config.llm.model = std::string(kLocalModel);
  return config;
}

// A scripted fake as the remote upstream; the local endpoint is never reached.
Config remote_only_config(const ScriptedServer& remote) {
  return stream_config(fmt::format("http://127.0.0.1:{}", remote.port()), "http://127.0.0.1:9/unused");
}

// The head of a chunked event stream, as a model service sends it.
const std::string kEventStreamHead = test::chunked_head(200, {{"content-type", "text/event-stream"}});
// A small streamed request to a remote model.
const std::string kHello = test::chat_json("gpt-test", {{"user", "hi"}});

// The full path is needed because the configuration takes the local endpoint as it stands, unlike
// the remote base address.
std::string local_endpoint(const fake::FakeModel& fake) { return fake.base_url() + "/v1/chat/completions"; }

// Parsing throws on a body that is not JSON, so a mangled request fails the test instead of
// passing as an empty object.
json body_of(const fake::RecordedRequest& request) { return json::parse(request.body); }

// Names are compared byte for byte, so callers pass them in lower case, and the first match wins.
// An absent header gives nullopt, which lets a test tell "not sent" from "sent empty".
std::optional<std::string> header_of(const fake::RecordedRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

// Each check compares the whole list of values, so a header that is missing and one that is sent
// twice both fail.
void expect_event_stream_headers(const StreamReply& reply) {
  EXPECT_EQ(reply.header_values("content-type"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(reply.header_values("cache-control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(reply.header_values("x-accel-buffering"), std::vector<std::string>{"no"});
}

// One streamed request through the proxy in front of two fakes named "remote" and "local", and
// what each of them saw.
struct ThroughFakes {
  // Tests unpack this struct by position, so the order of the fields matters. `remote` and `local`
  // have the same type: swapping them would still compile and would turn the routing checks round.
  StreamReply reply;
  std::vector<fake::RecordedRequest> remote;
  std::vector<fake::RecordedRequest> local;
  Stats stats;
};

// Both fakes start before the configuration is built, since it needs their ports. `adjust` runs
// last before the proxy starts and can therefore override any setting. The request always carries
// an authorization header, so each test can check which side received it.
ThroughFakes stream_through_fakes(const std::string& body, const std::function<void(Config&)>& adjust = nullptr) {
  ThroughFakes outcome;
  run_async([&]() -> asio::awaitable<void> {
    auto remote = co_await test::start_fake_model("remote");
    auto local = co_await test::start_fake_model("local");
    Config config = stream_config(remote->base_url(), local_endpoint(*local));
    // The default is an empty function, and calling one would throw.
    if (adjust) adjust(config);
    auto proxy = co_await test::start_road_proxy(std::move(config));
    auto client = test::test_client();
    std::vector<net::Header> headers = {{"authorization", "Bearer sk-secret"}};
    outcome.reply = co_await test::post_and_read(*client, proxy.url("/stream"), body, std::move(headers));
    // Copied here because the fakes and the proxy are local to this coroutine and do not outlive
    // it.
    outcome.remote = remote->requests();
    outcome.local = local->requests();
    outcome.stats = proxy.stats();
  });
  return outcome;
}

class StreamRoad : public ::testing::Test {
 protected:
  // The capture is shared by the whole process, so lines left by an earlier test would spoil the
  // exact counts below. This runs once per test; tests that loop over cases clear it again
  // themselves.
  void SetUp() override { LogCapture::instance().clear(); }
};

TEST_F(StreamRoad, RemoteAnswerIsRelayedWithUsageCountedAndOnlyTheRemoteGetsCredentials) {
  const auto [reply, seen, local_seen, stats] =
      stream_through_fakes(test::chat_json("gpt-test", {{"system", "be brief"}, {"user", "hello there"}}));
  EXPECT_TRUE(local_seen.empty());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.cut);
  expect_event_stream_headers(reply);
  EXPECT_NE(reply.body.find("fake-remote"), std::string::npos);
  EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n"));

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer sk-secret");
  // The raw text is compared, not the parsed JSON, so the order of members counts too. The test
  // gives no stream options of its own; they are expected at the end of the body.
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello there"}],)"
      R"("stream":true,"stream_options":{"include_usage":true}})");

  // Counted once as a remote stream, with the usage the fake reports: (8 + 11) / 4 and 5 words.
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 4u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 5u);
  EXPECT_EQ(stats.llm_stream_requests, 0u);
  // A streamed request raises `stream_requests` and leaves `requests` at 0, while its tokens go
  // into the same totals that other requests of the model would use.
  EXPECT_EQ(stats.per_model.at("gpt-test"),
            (ModelStats{.requests = 0, .input_tokens = 4, .output_tokens = 5, .stream_requests = 1}));

  const auto complete = logged("info quorvant::server: Stream complete (model=gpt-test elapsed=");
  ASSERT_EQ(complete.size(), 1u);
  // The byte count in the log must equal what the client received.
  EXPECT_TRUE(complete[0].ends_with(fmt::format("s bytes={})", reply.body.size()))) << complete[0];
  // Looks at all captured lines, not just those of the relay, so that a credential written by any
  // other part of the proxy fails the test as well.
  for (const std::string& line : LogCapture::instance().lines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos);
}

TEST_F(StreamRoad, EveryByteIsRelayedUnchangedAndASplitUsageEventCountsOnce) {
  // The pieces are chosen to show any rewriting: CRLF and LF line ends, an escaped character and a
  // comment line. The usage event is split between the second and third piece, with prompt_tokens
  // in one and completion_tokens in the other, so the proxy must join text across chunks to count
  // 12 and 34.
  const std::vector<std::string> pieces = {
      "event: message\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"h\\u00e9\"}}]}\r\n\r\n",
      ": comment\n\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,",
      "\"completion_tokens\":34}}\n\ndata: [DONE]\n\n",
  };
  StreamReply reply;
  Stats stats;
  run_async([&]() -> asio::awaitable<void> {
    // Links the two ends: the client loop adds the bytes it has received, and the scripted
    // upstream waits on the sum before writing its next piece.
    std::atomic<std::size_t> relayed{0};
    auto remote = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.read_request()) co_return;
      co_await connection.write(kEventStreamHead);
      std::size_t sent = 0;
      for (const std::string& piece : pieces) {
        co_await connection.write(test::chunk(piece));
        sent += piece.size();
        // Each piece reaches the client before the next is sent: the proxy holds nothing back.
        co_await wait_until([&] { return relayed >= sent; });
      }
      co_await connection.write(test::kLastChunk);
      co_await connection.wait_for_close();
    });
    auto proxy = co_await test::start_road_proxy(remote_only_config(*remote));
    auto client = test::test_client();
    auto response = co_await client->post_json(proxy.url("/stream"), kHello);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the
    // failure is recorded and the coroutine left by hand.
    if (!response) {
      ADD_FAILURE() << response.error().debug();
      co_return;
    }
    reply.status = response.value()->status();
    for (;;) {
      auto piece = co_await response.value()->next_chunk();
      // Two different ends meet here: a failed read means the stream was cut, while a successful
      // read without a value is its proper end. Only the first sets `cut`.
      if (!piece || !piece.value()) {
        reply.cut = !piece;
        break;
      }
      relayed += piece.value()->size();
      reply.pieces.push_back(*piece.value());
      reply.body += *piece.value();
    }
    stats = proxy.stats();
  });
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.cut);
  // Comparing the list and not just the joined text checks the chunk boundaries too. That is
  // dependable because the upstream never has two pieces under way at once.
  EXPECT_EQ(reply.pieces, pieces);
  EXPECT_EQ(stats.remote_stream_input_tokens, 12u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 34u);
  EXPECT_EQ(stats.per_model.at("gpt-test").input_tokens, 12u);
  EXPECT_EQ(stats.llm_stream_input_tokens, 0u);
}

TEST_F(StreamRoad, LocalModelByNameGoesLocalWholeAndWithoutCredentials) {
  // Six messages of 3015 bytes each (3000 letters and 15 for the question) against the
  // `max_context` of 1000 set below. The text also asks a question that the keyword route would
  // recognise, so only the model name can explain why all six arrive.
  std::vector<std::pair<std::string, std::string>> messages;
  // Long enough that the keyword route would cut it; naming the model skips the cut.
  for (int i = 0; i < 6; ++i)
    messages.push_back({i % 2 ? "assistant" : "user", std::string(3000, 'a') + " list the files"});
  const auto [reply, remote_seen, seen, stats] = stream_through_fakes(
      test::chat_json(kLocalModel, messages), [](Config& config) { config.llm.max_context = 1000; });
  EXPECT_TRUE(remote_seen.empty());
  EXPECT_EQ(reply.status, 200u);
  expect_event_stream_headers(reply);
  EXPECT_NE(reply.body.find("fake-local"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  // The header must be absent altogether; an empty one would fail here.
  EXPECT_EQ(header_of(seen[0], "authorization"), std::nullopt);
  EXPECT_EQ(body_of(seen[0])["messages"].size(), 6u);
  EXPECT_EQ(body_of(seen[0])["model"], kLocalModel);
  EXPECT_EQ(stats.llm_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_requests, 0u);
  EXPECT_EQ(stats.llm_stream_output_tokens, 5u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 0u);
  EXPECT_EQ(stats.per_model.at(std::string(kLocalModel)).stream_requests, 1u);
  // No routing line may appear: the request went local because of its model name, not through the
  // keyword route.
  EXPECT_TRUE(logged("info quorvant::server: Fast routing").empty());
}

TEST_F(StreamRoad, KeywordFastRouteDecidesBetweenLocalAndRemote) {
  // Twelve messages of 100 bytes, the last a user message asking for a shell command. With a
  // context of 640 tokens the budget is 480 tokens (960 characters): the newest three fit.
  std::vector<std::pair<std::string, std::string>> twelve;
  // Each text is 85 + 15 = 100 bytes. Odd positions are user messages, so the last one, at 11, is
  // the user's, as the keyword route needs.
  for (int i = 0; i < 12; ++i) {
    std::string text = std::string(85, 'a') + " list the files";
    twelve.push_back({i % 2 ? "user" : "assistant", text});
  }
  // A single message of 5015 bytes: no shorter conversation can be cut from it, so the request
  // must go to the remote whole even though intent and confidence would send it local.
  std::vector<std::pair<std::string, std::string>> too_long = {{"user", std::string(5000, 'b') + " list the files"}};

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> messages;
    // The question is rated 0.80, so 0.8 tests equality, which must still go local, and 0.81 lies
    // just above it.
    float threshold;
    std::string extra;  // further request members
    bool local;         // where the request went
    std::size_t messages_sent;
    std::optional<std::string> log_line;  // the fast routing line, after the level and target
    std::string stream_options;           // as received upstream
  };
  const std::vector<Case> cases = {
      {"confidence equal to the threshold goes local, cut", twelve, 0.8f, "", true, 3,
       "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 3/12", R"({"include_usage":true})"},
      {"confidence below the threshold goes remote unchanged", twelve, 0.81f, "", false, 12, std::nullopt,
       R"({"include_usage":true})"},
      {"nothing fits: remote", too_long, 0.8f, "", false, 1,
       "Fast routing: intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back to remote",
       R"({"include_usage":true})"},
      {"the client's stream options stay as sent", twelve, 0.81f, R"("stream_options":{"include_usage":false})", false,
       12, std::nullopt, R"({"include_usage":false})"},
  };
  for (const Case& c : cases) {
    // SetUp ran only once for the whole loop; without this the routing lines of earlier cases
    // would be counted again.
    LogCapture::instance().clear();
    const auto [reply, remote_seen, local_seen, stats] =
        stream_through_fakes(test::chat_json("gpt-test", c.messages, c.extra), [&](Config& config) {
          config.llm.max_context = 640;
          // The intent is configured in lower case, although the log prints it as SHELL.
          config.routing.fast_local_intents = {"shell"};
          config.routing.confidence_threshold = c.threshold;
        });
    EXPECT_EQ(reply.status, 200u) << c.name;
    const auto& seen = c.local ? local_seen : remote_seen;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ((c.local ? remote_seen : local_seen).size(), 0u) << c.name;
    const json sent = body_of(seen[0]);
    // The client asks for gpt-test in every case. When the request goes local the name is replaced
    // by the local model's; when it goes remote it stays.
    EXPECT_EQ(sent["model"], c.local ? kLocalModel : "gpt-test") << c.name;
    EXPECT_EQ(sent["messages"].size(), c.messages_sent) << c.name;
    // A cut must drop the oldest messages and keep the question itself, so the last message is the
    // same whether 3 or 12 were sent.
    EXPECT_EQ(sent["messages"].back()["content"], c.messages.back().second) << c.name;
    EXPECT_EQ(sent["stream_options"].dump(), c.stream_options) << c.name;
    EXPECT_EQ(header_of(seen[0], "authorization"),
              c.local ? std::nullopt : std::optional<std::string>("Bearer sk-secret"))
        << c.name;
    EXPECT_EQ(stats.llm_stream_requests, c.local ? 1u : 0u) << c.name;
    EXPECT_EQ(stats.remote_stream_requests, c.local ? 0u : 1u) << c.name;
    const auto routing_lines = logged("info quorvant::server: Fast routing");
    if (c.log_line) {
      EXPECT_EQ(routing_lines, std::vector<std::string>{"info quorvant::server: " + *c.log_line}) << c.name;
    } else {
      EXPECT_TRUE(routing_lines.empty()) << c.name;
    }
  }
}

// A local endpoint that answers every request with status 400 and `body`.
asio::awaitable<std::shared_ptr<ScriptedServer>> local_answering_400(std::string body) {
  // Named before the co_await: g++ 12 destroys a closure temporary of such an expression twice.
  test::Script script = test::answer_each([body](const test::ReceivedRequest&) {
    // `body` is held by copy, because the script goes on answering after this coroutine and its
    // parameter are gone.
    return test::response_bytes(400, body, {{"content-type", "application/json"}});
  });
  co_return co_await ScriptedServer::start(std::move(script));
}

TEST_F(StreamRoad, LocalContextOverflowIsSentAgainToTheRemote) {
  // A shell question goes local; the conversation has a system message and two user messages.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"system", "be brief"}, {"user", std::string(40, 'x')}, {"user", "list the files please"}};

  // Three cases vary the local error text to see what counts as an overflow; the last two keep the
  // text fixed and vary how the remote behaves.
  struct Case {
    const char* name;
    std::string local_body;
    std::string remote_model;  // the client's model; fake directives in it steer the remote
    bool remote_down;
    unsigned status;
    std::string content_type;
    // Kept apart from `status`, because a 400 seen by the client means no fallback, while 503 and
    // 502 are failures of the fallback itself.
    bool fell_back;
  };
  // Holds both trigger words, "context" and "exceed", so the cases that use it surely reach the
  // fallback.
  const std::string overflow = R"({"error":{"code":400,"message":"the request exceeds the available context size"}})";
  // The words are matched in lower case only. "Context window too small" holds neither "context"
  // nor "exceed" in that form, so the local 400 goes to the client as it is.
  const std::vector<Case> cases = {
      {"context mentioned, remote streams", R"({"error":"context window too small"})", "gpt-test", false, 200,
       "text/event-stream", true},
      {"exceed mentioned, remote streams", R"({"error":"prompt would exceed it"})", "gpt-test", false, 200,
       "text/event-stream", true},
      {"only a capitalised Context: no fallback", R"({"error":"Context window too small"})", "gpt-test", false, 400,
       "application/json", false},
      {"remote answers 503", overflow, "gpt-test fake:status=503", false, 503, "application/json", true},
      {"remote unreachable", overflow, "gpt-test", true, 502, "application/json", true},
  };
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    StreamReply reply;
    std::vector<fake::RecordedRequest> remote_seen;
    // Declared outside the coroutine because the expected log line further down names this
    // address.
    std::string remote_url;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto remote = co_await test::start_fake_model("remote");
      auto local = co_await local_answering_400(c.local_body);
      // With the remote down, the fake still runs but the proxy is pointed at a port where nothing
      // listens, so `remote_seen` stays empty.
      remote_url = c.remote_down ? fmt::format("http://127.0.0.1:{}", test::unused_port()) : remote->base_url();
      auto proxy = co_await test::start_road_proxy(stream_config(remote_url, local->url()));
      auto client = test::test_client();
      std::string body = test::chat_json(c.remote_model, messages);
      std::vector<net::Header> headers = {{"authorization", "Bearer sk-secret"}};
      reply = co_await test::post_and_read(*client, proxy.url("/stream"), std::move(body), std::move(headers));
      remote_seen = remote->requests();
      stats = proxy.stats();
    });
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header_values("content-type"), std::vector<std::string>{c.content_type}) << c.name;
    // Counted once, as the local stream it started as.
    EXPECT_EQ(stats.llm_stream_requests, 1u) << c.name;
    // The second call must not raise the remote count: one client request is one stream, however
    // many upstreams were tried.
    EXPECT_EQ(stats.remote_stream_requests, 0u) << c.name;

    const std::string prefix = "error quorvant::server: ";
    // The line names the model the client asked for, not the local model that answered, and
    // carries the local body word for word.
    EXPECT_EQ(
        logged(prefix + "Local LLM 400"),
        std::vector<std::string>{fmt::format("{}Local LLM 400 (model={}): {}", prefix, c.remote_model, c.local_body)})
        << c.name;
    // Without a fallback the client gets the local body unchanged, and the remote is never called.
    if (!c.fell_back) {
      EXPECT_EQ(reply.body, c.local_body) << c.name;
      EXPECT_TRUE(remote_seen.empty()) << c.name;
      EXPECT_TRUE(logged(prefix + "Context overflow").empty()) << c.name;
      continue;
    }
    EXPECT_EQ(logged(prefix + "Context overflow"),
              std::vector<std::string>{
                  fmt::format("{}Context overflow — falling back to remote for model={}", prefix, c.remote_model)})
        << c.name;
    EXPECT_EQ(
        logged(prefix + "Fallback request"),
        std::vector<std::string>{fmt::format("{}Fallback request: url={}/v1/chat/completions model={} has_auth=true",
                                             prefix, remote_url, c.remote_model)})
        << c.name;
    if (c.remote_down) {
      EXPECT_TRUE(
          reply.body.find(R"("message":"Upstream error: Fallback to remote failed: error sending request for url)") !=
          std::string::npos)
          << reply.body;
      // A failed fallback does not start the TCP probe, unlike a failed first call to the remote,
      // which RefusedConnectionIsAnUpstreamErrorAndTheRemoteIsProbed covers.
      EXPECT_TRUE(logged(prefix + "TCP probe").empty()) << c.name;
      continue;
    }
    // The remote got the whole conversation under the client's model name, with the credentials.
    ASSERT_EQ(remote_seen.size(), 1u) << c.name;
    const json sent = body_of(remote_seen[0]);
    EXPECT_EQ(sent["model"], c.remote_model) << c.name;
    EXPECT_EQ(sent["messages"].size(), 3u) << c.name;
    EXPECT_EQ(sent["stream_options"]["include_usage"], true) << c.name;
    EXPECT_EQ(header_of(remote_seen[0], "authorization"), "Bearer sk-secret") << c.name;
    if (c.status == 200) {
      EXPECT_NE(reply.body.find("fake-remote"), std::string::npos) << c.name;
      EXPECT_EQ(logged(prefix + "Fallback to remote succeeded"),
                std::vector<std::string>{prefix + "Fallback to remote succeeded: status=200 OK"})
          << c.name;
      // Its tokens are counted as remote ones.
      EXPECT_EQ(stats.remote_stream_output_tokens, 5u) << c.name;
      // Requests and tokens part ways here: the request counts as local, but the 5 output tokens
      // belong to the remote that produced them.
      EXPECT_EQ(stats.llm_stream_output_tokens, 0u) << c.name;
    } else {
      // The remote's error body reaches the client, and the log line below must quote that same
      // body.
      EXPECT_NE(reply.body.find("fake status 503"), std::string::npos) << c.name;
      EXPECT_EQ(logged(prefix + "Fallback to remote failed"),
                std::vector<std::string>{fmt::format(
                    "{}Fallback to remote failed: status=503 Service Unavailable body={}", prefix, reply.body)})
          << c.name;
    }
  }
}

TEST_F(StreamRoad, OtherStatusesAreRelayedAsEventStreams) {
  struct Case {
    const char* name;
    std::string model;
    // Carries the fake's directive in the local case. The model name cannot hold it there, because
    // it must equal the local model's name for the request to go local.
    std::string user_text;
    unsigned status;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"remote 401", "gpt-test fake:status=401", "hello", 401,
       "Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-test fake:status=401 local=false)"},
      {"remote 400 is not a context overflow", "gpt-test fake:status=400", "hello", 400,
       "Stream upstream returned non-2xx: 400 Bad Request (model=gpt-test fake:status=400 local=false)"},
      {"local 500", std::string(kLocalModel), "hello fake:status=500", 500,
       "Stream upstream returned non-2xx: 500 Internal Server Error (model=local-model local=true)"},
  };
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    const ThroughFakes outcome = stream_through_fakes(test::chat_json(c.model, {{"user", c.user_text}}));
    const StreamReply& reply = outcome.reply;
    const std::size_t remote_calls = outcome.remote.size();
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Even an error status goes out with event stream headers here, whereas the 400 and 503
    // answers of the overflow test are sent as application/json.
    expect_event_stream_headers(reply);
    EXPECT_NE(reply.body.find(fmt::format("fake status {}", c.status)), std::string::npos) << c.name;
    EXPECT_EQ(remote_calls, c.model == kLocalModel ? 0u : 1u) << c.name;
    EXPECT_EQ(logged("error quorvant::server: Stream upstream returned non-2xx"),
              std::vector<std::string>{"error quorvant::server: " + c.log_line})
        << c.name;
    // The relay itself ran to its end, so it is logged as complete in addition to the error line.
    EXPECT_EQ(logged("info quorvant::server: Stream complete").size(), 1u) << c.name;
  }
}

TEST_F(StreamRoad, RefusedConnectionIsAnUpstreamErrorAndTheRemoteIsProbed) {
  for (const bool local : {false, true}) {
    LogCapture::instance().clear();
    StreamReply reply;
    Stats stats;
    const std::uint16_t port = test::unused_port();
    const std::string down = fmt::format("http://127.0.0.1:{}", port);
    run_async([&]() -> asio::awaitable<void> {
      // Both roads lead to the same dead port, so the model name alone decides which of them
      // fails.
      auto proxy = co_await test::start_road_proxy(stream_config(down, down + "/v1/chat/completions"));
      auto client = test::test_client();
      std::string body = test::chat_json(local ? kLocalModel : "gpt-test", {{"user", "hello"}});
      reply = co_await test::post_and_read(*client, proxy.url("/stream"), std::move(body));
      stats = proxy.stats();
      // The probe runs after the answer; wait for its line.
      if (!local) co_await wait_until([] { return !logged("error quorvant::server: TCP probe").empty(); });
    });
    const std::string url = down + "/v1/chat/completions";
    EXPECT_EQ(reply.status, 502u);
    // The second literal needs its own delimiter `j`: the text holds a closing bracket followed by
    // a quote, which would end a plain raw string. Braces are doubled because fmt reads the text
    // as a format.
    EXPECT_EQ(reply.body,
              fmt::format(R"({{"error":{{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"
                          R"j(error sending request for url ({})"}}}})j",
                          url));
    // Counted before sending.
    EXPECT_EQ(local ? stats.llm_stream_requests : stats.remote_stream_requests, 1u);
    // The number 111 is Linux's code for a refused connection, so this text holds on that platform
    // only.
    const std::string chain =
        fmt::format("error sending request for url ({}) → tcp connect error: Connection refused (os error 111)", url);
    if (local) {
      const auto lines = logged("error quorvant::server: Local LLM stream failed (model=local-model elapsed=");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(fmt::format("s connect=true timeout=false): {}", chain))) << lines[0];
      // Only the remote is probed. The local failure logs its one line and nothing more.
      EXPECT_TRUE(logged("error quorvant::server: TCP probe").empty());
    } else {
      const auto lines = logged("error quorvant::server: Stream connect failed (model=gpt-test elapsed=");
      ASSERT_EQ(lines.size(), 1u);
      // The ~5 equals the length of the message text "hello"; the JSON body around it is longer.
      EXPECT_NE(
          lines[0].find(fmt::format("s body_bytes=~5 connect=true timeout=false body=false decode=false): {} | debug: "
                                    "HttpError {{ kind: Request, connect: true",
                                    chain)),
          std::string::npos)
          << lines[0];
      // The port stays in the host part of the target, which therefore cannot be looked up.
      const auto probes = logged("error quorvant::server: TCP probe");
      ASSERT_EQ(probes.size(), 1u);
      // Only the start is compared, leaving open the reason that follows "unreachable: ".
      EXPECT_TRUE(probes[0].starts_with(
          fmt::format("error quorvant::server: TCP probe 127.0.0.1:{}:443 → unreachable: ", port)))
          << probes[0];
    }
  }
}

TEST_F(StreamRoad, UpstreamBreakIsLoggedCountedAndEndsTheClientStreamAbnormally) {
  struct Case {
    const char* name;
    // 120 seconds keeps the time-out out of the way when the connection is cut; 1 second lets it
    // expire soon when the upstream falls silent.
    std::uint64_t timeout_secs;
    bool stall;  // the upstream goes silent instead of closing
    std::string log_middle;
  };
  const std::vector<Case> cases = {
      {"connection cut after 1000 bytes", 120, false,
       "s bytes=1000 connect=false timeout=false): error reading a body from connection → connection closed before "
       "message completed"},
      {"a silence longer than the time-out", 1, true,
       "s bytes=1000 connect=false timeout=true): error reading a body from connection → operation timed out"},
  };
  const std::string event_start = "data: {\"choices\":[],";
  // Pads one event to exactly 1000 bytes: 20 for the start, 977 spaces and 3 for the closing brace
  // and blank line. The expected log lines rely on this number.
  const std::string thousand = event_start + std::string(1000 - event_start.size() - 3, ' ') + "}\n\n";
  ASSERT_EQ(thousand.size(), 1000u);
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    StreamReply reply;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto remote = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.read_request()) co_return;
        // Sent as chunks of 400 and 600 bytes with no final chunk. The body is therefore
        // unfinished, and closing the connection now is a break, not a proper end.
        co_await connection.write(kEventStreamHead + test::chunk(thousand.substr(0, 400)) +
                                  test::chunk(thousand.substr(400)));
        if (c.stall) co_await connection.wait_for_close();
      });
      Config config = remote_only_config(*remote);
      config.server.upstream_timeout_secs = c.timeout_secs;
      auto proxy = co_await test::start_road_proxy(std::move(config));
      auto client = test::test_client();
      reply = co_await test::post_and_read(*client, proxy.url("/stream"), kHello);
      stats = proxy.stats();
    });
    EXPECT_EQ(reply.status, 200u) << c.name;
    // The 200 has already been sent when the upstream breaks, so a cut stream is the one way left
    // to tell the client. What arrived before the break must still be delivered in full.
    EXPECT_TRUE(reply.cut) << c.name;
    EXPECT_EQ(reply.body, thousand) << c.name;
    EXPECT_EQ(stats.stream_mid_errors, 1u) << c.name;
    const auto lines = logged("error quorvant::server: Stream mid-response disconnect (model=gpt-test elapsed=");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(c.log_middle)) << lines[0];
    EXPECT_TRUE(logged("info quorvant::server: Stream complete").empty()) << c.name;
  }
}

// The time-out bounds each silence of a stream, not its length: long generations stream for
// minutes.
TEST_F(StreamRoad, AStreamThatKeepsDeliveringOutlastsTheTimeout) {
  // Nine events 333 ms apart take about 3 seconds, three times the time-out of 1 second, yet no
  // single gap comes near it.
  const auto [reply, seen, local_seen, stats] = stream_through_fakes(
      test::chat_json("gpt-test fake:delay-ms=333 fake:events=9", {{"user", "hello there"}}),
      [](Config& config) { config.server.upstream_timeout_secs = 1; });
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.cut);
  EXPECT_NE(reply.body.find("remote-9"), std::string::npos);
  EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(stats.stream_mid_errors, 0u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 9u);
  EXPECT_EQ(logged("info quorvant::server: Stream complete (model=gpt-test").size(), 1u);
}

TEST_F(StreamRoad, ClientLeavingStopsTheRelayQuietlyAndClosesTheUpstreamConnection) {
  Stats stats;
  bool upstream_closed = false;
  run_async([&]() -> asio::awaitable<void> {
    auto remote = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.read_request()) co_return;
      co_await connection.write(kEventStreamHead + test::chunk("data: {\"choices\":[]}\n\n"));
      // Silence: the proxy is waiting for more when its client leaves.
      co_await connection.wait_for_close();
      // Reached only once the proxy has closed its side, which is what the test waits for.
      upstream_closed = true;
    });
    auto proxy = co_await test::start_road_proxy(remote_only_config(*remote));
    auto client = test::test_client();
    auto response = co_await client->post_json(proxy.url("/stream"), kHello);
    if (!response) {
      ADD_FAILURE() << response.error().debug();
      co_return;
    }
    auto first = co_await response.value()->next_chunk();
    EXPECT_TRUE(first && first.value() && *first.value() == "data: {\"choices\":[]}\n\n");
    response.value()->cancel();
    // The counters are read after this wait; read earlier, an error counted while the relay was
    // being stopped could be missed.
    co_await wait_until([&] { return upstream_closed; });
    stats = proxy.stats();
  });
  EXPECT_TRUE(upstream_closed);
  // A client that leaves is neither an upstream error nor a completed stream, so no counter or log
  // line of either kind may appear. The request itself stays counted.
  EXPECT_EQ(stats.stream_mid_errors, 0u);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_TRUE(logged("info quorvant::server: Stream complete").empty());
  EXPECT_TRUE(logged("error quorvant::server: Stream mid-response").empty());
}

// A client that leaves while its answer is pending: the upstream call is cancelled at once and
// its connection closed, instead of the model generating on (and billing) until the time-out.
TEST(ClientLeaves, BeforeTheAnswerTheUpstreamCallIsCancelled) {
  struct Case {
    const char* name;
    std::string path;
    bool local;
  };
  // The path picks the road here: both cases send the same body, whose model is gpt-test, and
  // /local still takes it to the local endpoint.
  for (const Case& c : {Case{"stream before its first byte", "/stream", false}, Case{"whole answer", "/local", true}}) {
    // This test does not use the StreamRoad fixture, so nothing else clears the capture for it.
    LogCapture::instance().clear();
    Stats stats;
    std::atomic<int> upstream_requests = 0;
    run_async([&]() -> asio::awaitable<void> {
      // The upstream takes the request and never answers.
      auto upstream = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (co_await connection.read_request()) ++upstream_requests;
        co_await connection.wait_for_close();
      });
      Config config = c.local ? stream_config("http://127.0.0.1:9", upstream->url()) : remote_only_config(*upstream);
      auto proxy = co_await test::start_road_proxy(std::move(config));
      const auto executor = co_await asio::this_coro::executor;
      // A bare socket is used because the test must leave before any response head exists, while
      // the client of the other tests hands over a response only once there is one.
      asio::ip::tcp::socket client(executor);
      const asio::ip::tcp::endpoint proxy_end(asio::ip::make_address("127.0.0.1"), proxy.listener->local_address().port);
      co_await client.async_connect(proxy_end, asio::use_awaitable);
      const std::string request = fmt::format(
          "POST {} HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}", c.path,
          kHello.size(), kHello);
      co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
      // Leaving before the upstream holds the request would test a different moment, in which
      // there might be no call to cancel yet.
      co_await wait_until([&] { return upstream_requests == 1; });
      client.close();
      // Far sooner than the upstream time-out (120 s), the proxy closes its upstream connection.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The deadline is part of the condition so that a proxy that keeps its connection open fails
      // the check below with the name of the case.
      co_await wait_until([&] { return upstream->ended() == 1 || std::chrono::steady_clock::now() > deadline; });
      EXPECT_EQ(upstream->ended(), 1u) << c.name;
      stats = proxy.stats();
    });
    EXPECT_EQ(upstream_requests.load(), 1) << c.name;
    // Counted as any failed call of its road: a stream when it was sent, a whole answer not at all.
    EXPECT_EQ(stats.remote_stream_requests, c.local ? 0u : 1u) << c.name;
    EXPECT_EQ(stats.stream_mid_errors, 0u) << c.name;
    EXPECT_EQ(stats.llm_requests, 0u) << c.name;
    EXPECT_EQ(LogCapture::instance()
                  .containing(fmt::format("Client closed the connection before its answer; request cancelled (path={})",
                                          c.path))
                  .size(),
              1u)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvant
