// A real client: the official OpenAI Node SDK (tests/node/chat_client.cjs, installed into a scratch
// folder by tests/node/install-sdk.sh) talks to the built proxy with the two fake model servers
// behind it, whole and streamed, and checks the answers, the chunks in order and the usage. Here we
// check that it ran every case and what the fakes received from the proxy on its behalf.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using testing::Program;

TEST(RealClient, OpenAiNodeSdkGetsWholeAndStreamedAnswersThroughTheProxy) {
  ASSERT_TRUE(fs::exists(QUORVANT_NODE_PROGRAM)) << "node is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(fs::exists(fs::path(QUORVANT_NPM_SCRATCH) / "node_modules" / "openai"))
      << "the SDK is missing; tests/node/install-sdk.sh " << QUORVANT_NPM_SCRATCH << " installs it";

  const testing::Stage stage("quorvant-node");
  const Program& local = stage.local;
  const Program& remote = stage.remote;
  const Program& proxy = stage.proxy;
  {
    const std::string key = fmt::format("sk-node-{}", ::getpid());
    testing::ProcessOptions options = testing::options_in(stage.dir.path);
    options.environment["NODE_PATH"] = (fs::path(QUORVANT_NPM_SCRATCH) / "node_modules").string();
    options.environment["QUORVANT_BASE_URL"] = proxy.base_url() + "/v1";
    options.environment["OPENAI_API_KEY"] = key;
    options.environment["OPENAI_BASE_URL"] = std::nullopt;
    testing::Process node(QUORVANT_NODE_PROGRAM, {QUORVANT_NODE_CLIENT}, options);
    const int status = node.wait(std::chrono::seconds(60));
    const std::string out = node.stdout_text();
    ASSERT_EQ(status, 0) << out << node.stderr_text();

    for (const std::string_view line :
         {"ok whole answer from the remote, with its request id", "ok whole answer from the local model",
          "ok streamed answer from the remote", "ok streamed answer from the local model",
          "ok a refusal by the remote reaches the client as its error"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }

    // The SDK's key went to the remote, as the SDK wrote it, and nowhere else.
    const testing::FakeRecord to_remote = record_of(remote);
    EXPECT_EQ(to_remote.requests.size(), 3u);
    for (const testing::Seen& seen : to_remote.requests) {
      EXPECT_EQ(seen.headers.count("authorization") ? seen.headers.at("authorization") : "", "Bearer " + key);
    }
    const testing::FakeRecord to_local = record_of(local);
    EXPECT_EQ(to_local.requests.size(), 3u);  // the classification of the whole remote question, and two answers
    for (const testing::Seen& seen : to_local.requests) EXPECT_EQ(seen.headers.count("authorization"), 0u);
    EXPECT_EQ(proxy.process->stdout_text().find(key), std::string::npos);
  }
}

// The SDK against a proxy set to read requests as the OpenAI API does: an agent's tool round trip
// with the call replayed as null content, and members the strict reading drops reaching the remote
// as the SDK wrote them.
TEST(RealClient, OpenAiNodeSdkToolTurnsThroughTheProxyInTheOpenAiMode) {
  ASSERT_TRUE(fs::exists(fs::path(QUORVANT_NPM_SCRATCH) / "node_modules" / "openai"));

  const testing::Stage stage("quorvant-node-openai", "compat:\n  requests: \"openai\"\n");
  testing::ProcessOptions options = testing::options_in(stage.dir.path);
  options.environment["NODE_PATH"] = (fs::path(QUORVANT_NPM_SCRATCH) / "node_modules").string();
  options.environment["QUORVANT_BASE_URL"] = stage.proxy.base_url() + "/v1";
  options.environment["OPENAI_API_KEY"] = "sk-node-openai";
  options.environment["OPENAI_BASE_URL"] = std::nullopt;
  options.environment["QUORVANT_CASES"] = "openai";
  testing::Process node(QUORVANT_NODE_PROGRAM, {QUORVANT_NODE_CLIENT}, options);
  const int status = node.wait(std::chrono::seconds(60));
  const std::string out = node.stdout_text();
  ASSERT_EQ(status, 0) << out << node.stderr_text();
  for (const std::string_view line : {"ok a tool round trip, the call replayed with null content",
                                      "ok response_format and max_completion_tokens reach the remote"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  const testing::FakeRecord to_remote = record_of(stage.remote);
  ASSERT_EQ(to_remote.requests.size(), 3u);
  const std::string& second_turn = to_remote.requests[1].body;
  EXPECT_NE(second_turn.find(R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_remote_1","type":"function",)"
                             R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]})"),
            std::string::npos)
      << second_turn;
  EXPECT_NE(second_turn.find(R"({"role":"tool","content":"found it","tool_call_id":"call_remote_1"})"), std::string::npos)
      << second_turn;
  const std::string& formatted = to_remote.requests[2].body;
  EXPECT_NE(formatted.find(R"({"role":"developer","content":"answer in JSON"})"), std::string::npos) << formatted;
  EXPECT_NE(formatted.find(R"("response_format":{"type":"json_schema","json_schema":{"name":"reply","schema":{"type":"object"}}})"),
            std::string::npos)
      << formatted;
  EXPECT_NE(formatted.find(R"("max_completion_tokens":50)"), std::string::npos) << formatted;
}

}  // namespace
}  // namespace quorvant
