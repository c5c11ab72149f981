// The first requests of real coding assistants, as their npm clients send them (captured once
// from the fake model into tests/data): opencode's chat request (a 12 KB system prompt and ten
// tools) and Claude Code's Messages request (a 17 KB system prompt, reminder blocks before the
// user's words and twelve tools), each asking a shell-like question through the proxy's own
// routes. Whatever the local context, the local model never gets a request without the user's
// question; with a context of 32768 it gets every one of them, with the question and the tools.
// With the assistant classifier, a sample of the labelled asks in each of the three captured
// assistants (Qwen Code's too, four reminder parts before the user's words) goes where its label
// says.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "fake_model.hpp"
#include "labelled_asks.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string read_data(std::string_view name) {
  std::ifstream in(fmt::format("{}/tests/data/{}", QUORVANT_SOURCE_DIR, name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Capture {
  const char* name;
  const char* file;
  const char* path;             // the route the assistant posts to
  std::string_view question;    // the user's words as captured, replaced by each question asked
  std::size_t tools;
};

const Capture kCaptures[] = {
    {"opencode 1.18.33", "opencode_request.json", "/v1/chat/completions", "list the files in this folder", 10},
    {"Claude Code 2.1", "claude_code_request.json", "/v1/messages", "what is a good design for a cache?", 12},
};

// Shell-like and meta questions that the keyword classifier sends to the local model.
const std::string_view kQuestions[] = {
    "list the files in this folder", "how many lines are in README.md", "run ls -la in src",
    "find the TODO comments",        "grep for main in src",            "who are you",
};

std::string capture_asking(const Capture& capture, std::string_view question) {
  std::string body = read_data(capture.file);
  const auto at = body.find(capture.question);
  if (at == std::string::npos) throw std::runtime_error(fmt::format("{}: the captured question is missing", capture.name));
  return body.replace(at, capture.question.size(), question);
}

// Whether a chat request sent to the local model carries the question in a user message of its
// own: in its text, or in one of its text parts.
bool holds_question(const json& chat, std::string_view question) {
  const auto holds = [&](const json& text) {
    return text.is_string() && text.get_ref<const std::string&>().find(question) != std::string::npos;
  };
  for (const json& message : chat["messages"]) {
    if (message["role"] != "user") continue;
    const json& content = message["content"];
    if (holds(content)) return true;
    if (content.is_array() && std::any_of(content.begin(), content.end(),
                                          [&](const json& part) { return holds(part.value("text", json())); })) {
      return true;
    }
  }
  return false;
}


// The proxy between the two fakes, both fronts on, reading requests as the OpenAI API does.
Config assistant_config(const fake::FakeModel& local, const fake::FakeModel& remote, std::uint64_t max_context) {
  Config config;
  config.server.upstream_url = remote.base_url() + "/v1";
  config.llm.endpoint = local.base_url() + "/v1/chat/completions";
  config.llm.model = std::string(test::kLocalModel);
  config.llm.max_context = max_context;
  config.compat.requests = "openai";
  config.anthropic.enabled = true;
  config.anthropic.upstream_url = remote.base_url();
  return config;
}

TEST(AssistantRequests, TheLocalModelGetsTheUsersQuestionOrNothing) {
  for (const Capture& capture : kCaptures) {
    for (const std::uint64_t max_context : {8192u, 32768u}) {
      const std::string name = fmt::format("{} at llm.max-context {}", capture.name, max_context);
      std::vector<fake::RecordedRequest> to_local;
      test::run_async([&]() -> asio::awaitable<void> {
        auto local = co_await test::start_fake_model("local", test::kUnboundedContext);
        auto remote = co_await test::start_fake_model("remote", test::kUnboundedContext);
        Config config = assistant_config(*local, *remote, max_context);
        auto proxy = co_await test::start_chat_proxy(std::move(config));
        auto client = test::test_client();
        for (const std::string_view question : kQuestions) {
          const test::StreamReply reply = co_await test::post_and_read(
              *client, proxy.url(capture.path), capture_asking(capture, question), std::vector<net::Header>());
          EXPECT_EQ(reply.status, 200u) << name << ": " << question << "\n" << reply.body.substr(0, 500);
        }
        to_local = local->requests();
      });
      for (const fake::RecordedRequest& request : to_local) {
        const json chat = json::parse(request.body);
        const bool asked = std::any_of(std::begin(kQuestions), std::end(kQuestions),
                                       [&](std::string_view question) { return holds_question(chat, question); });
        EXPECT_TRUE(asked) << name << ": a local request without the user's words";
        EXPECT_EQ(chat["tools"].size(), capture.tools) << name;
      }
      if (max_context != 32768) continue;
      ASSERT_EQ(to_local.size(), std::size(kQuestions)) << name;
      for (std::size_t i = 0; i < to_local.size(); ++i) {
        EXPECT_TRUE(holds_question(json::parse(to_local[i].body), kQuestions[i])) << name << ": " << kQuestions[i];
      }
    }
  }
}

// Every sixth ask of the labelled set, in order: all kinds of both labels, three envelopes.
std::vector<asks::LabelledAsk> labelled_sample() {
  auto text = asks::read_file(QUORVANT_SOURCE_DIR "/tests/data/labelled_asks.tsv");
  if (!text) throw std::runtime_error(text.error().message);
  auto all = asks::read_labelled_asks(text.value());
  if (!all) throw std::runtime_error(all.error().message);
  std::vector<asks::LabelledAsk> sample;
  for (std::size_t i = 0; i < all.value().size(); i += 6) sample.push_back(all.value()[i]);
  return sample;
}

TEST(AssistantRequests, LabelledAsksGoWhereTheirLabelSaysWithTheAssistantClassifier) {
  const std::vector<asks::LabelledAsk> sample = labelled_sample();
  ASSERT_GE(sample.size(), 80u);
  for (const asks::Envelope& envelope : asks::kEnvelopes) {
    auto capture = asks::read_file(fmt::format("{}/tests/data/{}", QUORVANT_SOURCE_DIR, envelope.file));
    ASSERT_TRUE(capture.has_value()) << capture.error().message;
    test::run_async([&]() -> asio::awaitable<void> {
      auto local = co_await test::start_fake_model("local", test::kUnboundedContext);
      auto remote = co_await test::start_fake_model("remote", test::kUnboundedContext);
      // Room for Qwen Code's 60 KB of system prompt, tools and reminders: the classifier decides.
      Config config = assistant_config(*local, *remote, 65536);
      config.routing.fast_classifier = "assistant";
      auto proxy = co_await test::start_chat_proxy(std::move(config));
      auto client = test::test_client();
      for (const asks::LabelledAsk& ask : sample) {
        const std::string row = fmt::format("{}: {} ({}): {:?}", envelope.name, ask.local ? "local" : "remote",
                                            ask.reason, ask.text);
        auto body = asks::envelope_asking(capture.value(), envelope, ask.text);
        EXPECT_TRUE(body.has_value()) << row;
        if (!body) continue;
        const std::size_t before = local->requests().size();
        const test::StreamReply reply = co_await test::post_and_read(*client, proxy.url(envelope.path),
                                                                     std::move(body).value(), std::vector<net::Header>());
        EXPECT_EQ(reply.status, 200u) << row;
        const std::vector<fake::RecordedRequest> to_local = local->requests();
        EXPECT_EQ(to_local.size() > before, ask.local) << row;
        if (to_local.size() > before) {
          EXPECT_TRUE(holds_question(json::parse(to_local.back().body), ask.text)) << row << ": the window lacks the ask";
        }
      }
    });
  }
}

}  // namespace
}  // namespace quorvant
