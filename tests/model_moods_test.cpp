// A local model in each of its bad moods (a whole answer to a streamed request, an error status,
// an empty body, a body cut off) on both fronts, streamed and whole: every answer the client gets
// is well formed and every chunked body ends with its last chunk, except a chat stream that broke
// off, which the relay can only pass on as broken.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_model.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::run_async;
using test::Front;
using test::StreamReply;

// A shell question: both fronts send it to the local model. The mood rides in the user's text.
std::string request_body(Front front, bool stream, std::string_view mood) {
  const std::string messages =
      fmt::format(R"([{{"role":"user","content":"list the files in src {}"}}])", mood);
  if (front == Front::Chat) {
    return fmt::format(R"({{"model":"gpt-4","stream":{},"messages":{}}})", stream, messages);
  }
  return fmt::format(R"({{"model":"claude-x","max_tokens":64,"stream":{},"messages":{}}})", stream, messages);
}

// Whether the body is nothing but Messages events, each with its name and a JSON object of that
// type; the names in order.
std::optional<std::vector<std::string>> messages_events(std::string_view body) {
  std::vector<std::string> names;
  while (!body.empty()) {
    const auto end = body.find("\n\n");
    if (!body.starts_with("event: ") || end == std::string_view::npos) return std::nullopt;
    const std::string_view block = body.substr(0, end);
    body.remove_prefix(end + 2);
    const auto line_end = block.find('\n');
    if (line_end == std::string_view::npos || !block.substr(line_end + 1).starts_with("data: ")) return std::nullopt;
    const std::string name(block.substr(7, line_end - 7));
    const auto data = nlohmann::json::parse(block.substr(line_end + 7), nullptr, false);
    if (!data.is_object() || data["type"] != name) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

struct Mood {
  const char* name;
  const char* directive;
};
const Mood kWell{"well", ""};
const Mood kWhole{"a whole answer", "fake:whole"};
const Mood kError{"an error status", "fake:status=500"};
const Mood kEmpty{"an empty body", "fake:empty"};
const Mood kStreamCut{"a stream cut off", "fake:cut=300"};
const Mood kWholeCut{"a whole answer cut off", "fake:cut=20"};

struct Case {
  Front front;
  bool stream;
  Mood mood;
  unsigned status;
  bool cut;                         // the body breaks off instead of ending
  std::vector<std::string> holds;   // parts of the body
  std::vector<std::string> events;  // Messages streams: the event names, in order
  std::string logged;               // a line of the proxy's
};

std::vector<Case> cases() {
  // The fake's five words, streamed one by one or whole in one delta.
  std::vector<std::string> streamed_message = {"message_start", "content_block_start"};
  streamed_message.insert(streamed_message.end(), 5, "content_block_delta");
  streamed_message.insert(streamed_message.end(), {"content_block_stop", "message_delta", "message_stop"});
  const std::vector<std::string> whole_message = {"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "message_delta", "message_stop"};
  const std::string stream_complete = "info quorvant::server: Stream complete (model=local-model ";
  const std::string upstream_error = R"("code":"UPSTREAM_ERROR")";
  return {
      // The chat front relays what the local model says, ended as the model ended it.
      {Front::Chat, true, kWell, 200, false, {"local-1 ", "data: [DONE]\n\n"}, {}, stream_complete},
      {Front::Chat, true, kWhole, 200, false, {R"("object":"chat.completion")", "local-1 local-2"}, {}, stream_complete},
      {Front::Chat, true, kError, 500, false, {"fake status 500"}, {}, stream_complete},
      {Front::Chat, true, kEmpty, 200, false, {}, {}, stream_complete},
      {Front::Chat, true, kStreamCut, 200, true, {"data: "}, {}, "error quorvant::server: Stream mid-response disconnect"},
      {Front::Chat, false, kWell, 200, false, {R"("object":"chat.completion")"}, {}, ""},
      {Front::Chat, false, kWhole, 200, false, {R"("object":"chat.completion")"}, {}, ""},
      {Front::Chat, false, kError, 500, false, {"fake status 500"}, {}, ""},
      {Front::Chat, false, kEmpty, 200, false, {}, {}, ""},
      {Front::Chat, false, kWholeCut, 502, false, {upstream_error}, {}, ""},
      // The Messages front answers in the Messages API's own shapes, streams always ended.
      {Front::Messages, true, kWell, 200, false, {"local-1 "}, streamed_message, stream_complete},
      {Front::Messages, true, kWhole, 200, false, {"local-1 local-2"}, whole_message,
       "warning quorvant::server: Stream answered by a whole chat answer, sent as Messages events (model=local-model "},
      {Front::Messages, true, kError, 500, false, {R"("type":"api_error")", "fake status 500"}, {}, ""},
      {Front::Messages, true, kEmpty, 200, false, {R"("type":"api_error")"}, {"error"},
       "error quorvant::server: Stream ended before the local model finished its answer (model=local-model "},
      {Front::Messages, true, kStreamCut, 200, false, {"local-1", R"("type":"api_error")"},
       {"message_start", "content_block_start", "content_block_delta", "error"},
       "error quorvant::server: Stream mid-response disconnect (model=local-model "},
      {Front::Messages, false, kWell, 200, false, {R"("type":"message")", "local-1 local-2"}, {}, ""},
      {Front::Messages, false, kWhole, 200, false, {R"("type":"message")", "local-1 local-2"}, {}, ""},
      {Front::Messages, false, kError, 500, false, {R"("type":"api_error")", "fake status 500"}, {}, ""},
      {Front::Messages, false, kEmpty, 502, false, {R"("type":"api_error")"}, {}, ""},
      {Front::Messages, false, kWholeCut, 502, false, {R"("type":"api_error")"}, {}, ""},
  };
}

std::string name_of(const Case& c) {
  return fmt::format("{} {}, {}", c.front == Front::Chat ? "chat" : "messages", c.stream ? "streamed" : "whole",
                     c.mood.name);
}

TEST(ModelMoods, EveryAnswerIsWellFormedAndEveryEndedStreamEndsProperly) {
  for (const Case& c : cases()) {
    const std::string name = name_of(c);
    LogCapture::instance().clear();
    StreamReply reply;
    run_async([&]() -> asio::awaitable<void> {
      auto local = co_await test::start_fake_model("local");
      auto remote = co_await test::start_fake_model("remote");
      Config config;
      config.server.upstream_url = remote->base_url() + "/v1";
      config.llm.endpoint = local->base_url() + "/v1/chat/completions";
      config.llm.model = "local-model";
      config.anthropic.enabled = true;
      config.anthropic.upstream_url = remote->base_url();
      auto proxy = co_await test::start_chat_proxy(std::move(config));
      auto client = test::test_client();
      const std::string_view path = test::front_path(c.front);
      // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
      std::vector<net::Header> headers = {{"authorization", "Bearer sk-moods"}};
      reply = co_await test::post_and_read(*client, proxy.url(path), request_body(c.front, c.stream, c.mood.directive),
                                           std::move(headers));
      EXPECT_TRUE(remote->requests().empty()) << name;
      EXPECT_EQ(local->requests().size(), 1u) << name;
    });
    EXPECT_EQ(reply.error, "") << name;
    EXPECT_EQ(reply.status, c.status) << name;
    EXPECT_EQ(reply.cut, c.cut) << name;
    for (const std::string& part : c.holds) EXPECT_NE(reply.body.find(part), std::string::npos) << name << ": " << reply.body;
    if (std::string_view(c.mood.directive) == kEmpty.directive && c.front == Front::Chat) {
      EXPECT_EQ(reply.body, "") << name;
    }
    if (c.front == Front::Messages) {
      const bool events = c.stream && c.status == 200;
      EXPECT_EQ(reply.header_values("content-type"),
                std::vector<std::string>{events ? "text/event-stream" : "application/json"})
          << name;
      if (events) {
        EXPECT_EQ(messages_events(reply.body), c.events) << name << ": " << reply.body;
      } else {
        EXPECT_TRUE(nlohmann::json::accept(reply.body)) << name << ": " << reply.body;
      }
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(LogCapture::instance().starting_with(c.logged).size(), 1u) << name;
    }
    if (c.logged != "info quorvant::server: Stream complete (model=local-model ") {
      EXPECT_TRUE(LogCapture::instance().containing("Stream complete").empty()) << name;
    }
  }
}

}  // namespace
}  // namespace quorvant
