// The Anthropic Messages front over real HTTP: the proxy's own routes between a scripted local chat
// model and a scripted Anthropic service, both roads whole and streamed, the bypass, the fallback
// after a local context overflow, count_tokens, the errors, the keys and /stats.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"
#include "support/scripted_server.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::ReceivedRequest;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::StreamReply;

constexpr std::string_view kApiKey = "sk-ant-made-up-7f3c";

// "design" is ARCHITECTURE: the service. "list the" is SHELL at 0.8: the local model.
const std::string kDesign =
    R"({"model":"claude-x","max_tokens":512,"system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"design a cache"}]}],"metadata":{"user_id":"u"}})";
const std::string kShell =
    R"({"model":"claude-x","max_tokens":512,"system":"Be brief.","stop_sequences":["END"],)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>design</system-reminder>"},{"type":"text","text":"list the files"}]}]})";

std::string streamed(const std::string& body) {
  std::string out = body;
  out.insert(out.size() - 1, R"(,"stream":true)");
  return out;
}

const std::vector<net::Header> kClientHeaders = {
    {"x-api-key", std::string(kApiKey)},       {"anthropic-version", "2023-06-01"},
    {"anthropic-beta", "claude-code-20250219"}, {"authorization", "Bearer made-up-token"},
    {"x-stainless-os", "Linux"},               {"user-agent", "claude-cli/2"}};

// A scripted service: each request answered with its pieces written one by one.
using Pieces = std::vector<std::string>;

std::string sse_answer(const Pieces& events) {
  std::string out = test::chunked_head(200, {{"content-type", "text/event-stream; charset=utf-8"}, {"request-id", "req_s"}});
  for (const std::string& event : events) out += test::chunk(event);
  return out + std::string(test::kLastChunk);
}

const Pieces kServiceEvents = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":21,\"output_tokens\":1}}}\n\n",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Use LRU.\"}}\n\n",
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",",
    "\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":6}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
};
const std::string kServiceWhole =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Use LRU."}],"usage":{"input_tokens":21,"output_tokens":6}})";

const std::string kLocalWhole =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"local-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"a.txt b.txt"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})";

std::string chat_event(std::string_view json) { return fmt::format("data: {}\n\n", json); }
const Pieces kLocalEvents = {
    chat_event(R"({"id":"c2","choices":[{"index":0,"delta":{"role":"assistant","content":"Run "}}]})"),
    chat_event(R"({"id":"c2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"comm"}}]}}]})"),
    chat_event(R"({"id":"c2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"and\":\"ls\"}"}}]}}]})") +
        chat_event(R"({"id":"c2","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
    chat_event(R"({"id":"c2","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":8,"total_tokens":38}})") +
        "data: [DONE]\n\n",
};

const std::string kOverflow = test::response_bytes(400, R"({"error":{"message":"request exceeds the available context size"}})",
                                                   {{"content-type", "application/json"}});

struct Outcome {
  StreamReply reply;
  std::vector<ReceivedRequest> local_seen;
  std::vector<ReceivedRequest> service_seen;
  Stats stats;
};

// One exchange: what the client sends where, and what the two fakes answer.
struct Scenario {
  std::string path = "/v1/messages?beta=true";
  std::string body;
  std::vector<net::Header> headers = kClientHeaders;
  Pieces local;    // what the local model writes for each request
  Pieces service;  // what the service writes for each request
  bool enabled = true;
  bool service_down = false;

  Scenario at(std::string target) const { return with([&](Scenario& s) { s.path = std::move(target); }); }
  Scenario local_answers(Pieces pieces) const { return with([&](Scenario& s) { s.local = std::move(pieces); }); }
  Scenario service_answers(Pieces pieces) const { return with([&](Scenario& s) { s.service = std::move(pieces); }); }
  Scenario also_sending(const std::vector<net::Header>& extra) const {
    return with([&](Scenario& s) { s.headers.insert(s.headers.end(), extra.begin(), extra.end()); });
  }
  Scenario switched_off() const { return with([](Scenario& s) { s.enabled = false; }); }
  Scenario without_service() const { return with([](Scenario& s) { s.service_down = true; }); }

 private:
  template <class F>
  Scenario with(F&& change) const {
    Scenario copy = *this;
    change(copy);
    return copy;
  }
};

Scenario asking(std::string body) {
  Scenario scenario;
  scenario.body = std::move(body);
  return scenario;
}

asio::awaitable<std::shared_ptr<ScriptedServer>> scripted(const Pieces& pieces, std::vector<ReceivedRequest>& seen) {
  co_return co_await ScriptedServer::start([&pieces, &seen](ScriptedConnection& connection) -> asio::awaitable<void> {
    while (auto request = co_await connection.read_request()) {
      seen.push_back(std::move(*request));
      for (const std::string& piece : pieces) {
        if (!co_await connection.write(piece)) co_return;
      }
    }
  });
}

Outcome exchange(const Scenario& setup) {
  Outcome outcome;
  run_async([&]() -> asio::awaitable<void> {
    auto local = co_await scripted(setup.local, outcome.local_seen);
    auto service = co_await scripted(setup.service, outcome.service_seen);
    Config config;
    config.llm.endpoint = local->url();
    config.llm.model = "local-model";
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", test::unused_port());
    config.anthropic.enabled = setup.enabled;
    config.anthropic.upstream_url = fmt::format(
        "http://127.0.0.1:{}/", setup.service_down ? test::unused_port() : service->port());
    auto proxy = co_await test::start_chat_proxy(std::move(config));
    auto client = test::test_client();
    outcome.reply = co_await test::post_and_read(*client, proxy.url(setup.path), setup.body, setup.headers);
    outcome.stats = proxy.stats();
  });
  return outcome;
}

enum class Answerer : std::uint8_t { LocalModel, Service };

// The counters after one request of `model`, whole or streamed, on one road, with its tokens.
Stats after_one(Answerer answerer, bool stream, const std::string& model, std::uint64_t input, std::uint64_t output) {
  Stats stats;
  const bool local = answerer == Answerer::LocalModel;
  if (stream) {
    (local ? stats.llm_stream_requests : stats.remote_stream_requests) = 1;
    (local ? stats.llm_stream_input_tokens : stats.remote_stream_input_tokens) = input;
    (local ? stats.llm_stream_output_tokens : stats.remote_stream_output_tokens) = output;
  } else {
    (local ? stats.llm_requests : stats.remote_requests) = 1;
    (local ? stats.llm_input_tokens : stats.remote_input_tokens) = input;
    (local ? stats.llm_output_tokens : stats.remote_output_tokens) = output;
  }
  stats.per_model[model] = ModelStats{
      .requests = stream ? 0u : 1u, .input_tokens = input, .output_tokens = output, .stream_requests = stream ? 1u : 0u};
  return stats;
}

class MessagesRoute : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
};

// The client's keys, version and features reach the service, and nothing else of its headers.
void expect_service_headers(const ReceivedRequest& seen, const std::string& name) {
  EXPECT_EQ(seen.header("x-api-key"), kApiKey) << name;
  EXPECT_EQ(seen.header("authorization"), "Bearer made-up-token") << name;
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01") << name;
  EXPECT_EQ(seen.header("anthropic-beta"), "claude-code-20250219") << name;
  EXPECT_EQ(seen.header("content-type"), "application/json") << name;
  EXPECT_EQ(seen.header("x-stainless-os"), std::nullopt) << name;
  EXPECT_EQ(seen.header("x-quorvant-bypass"), std::nullopt) << name;
}

TEST_F(MessagesRoute, TheServiceGetsTheClientsBytesAndTheClientGetsTheServicesBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<net::Header> extra_headers;
    Pieces service;
    std::string expected_body;
    std::string content_type;
    Stats counted;
  };
  const std::string whole_answer = test::response_bytes(
      200, kServiceWhole, {{"content-type", "application/json"}, {"request-id", "req_w"}, {"x-internal", "no"}});
  const Stats whole = after_one(Answerer::Service, false, "claude-x", 21, 6);
  const Stats stream = after_one(Answerer::Service, true, "claude-x", 21, 6);
  std::string events;
  for (const std::string& event : kServiceEvents) events += event;
  const std::vector<net::Header> bypass = {{"x-quorvant-bypass", "TRUE"}};
  const Case cases[] = {
      {"whole", kDesign, {}, {whole_answer}, kServiceWhole, "application/json", whole},
      {"streamed", streamed(kDesign), {}, {sse_answer(kServiceEvents)}, events, "text/event-stream; charset=utf-8", stream},
      {"a shell question with the bypass header", kShell, bypass, {whole_answer}, kServiceWhole, "application/json", whole},
  };
  for (const Case& c : cases) {
    const Outcome out = exchange(asking(c.body).service_answers(c.service).also_sending(c.extra_headers));
    EXPECT_EQ(out.reply.status, 200u) << c.name;
    EXPECT_EQ(out.reply.body, c.expected_body) << c.name;
    EXPECT_FALSE(out.reply.cut) << c.name;
    EXPECT_EQ(out.reply.header_values("content-type"), std::vector<std::string>{c.content_type}) << c.name;
    EXPECT_EQ(out.reply.header_values("request-id").size(), 1u) << c.name;
    EXPECT_TRUE(out.reply.header_values("x-internal").empty()) << c.name;
    EXPECT_TRUE(out.local_seen.empty()) << c.name;
    ASSERT_EQ(out.service_seen.size(), 1u) << c.name;
    EXPECT_EQ(out.service_seen[0].target, "/v1/messages?beta=true") << c.name;
    EXPECT_EQ(out.service_seen[0].body, c.body) << c.name;
    expect_service_headers(out.service_seen[0], c.name);
    EXPECT_EQ(out.stats, c.counted) << c.name;
  }
}

TEST_F(MessagesRoute, ShellQuestionsAreAnsweredByTheLocalModelTranslatedAndWithoutKeys) {
  const Outcome whole = exchange(asking(kShell).local_answers({test::response_bytes(200, kLocalWhole)}));
  EXPECT_EQ(whole.reply.status, 200u);
  EXPECT_EQ(whole.reply.body,
            R"({"id":"msg_c1","type":"message","role":"assistant","model":"local-model","content":[{"type":"text","text":"a.txt b.txt"}],)"
            R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":4}})");
  EXPECT_EQ(whole.reply.header_values("content-type"), std::vector<std::string>{"application/json"});
  ASSERT_EQ(whole.local_seen.size(), 1u);
  EXPECT_EQ(whole.local_seen[0].body,
            R"({"model":"local-model","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"<system-reminder>design</system-reminder>\nlist the files"}],"max_tokens":512,"stop":["END"]})");
  EXPECT_TRUE(whole.service_seen.empty());
  EXPECT_EQ(whole.stats, after_one(Answerer::LocalModel, false, "local-model", 9, 4));

  std::string chat_stream = test::chunked_head(200, {{"content-type", "text/event-stream"}});
  for (const std::string& event : kLocalEvents) chat_stream += test::chunk(event);
  const Outcome stream = exchange(asking(streamed(kShell)).local_answers({chat_stream + std::string(test::kLastChunk)}));
  EXPECT_EQ(stream.reply.status, 200u);
  EXPECT_FALSE(stream.reply.cut);
  EXPECT_EQ(stream.reply.header_values("content-type"), std::vector<std::string>{"text/event-stream"});
  // Event names in order, each with its data line; the tool input split over two deltas.
  std::vector<std::string> names;
  std::string tool_input;
  for (std::size_t at = 0; (at = stream.reply.body.find("event: ", at)) != std::string::npos;) {
    const auto end = stream.reply.body.find('\n', at);
    names.push_back(stream.reply.body.substr(at + 7, end - at - 7));
    const auto data_end = stream.reply.body.find('\n', end + 1);
    const auto data = nlohmann::json::parse(stream.reply.body.substr(end + 7, data_end - end - 7));
    EXPECT_EQ(data["type"], names.back());
    if (data.contains("delta") && data["delta"].contains("partial_json")) tool_input += data["delta"]["partial_json"];
    if (names.back() == "message_delta") {
      EXPECT_EQ(data["delta"]["stop_reason"], "tool_use");
      EXPECT_EQ(data["usage"]["output_tokens"], 8);
    }
    at = data_end;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_stop", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "message_delta",
                                             "message_stop"}));
  EXPECT_EQ(nlohmann::json::parse(tool_input), nlohmann::json({{"command", "ls"}}));
  ASSERT_EQ(stream.local_seen.size(), 1u);
  const auto sent = nlohmann::json::parse(stream.local_seen[0].body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  EXPECT_EQ(stream.stats, after_one(Answerer::LocalModel, true, "local-model", 30, 8));

  for (const Outcome* out : {&whole, &stream}) {
    for (const char* name : {"x-api-key", "authorization", "anthropic-version", "anthropic-beta"}) {
      EXPECT_EQ(out->local_seen[0].header(name), std::nullopt) << name;
    }
  }
}

TEST_F(MessagesRoute, ALocalContextOverflowGoesToTheServiceWithTheOriginalBytes) {
  for (const bool stream : {false, true}) {
    const std::string body = stream ? streamed(kShell) : kShell;
    const std::string answer = stream ? sse_answer(kServiceEvents) : test::response_bytes(200, kServiceWhole);
    const Outcome out = exchange(asking(body).local_answers({kOverflow}).service_answers({answer}));
    const std::string name = stream ? "streamed" : "whole";
    EXPECT_EQ(out.reply.status, 200u) << name;
    ASSERT_EQ(out.local_seen.size(), 1u) << name;
    ASSERT_EQ(out.service_seen.size(), 1u) << name;
    EXPECT_EQ(out.service_seen[0].body, body) << name;
    expect_service_headers(out.service_seen[0], name);
    if (stream) {
      // Counted once, as the local stream it was sent as; its tokens are the service's.
      EXPECT_EQ(out.stats.llm_stream_requests, 1u);
      EXPECT_EQ(out.stats.remote_stream_requests, 0u);
      EXPECT_EQ(out.stats.remote_stream_input_tokens, 21u);
      EXPECT_EQ(out.stats.remote_stream_output_tokens, 6u);
    } else {
      EXPECT_EQ(out.stats.llm_requests, 0u);
      EXPECT_EQ(out.stats.remote_requests, 1u);
    }
    EXPECT_EQ(LogCapture::instance().containing("Context overflow — falling back to remote for model=claude-x").size(),
              stream ? 2u : 1u)
        << name;
  }
}

TEST_F(MessagesRoute, ErrorsTheProxyMakesTakeTheServicesShapeAndTheServicesOwnAreRelayed) {
  const std::string rate_limited = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  struct Case {
    const char* name;
    Scenario scenario;
    unsigned status;
    std::string type;  // of the proxy's own error; empty: the body is `body`
    std::string body;
  };
  const std::string refused =
      test::response_bytes(429, rate_limited, {{"content-type", "application/json"}, {"retry-after", "7"}});
  const Case cases[] = {
      {"a body that is not JSON", asking(R"({"model":)"), 400, "invalid_request_error", ""},
      {"no messages", asking(R"({"model":"m","max_tokens":1})"), 400, "invalid_request_error", ""},
      {"the service is down", asking(kDesign).without_service(), 502, "api_error", ""},
      {"the service refuses", asking(kDesign).service_answers({refused}), 429, "", rate_limited},
      {"the local model fails", asking(kShell).local_answers({test::response_bytes(500, "model crashed")}), 500,
       "api_error", ""},
      {"the local model answers no chat completion",
       asking(kShell).local_answers({test::response_bytes(200, R"({"object":"list"})")}), 502, "api_error", ""},
  };
  for (const Case& c : cases) {
    const Outcome out = exchange(c.scenario);
    EXPECT_EQ(out.reply.status, c.status) << c.name;
    EXPECT_EQ(out.reply.header_values("content-type"), std::vector<std::string>{"application/json"}) << c.name;
    if (c.type.empty()) {
      EXPECT_EQ(out.reply.body, c.body) << c.name;
      EXPECT_EQ(out.reply.header_values("retry-after"), std::vector<std::string>{"7"}) << c.name;
      continue;
    }
    const auto body = nlohmann::json::parse(out.reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name << ": " << out.reply.body;
    EXPECT_EQ(body["type"], "error") << c.name;
    EXPECT_EQ(body["error"]["type"], c.type) << c.name;
    EXPECT_TRUE(body["error"]["message"].is_string()) << c.name;
  }
}

// A service that cannot be reached: the error says which service, and one line tells the client's
// model and the exact length of the bytes that were to go.
TEST_F(MessagesRoute, AServiceThatCannotBeReachedIsWordedAndLoggedAsTheFrontsOwn) {
  const Outcome out = exchange(asking(kDesign).without_service());
  ASSERT_EQ(out.reply.status, 502u);
  const auto body = nlohmann::json::parse(out.reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << out.reply.body;
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(
      "Upstream error: Failed to call the Anthropic upstream: error sending request for url (http://127.0.0.1:"))
      << out.reply.body;
  const auto lines = LogCapture::instance().containing("Messages upstream failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error quorvant::server: Messages upstream failed (model=claude-x elapsed=")) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format("s body_bytes={} connect=true timeout=false): ", kDesign.size())), std::string::npos)
      << lines[0];
}

TEST_F(MessagesRoute, CountTokensAlwaysGoesToTheService) {
  const std::string counted = R"({"input_tokens":42})";
  const Outcome out =
      exchange(asking(R"({"model":"claude-x","messages":[{"role":"user","content":"list the files"}]})")
                   .at("/v1/messages/count_tokens?beta=true")
                   .service_answers({test::response_bytes(200, counted, {{"content-type", "application/json"}})}));
  EXPECT_EQ(out.reply.status, 200u);
  EXPECT_EQ(out.reply.body, counted);
  EXPECT_TRUE(out.local_seen.empty());
  ASSERT_EQ(out.service_seen.size(), 1u);
  EXPECT_EQ(out.service_seen[0].target, "/v1/messages/count_tokens?beta=true");
  expect_service_headers(out.service_seen[0], "count_tokens");
  EXPECT_EQ(out.stats, Stats{});
}

TEST_F(MessagesRoute, SwitchedOffBothPathsAreUnknown) {
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens"}) {
    const Outcome out = exchange(asking(kDesign).at(path).switched_off());
    EXPECT_EQ(out.reply.status, 404u) << path;
    EXPECT_TRUE(out.service_seen.empty()) << path;
  }
}

// The service bills a stream's input as soon as it starts: a client that leaves after
// message_start still leaves those tokens counted.
TEST_F(MessagesRoute, AStreamItsClientLeftCountsTheInputTheServiceReported) {
  const std::string kStartOnly =
      test::chunked_head(200, {{"content-type", "text/event-stream"}}) + test::chunk(kServiceEvents[0]);
  Stats stats;
  bool service_closed = false;
  run_async([&]() -> asio::awaitable<void> {
    auto service = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.read_request()) co_return;
      co_await connection.write(kStartOnly);
      // Silence: the proxy is waiting for more when its client leaves.
      co_await connection.wait_for_close();
      service_closed = true;
    });
    Config config;
    config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
    config.anthropic.enabled = true;
    config.anthropic.upstream_url = fmt::format("http://127.0.0.1:{}", service->port());
    auto proxy = co_await test::start_chat_proxy(std::move(config));
    auto client = test::test_client();
    auto response = co_await client->post_json(proxy.url("/v1/messages"), streamed(kDesign), kClientHeaders);
    if (!response) {
      ADD_FAILURE() << response.error().debug();
      co_return;
    }
    auto first = co_await response.value()->next_chunk();
    EXPECT_TRUE(first && first.value() && first.value()->starts_with("event: message_start")) << first.value().value_or("");
    response.value()->cancel();
    co_await test::wait_until([&] { return service_closed; });
    stats = proxy.stats();
  });
  EXPECT_TRUE(service_closed);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 21u);
  EXPECT_EQ(stats.per_model["claude-x"].input_tokens, 21u);
}

// As on the chat route, the time-out bounds each silence of a stream, not its length.
TEST_F(MessagesRoute, AStreamIsCutOnlyBySilenceLongerThanTheTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // between the service's events: three seconds in all, or one long silence
    bool cut;
  };
  const Case cases[] = {{"an event every third of the time-out", std::chrono::milliseconds(333), false},
                        {"a silence longer than the time-out", std::chrono::milliseconds(1500), true}};
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    StreamReply reply;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto service = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.read_request()) co_return;
        const std::string head = test::chunked_head(200, {{"content-type", "text/event-stream"}});
        if (!co_await connection.write(head)) co_return;
        const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
        const int pieces = c.cut ? 2 : 9;
        for (int i = 0; i < pieces; ++i) {
          const std::string piece = test::chunk(i < 2 ? kServiceEvents[i] : ping);
          if (!co_await connection.write(piece)) co_return;
          co_await test::sleep_for(c.pause);
        }
        const std::string end = test::chunk(kServiceEvents[2] + kServiceEvents[3]) + std::string(test::kLastChunk);
        co_await connection.write(end);
        co_await connection.wait_for_close();
      });
      Config config;
      config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
      config.server.upstream_timeout_secs = 1;
      config.anthropic.enabled = true;
      config.anthropic.upstream_url = fmt::format("http://127.0.0.1:{}", service->port());
      auto proxy = co_await test::start_chat_proxy(std::move(config));
      auto client = test::test_client();
      reply = co_await test::post_and_read(*client, proxy.url("/v1/messages"), streamed(kDesign), kClientHeaders);
      stats = proxy.stats();
    });
    EXPECT_EQ(reply.status, 200u) << c.name;
    EXPECT_EQ(reply.cut, c.cut) << c.name;
    EXPECT_EQ(reply.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"), !c.cut) << c.name;
    EXPECT_EQ(stats.stream_mid_errors, c.cut ? 1u : 0u) << c.name;
    EXPECT_EQ(test::logged("error quorvant::server: Stream mid-response disconnect (model=claude-x").size(),
              c.cut ? 1u : 0u)
        << c.name;
  }
}

TEST_F(MessagesRoute, TheKeyAppearsInNoLogLine) {
  // Every road, the failures included, with the capture taking every level.
  const std::string refused_key = std::string(R"({"error":"bad key )") + std::string(kApiKey) + "\"}";
  const Scenario scenarios[] = {
      asking(kDesign).service_answers({test::response_bytes(401, refused_key)}),
      asking(streamed(kDesign)).without_service(),
      asking(streamed(kShell)).local_answers({kOverflow}).service_answers({sse_answer(kServiceEvents)}),
      asking(kShell).local_answers({test::response_bytes(200, kLocalWhole)}),
  };
  for (const Scenario& scenario : scenarios) exchange(scenario);
  EXPECT_FALSE(LogCapture::instance().lines().empty());
  EXPECT_TRUE(LogCapture::instance().containing(kApiKey).empty());
  EXPECT_TRUE(LogCapture::instance().containing("made-up-token").empty());
}

}  // namespace
}  // namespace quorvant
