// A local model that cannot be reached (nothing listens on its port, or it takes the connection and
// never answers) under each `routing.local-unreachable` setting, through the proxy's own routes on
// both fronts, whole and streamed: "error" answers with the failure as always; "remote" sends the
// request once to the remote as the client sent it, counted there, with a warning line. A request
// naming the local model, the pipeline's local_only and a local model that answers with an error
// are no such case.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "fake_model.hpp"
#include "platform/ascii.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
// Named, so that the helpers keep apart from those of the other files merged with this one.
namespace unreachable {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LogCapture;
using test::run_async;
using test::Front;
using test::StreamReply;


// How the local model is unreachable, or not.
enum class Local : std::uint8_t {
  Refused,    // nothing listens on its port
  Silent,     // the connection is taken and no answer comes: the time-out
  Answers503  // it is there and answers with an error
};

struct Case {
  Front front;
  bool stream;
  const char* setting;  // routing.local-unreachable
  Local local;
  const char* model = "gpt-4o";  // the client's
  bool pipeline = false;         // nothing is fast-local: the pipeline's local_only answers
  bool remote_answers = false;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Front front : {Front::Chat, Front::Messages}) {
    for (const bool stream : {false, true}) {
      for (const Local local : {Local::Refused, Local::Silent}) {
        all.push_back({front, stream, "error", local});
        all.push_back({.front = front, .stream = stream, .setting = "remote", .local = local, .remote_answers = true});
      }
      all.push_back({front, stream, "remote", Local::Answers503});
    }
  }
  // Never for a request that named the local model, nor for the pipeline's local_only.
  for (const bool stream : {false, true}) all.push_back({Front::Chat, stream, "remote", Local::Refused, "local-model"});
  all.push_back({.front = Front::Chat, .stream = false, .setting = "remote", .local = Local::Refused, .pipeline = true});
  return all;
}

std::string name_of(const Case& c) {
  constexpr const char* kLocal[] = {"refused", "silent", "answering 503"};
  return fmt::format("{} {}, {}, local {}, model {}{}", c.front == Front::Chat ? "chat" : "messages",
                     c.stream ? "streamed" : "whole", c.setting, kLocal[static_cast<int>(c.local)], c.model,
                     c.pipeline ? ", pipeline" : "");
}

// A shell question, which the fast route sends to the local model.
std::string request_body(const Case& c) {
  const std::string ask = c.local == Local::Answers503 ? "list the files in src fake:status=503" : "list the files in src";
  json body = {{"model", c.model}, {"stream", c.stream}, {"messages", {{{"role", "user"}, {"content", ask}}}}};
  if (c.front == Front::Messages) body["max_tokens"] = 64;
  return body.dump();
}

std::vector<net::Header> client_keys(Front front) {
  if (front == Front::Chat) return {{"authorization", "Bearer sk-down"}};
  return {{"x-api-key", "sk-ant-down"}, {"anthropic-version", "2023-06-01"}};
}

TEST(UnreachableLocalModel, FailsOrGoesOnceToTheRemoteAsTheSettingSays) {
  for (const Case& c : cases()) {
    const std::string name = name_of(c);
    LogCapture::instance().clear();
    StreamReply reply;
    std::vector<fake::RecordedRequest> to_remote;
    Stats stats;
    run_async([&]() -> asio::awaitable<void> {
      auto remote = co_await test::start_fake_model("remote");
      // Taken by the kernel, never accepted: the connection is made and no answer comes.
      const auto executor = co_await asio::this_coro::executor;
      const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
      asio::ip::tcp::acceptor silent(executor, loopback);
      std::shared_ptr<fake::FakeModel> answering;
      if (c.local == Local::Answers503) answering = co_await test::start_fake_model("local");
      Config config;
      config.server.upstream_url = remote->base_url() + "/v1";
      config.server.upstream_timeout_secs = 1;
      switch (c.local) {
        case Local::Refused:
          config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
          break;
        case Local::Silent:
          config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", silent.local_endpoint().port());
          break;
        case Local::Answers503:
          config.llm.endpoint = answering->base_url() + "/v1/chat/completions";
          break;
      }
      config.llm.model = std::string(test::kLocalModel);
      config.llm.timeout_secs = 1;  // the pipeline's classification call
      config.routing.local_unreachable = c.setting;
      if (c.pipeline) config.routing.fast_local_intents.clear();
      config.anthropic.enabled = true;
      config.anthropic.upstream_url = remote->base_url();
      config.observability.route_headers = true;
      auto proxy = co_await test::start_chat_proxy(std::move(config));
      auto client = test::test_client();
      reply = co_await test::post_and_read(*client, proxy.url(test::front_path(c.front)), request_body(c),
                                           client_keys(c.front));
      to_remote = remote->requests();
      stats = proxy.stats();
    });

    const std::vector<std::string> warned = test::logged("warning quorvant::server: Local LLM unreachable");
    if (!c.remote_answers) {
      EXPECT_EQ(reply.status, c.local == Local::Answers503 ? 503u : 502u) << name << ": " << reply.body;
      if (c.local != Local::Answers503) {
        EXPECT_NE(reply.body.find("Failed to call"), std::string::npos) << name << ": " << reply.body;
      }
      EXPECT_TRUE(to_remote.empty()) << name;
      EXPECT_TRUE(warned.empty()) << name;
      continue;
    }
    EXPECT_EQ(reply.status, 200u) << name << ": " << reply.body;
    EXPECT_FALSE(reply.cut) << name;
    EXPECT_NE(reply.body.find("remote-1"), std::string::npos) << name << ": " << reply.body;
    EXPECT_EQ(warned, std::vector<std::string>{fmt::format(
                          "warning quorvant::server: Local LLM unreachable — sending the request as received to "
                          "remote (model={})",
                          c.model)})
        << name;
    // Once, as the client sent it, with the client's key.
    EXPECT_EQ(to_remote.size(), 1u) << name;
    if (to_remote.empty()) continue;
    if (c.front == Front::Messages) {
      EXPECT_EQ(to_remote[0].body, request_body(c)) << name;
    } else {
      json sent = json::parse(to_remote[0].body);
      EXPECT_EQ(sent["model"], c.model) << name;
      EXPECT_EQ(sent["messages"], json::parse(request_body(c))["messages"]) << name;
      EXPECT_EQ(reply.header_values("x-quorvant-route"),
                std::vector<std::string>{c.stream ? "stream_local_unreachable_remote" : "local_unreachable_remote"})
          << name;
    }
    const auto key = client_keys(c.front).front();
    const auto& headers = to_remote[0].headers;
    EXPECT_TRUE(std::any_of(headers.begin(), headers.end(),
                            [&](const net::Header& h) { return ascii::iequal(h.name, key.name) && h.value == key.value; }))
        << name;
    // Counted where it was answered: a remote request, nothing of the local model's.
    EXPECT_EQ(c.stream ? stats.remote_stream_requests : stats.remote_requests, 1u) << name;
    EXPECT_EQ(stats.llm_requests + stats.llm_stream_requests, 0u) << name;
    EXPECT_EQ(stats.per_model.count(std::string(test::kLocalModel)), 0u) << name;
  }
}

}  // namespace
}  // namespace unreachable
}  // namespace quorvant
