// What coding assistants send besides the user's questions, through the proxy's own routes on both
// fronts: requests under a background model (`routing.local-models`) go to the local model, Claude
// Code's title request among them; and with the assistant classifier a turn keeps one road, until
// the local model asks for the same tool call twice or the turn outgrows the local budget.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "fake_model.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
// Named, so that the helpers keep apart from those of the other files merged with this one.
namespace turns {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LogCapture;
using test::run_async;
using test::Front;
using test::StreamReply;


std::string front_name(Front front, bool stream) {
  return fmt::format("{} {}", front == Front::Chat ? "chat" : "messages", stream ? "streamed" : "whole");
}

Config proxy_config(const fake::FakeModel& local, const fake::FakeModel& remote) {
  Config config;
  config.server.upstream_url = remote.base_url() + "/v1";
  config.llm.endpoint = local.base_url() + "/v1/chat/completions";
  config.llm.model = std::string(test::kLocalModel);
  config.compat.requests = "openai";
  config.anthropic.enabled = true;
  config.anthropic.upstream_url = remote.base_url();
  config.observability.route_headers = true;
  return config;
}

// The two fakes, and the proxy's own routes between them with `routing` and a local context of
// `max_context`.
struct Scene {
  std::shared_ptr<fake::FakeModel> local;
  std::shared_ptr<fake::FakeModel> remote;
  test::RoadProxy proxy;
  std::shared_ptr<net::HttpClient> client = test::test_client();
};

asio::awaitable<Scene> start_scene(RoutingConfig routing, std::uint64_t max_context = 8192) {
  Scene scene;
  scene.local = co_await test::start_fake_model("local", test::kUnboundedContext);
  scene.remote = co_await test::start_fake_model("remote", test::kUnboundedContext);
  Config config = proxy_config(*scene.local, *scene.remote);
  config.routing = std::move(routing);
  config.llm.max_context = max_context;
  scene.proxy = co_await test::start_chat_proxy(std::move(config));
  co_return scene;
}

// The chat requests a fake answered, the pipeline's classification questions left out.
std::vector<json> chats_of(const fake::FakeModel& fake) {
  std::vector<json> chats;
  for (const fake::RecordedRequest& request : fake.requests()) {
    if (request.body.find(fake::kClassifierSystemPrompt) == std::string::npos) chats.push_back(json::parse(request.body));
  }
  return chats;
}

std::vector<net::Header> client_keys(Front front) {
  if (front == Front::Chat) return {{"authorization", "Bearer sk-turns"}};
  return {{"x-api-key", "sk-ant-turns"}, {"anthropic-version", "2023-06-01"}};
}

std::string question(Front front, std::string_view model, bool stream, std::string_view text) {
  const json messages = json::array({{{"role", "user"}, {"content", text}}});
  json body = {{"model", model}, {"stream", stream}, {"messages", messages}};
  if (front == Front::Messages) body["max_tokens"] = 64;
  return body.dump();
}

// A design question under a background model goes to the local model, trimmed and under its own
// name, on both fronts, whole and streamed; under any other model it goes to the remote.
TEST(BackgroundModels, GoToTheLocalModelOnBothFronts) {
  const std::string design = "how should the cache layer of this service be structured?";
  for (const Front front : {Front::Chat, Front::Messages}) {
    for (const bool stream : {false, true}) {
      const std::string name = front_name(front, stream);
      LogCapture::instance().clear();
      run_async([&]() -> asio::awaitable<void> {
        RoutingConfig routing;
        routing.local_models = {"*haiku*", "gpt-4o-mini"};
        Scene scene = co_await start_scene(routing);
        auto& [local, remote, proxy, client] = scene;
        for (const std::string_view model : {"claude-haiku-4-5", "gpt-4o-mini"}) {
          const StreamReply reply = co_await test::post_and_read(*client, proxy.url(test::front_path(front)),
                                                                 question(front, model, stream, design), client_keys(front));
          EXPECT_EQ(reply.status, 200u) << name << " " << model << ": " << reply.body;
          EXPECT_NE(reply.body.find("local-1"), std::string::npos) << name << " " << model << ": " << reply.body;
          if (front == Front::Chat) {
            EXPECT_EQ(reply.header_values("x-quorvant-route"),
                      std::vector<std::string>{stream ? "stream_background_local" : "background_local"})
                << name;
          }
        }
        const StreamReply other = co_await test::post_and_read(
            *client, proxy.url(test::front_path(front)), question(front, "claude-sonnet-4-5", stream, design), client_keys(front));
        EXPECT_NE(other.body.find("remote-1"), std::string::npos) << name << ": " << other.body;

        const std::vector<json> to_local = chats_of(*local);
        EXPECT_EQ(to_local.size(), 2u) << name;
        for (const json& chat : to_local) {
          EXPECT_EQ(chat["model"], test::kLocalModel) << name;
          EXPECT_NE(chat.dump().find(design), std::string::npos) << name;
        }
        for (const fake::RecordedRequest& seen : local->requests()) {
          for (const net::Header& header : seen.headers) EXPECT_EQ(header.value.find("sk-"), std::string::npos) << name;
        }
        EXPECT_EQ(remote->requests().size(), 1u) << name;
        const Stats stats = proxy.stats();
        EXPECT_EQ(stream ? stats.llm_stream_requests : stats.llm_requests, 2u) << name;
      });
      const std::string road = front == Front::Chat ? (stream ? "" : " (non-stream)") : " (messages)";
      for (const std::string_view model : {"claude-haiku-4-5", "gpt-4o-mini"}) {
        EXPECT_EQ(test::logged(fmt::format("info quorvant::server: Background model{}: model={} → local LLM, messages 1/1",
                                           road, model))
                      .size(),
                  1u)
            << name << " " << model;
      }
    }
  }
}

std::string data_file(std::string_view name) {
  std::ifstream in(fmt::format("{}/tests/data/{}", QUORVANT_SOURCE_DIR, name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Claude Code's title request as it sent it to its small fast model (a haiku model, streamed):
// with `*haiku*` among the background models the local model answers it, translated both ways;
// without, its words ask for no shell command, and the assistant classifier sends it to Anthropic.
TEST(BackgroundModels, ClaudeCodesTitleRequestIsAnsweredByTheLocalModel) {
  const std::string captured = data_file("claude_code_title_request.json");
  ASSERT_TRUE(captured.ends_with(R"("stream":true})")) << "the capture changed";
  const std::string whole = captured.substr(0, captured.size() - 5) + "false}";
  for (const bool background : {false, true}) {
    for (const bool stream : {false, true}) {
      const std::string name = fmt::format("{} {}", background ? "*haiku*" : "no background model", stream);
      run_async([&]() -> asio::awaitable<void> {
        RoutingConfig routing;
        routing.fast_classifier = "assistant";
        if (background) routing.local_models = {"*haiku*"};
        Scene scene = co_await start_scene(routing);
        auto& [local, remote, proxy, client] = scene;
        const StreamReply reply = co_await test::post_and_read(*client, proxy.url("/v1/messages?beta=true"),
                                                               stream ? captured : whole, client_keys(Front::Messages));
        EXPECT_EQ(reply.status, 200u) << name << ": " << reply.body;
        EXPECT_EQ(reply.header_values("content-type"),
                  std::vector<std::string>{stream ? "text/event-stream" : "application/json"})
            << name;
        const std::string answerer = background ? "local" : "remote";
        EXPECT_NE(reply.body.find(answerer + "-1"), std::string::npos) << name << ": " << reply.body;
        if (!background) {
          EXPECT_TRUE(local->requests().empty()) << name;
          co_return;
        }
        EXPECT_TRUE(remote->requests().empty()) << name;
        if (stream) {
          EXPECT_TRUE(reply.body.starts_with("event: message_start\n")) << reply.body;
          EXPECT_NE(reply.body.find("event: message_stop\n"), std::string::npos) << reply.body;
        } else {
          EXPECT_EQ(json::parse(reply.body)["type"], "message") << reply.body;
        }
        // The system prompt and the session to name, under the local model's name.
        const std::vector<json> to_local = chats_of(*local);
        EXPECT_EQ(to_local.size(), 1u) << name;
        if (to_local.size() != 1) co_return;
        const json& messages = to_local[0]["messages"];
        EXPECT_EQ(to_local[0]["model"], test::kLocalModel);
        EXPECT_EQ(messages.size(), 2u) << messages;
        if (messages.size() != 2) co_return;
        EXPECT_EQ(messages[0]["role"], "system");
        EXPECT_NE(messages[0]["content"].get<std::string>().find("You are naming a coding session"), std::string::npos);
        EXPECT_EQ(messages[1]["role"], "user");
        EXPECT_NE(messages[1]["content"].get<std::string>().find("<session>\nlist the files in src\n</session>"),
                  std::string::npos);
      });
    }
  }
}

// A conversation as one front's client writes it; the assistant's tool calls and their results as
// that front's API has them.
class Conversation {
 public:
  Conversation(Front front, bool stream) : front_(front), stream_(stream) {}

  void ask(std::string_view text) { messages_.push_back({{"role", "user"}, {"content", text}}); }

  // The assistant called `bash` with `command`, and the tool answered `output`.
  void round_trip(std::string_view command, std::string_view output) {
    const std::string id = fmt::format("call_{}", ++calls_);
    const json input = {{"command", command}};
    if (front_ == Front::Chat) {
      const json call = {{"id", id}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", input.dump()}}}};
      messages_.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}});
      messages_.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", output}});
      return;
    }
    const json use = {{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", input}};
    const json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}};
    messages_.push_back({{"role", "assistant"}, {"content", json::array({use})}});
    messages_.push_back({{"role", "user"}, {"content", json::array({result})}});
  }

  std::string body() const {
    const json schema = {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}};
    json body = {{"model", front_ == Front::Chat ? "gpt-4o" : "claude-sonnet-4-5"}, {"stream", stream_},
                 {"messages", messages_}};
    if (front_ == Front::Chat) {
      body["tools"] = json::array(
          {{{"type", "function"},
            {"function", {{"name", "bash"}, {"description", "Runs a command"}, {"parameters", schema}}}}});
    } else {
      body["max_tokens"] = 64;
      body["tools"] = json::array({{{"name", "bash"}, {"description", "Runs a command"}, {"input_schema", schema}}});
    }
    return body.dump();
  }

 private:
  Front front_;
  bool stream_;
  json messages_ = json::array();
  int calls_ = 0;
};

// One conversation, request by request, on each front: the question's turn stays local through its
// tool round trips; the local model asking again for a call it made in the turn hands the rest of
// the turn to the remote; a new question starts a new turn, which goes local again until it
// outgrows the local budget.
TEST(TurnsThroughTheProxy, ATurnKeepsItsRoadUntilTheLocalModelStallsOrItOutgrowsTheBudget) {
  struct Step {
    const char* name;
    std::function<void(Conversation&)> add;
    bool local;
  };
  const std::vector<Step> steps = {
      {"the question", [](Conversation& c) { c.ask("list the files in src"); }, true},
      {"its first tool round trip", [](Conversation& c) { c.round_trip("ls src", "main.cpp util.cpp"); }, true},
      {"another call", [](Conversation& c) { c.round_trip("ls test", "main_test.cpp"); }, true},
      {"the first call again", [](Conversation& c) { c.round_trip("ls src", "main.cpp util.cpp"); }, false},
      {"the rest of the turn", [](Conversation& c) { c.round_trip("pwd", "/work"); }, false},
      {"a new question", [](Conversation& c) { c.ask("who are you"); }, true},
      {"a tool answer beyond the budget", [](Conversation& c) { c.round_trip("cat log", std::string(4000, 'x')); },
       false},
      {"the rest of that turn", [](Conversation& c) { c.round_trip("wc -l log", "1"); }, false},
  };
  for (const Front front : {Front::Chat, Front::Messages}) {
    for (const bool stream : {false, true}) {
      LogCapture::instance().clear();
      run_async([&]() -> asio::awaitable<void> {
        RoutingConfig routing;
        routing.fast_classifier = "assistant";
        // 3,000 characters: the tool, and a turn of a few small round trips.
        Scene scene = co_await start_scene(routing, 2000);
        auto& [local, remote, proxy, client] = scene;
        Conversation conversation(front, stream);
        for (const Step& step : steps) {
          const std::string name = fmt::format("{}: {}", front_name(front, stream), step.name);
          step.add(conversation);
          const std::size_t local_before = chats_of(*local).size();
          const std::size_t remote_before = remote->requests().size();
          const StreamReply reply = co_await test::post_and_read(*client, proxy.url(test::front_path(front)), conversation.body(),
                                                                 client_keys(front));
          EXPECT_EQ(reply.status, 200u) << name << ": " << reply.body;
          EXPECT_EQ(chats_of(*local).size(), local_before + (step.local ? 1 : 0)) << name;
          EXPECT_EQ(remote->requests().size(), remote_before + (step.local ? 0 : 1)) << name;
          // The remote gets the turn whole, as the client wrote it.
          if (!step.local && front == Front::Messages) {
            EXPECT_EQ(remote->requests().back().body, conversation.body()) << name;
          }
        }
      });
      EXPECT_EQ(LogCapture::instance().containing("the local model asked for the same tool call twice in this turn (tool=bash)").size(),
                2u)
          << front_name(front, stream);
    }
  }
}

// The pipeline's local_only answers keep the rule too: a whole request that the fast route leaves
// to the pipeline, whose classification sends it to the local model, goes to the remote once the
// local model has asked for the same call twice in the turn.
TEST(TurnsThroughTheProxy, ThePipelinesLocalAnswersKeepTheRule) {
  LogCapture::instance().clear();
  run_async([&]() -> asio::awaitable<void> {
    RoutingConfig routing;
    routing.fast_classifier = "assistant";
    routing.fast_local_intents.clear();  // the pipeline decides every whole request
    Scene scene = co_await start_scene(routing);
    auto& [local, remote, proxy, client] = scene;
    Conversation conversation(Front::Chat, false);
    conversation.ask("list the files in src fake:intent=SHELL");
    for (const bool repeated : {false, true}) {
      conversation.round_trip("ls src", "main.cpp");
      const StreamReply reply = co_await test::post_and_read(*client, proxy.url(test::front_path(Front::Chat)),
                                                             conversation.body(), client_keys(Front::Chat));
      EXPECT_EQ(reply.status, 200u) << reply.body;
      EXPECT_EQ(reply.header_values("x-quorvant-route"), std::vector<std::string>{"local_only"});
      EXPECT_NE(reply.body.find(repeated ? "remote-1" : "local-1"), std::string::npos) << repeated << ": " << reply.body;
    }
    EXPECT_EQ(chats_of(*local).size(), 1u);
    EXPECT_EQ(remote->requests().size(), 1u);
  });
  EXPECT_EQ(test::logged("warning quorvant::server: Route local_only: the local model asked for the same tool call twice "
                         "in this turn (tool=bash), falling back to remote")
                .size(),
            1u);
}

}  // namespace
}  // namespace turns
}  // namespace quorvant
