// Real clients of Anthropic's Messages API: the official Node SDK (tests/node/messages_client.cjs)
// and Claude Code itself, each installed into the build tree by a set-up test. They run against the
// fake model server's Messages API alone, which shows the fake answers as they expect, and against
// the built proxy with `anthropic.enabled`, between the fake's Messages API as the remote and the
// fake's chat API as the local model, with a key made up per run.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::chats_of;
using testing::Program;

std::string words(std::string_view fake) { return fmt::format("{0}-1 {0}-2 {0}-3 {0}-4 {0}-5", fake); }

// The two fakes and the proxy between them with the Messages front on. Claude Code's system prompt
// and tools are long: the local model's budget is large enough for them.
struct FrontStage {
  explicit FrontStage(const std::string& prefix)
      : dir(prefix),
        local(testing::start_fake("local", dir.path, {"--context", "1000000"})),
        remote(testing::start_fake("remote", dir.path)),
        proxy(testing::start_proxy(dir.path, setup(local, remote))) {}

  static testing::ProxySetup setup(const Program& local, const Program& remote) {
    testing::ProxySetup setup = testing::proxy_between(local, remote);
    setup.log_level = "trace";
    setup.llm_yaml = "  max-context: 1000000\n";
    setup.extra_yaml = fmt::format("anthropic:\n  enabled: true\n  upstream-url: \"{}\"\n", remote.base_url());
    return setup;
  }

  testing::TempDir dir;
  Program local, remote, proxy;
};

// What a client run printed.
struct ClientRun {
  int status = 0;
  std::string out;
  std::string err;
};

ClientRun finish(testing::Process& process, std::chrono::seconds limit) {
  ClientRun run;
  run.status = process.wait(limit);
  run.out = process.stdout_text();
  run.err = process.stderr_text();
  return run;
}

ClientRun run_sdk(const fs::path& dir, const std::string& base_url, const std::string& key, const std::string& local_name) {
  testing::ProcessOptions options = testing::options_in(dir);
  options.environment["NODE_PATH"] = (fs::path(QUORVANT_ANTHROPIC_SDK_SCRATCH) / "node_modules").string();
  options.environment["QUORVANT_BASE_URL"] = base_url;
  options.environment["QUORVANT_LOCAL_NAME"] = local_name;
  options.environment["ANTHROPIC_API_KEY"] = key;
  for (const char* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}) options.environment[name] = std::nullopt;
  testing::Process node(QUORVANT_NODE_PROGRAM, {QUORVANT_MESSAGES_CLIENT}, options);
  return finish(node, std::chrono::seconds(60));
}

void expect_every_sdk_case(const ClientRun& run) {
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string_view line :
       {"ok whole answer from the remote, with its request id", "ok whole answer from the local model",
        "ok streamed answer from the remote", "ok streamed answer from the local model",
        "ok a tool round trip started by the local model", "ok a refusal by the remote reaches the client as its error",
        "ok tokens counted by the remote"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// Claude Code in print mode, with a home of its own and nothing but the model service to talk to.
ClientRun run_claude(const fs::path& dir, const std::string& base_url, const std::string& key, const std::string& prompt) {
  const fs::path project = dir / "project";
  const fs::path home = dir / "claude-home";
  fs::create_directories(project);
  fs::create_directories(home);
  testing::ProcessOptions options = testing::options_in(project);
  options.environment["HOME"] = home.string();
  options.environment["PWD"] = project.string();
  options.environment["ANTHROPIC_BASE_URL"] = base_url;
  options.environment["ANTHROPIC_API_KEY"] = key;
  // Telemetry, error reports, update checks and the other calls to Anthropic's own hosts.
  options.environment["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CONFIG_DIR",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                           "https_proxy"}) {
    options.environment[name] = std::nullopt;
  }
  testing::Process claude(QUORVANT_CLAUDE_PROGRAM, {"-p", prompt, "--allowedTools", "Bash"}, options);
  return finish(claude, std::chrono::seconds(180));
}

// Claude Code's Bash tool runs the command; the answer quotes what it printed (42).
constexpr std::string_view kToolPrompt =
    "list the files in src fake:tool=Bash fake:tool-arg=command:echo%20marker-$((6*7)) "
    "fake:tool-arg=description:echo";

void expect_installed() {
  ASSERT_TRUE(fs::exists(QUORVANT_NODE_PROGRAM)) << "node is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(fs::exists(fs::path(QUORVANT_ANTHROPIC_SDK_SCRATCH) / "node_modules" / "@anthropic-ai" / "sdk"))
      << "the SDK is missing; the anthropic_sdk_install test installs it";
  ASSERT_TRUE(fs::exists(QUORVANT_CLAUDE_PROGRAM)) << "Claude Code is missing; the claude_code_install test installs it";
}

// The client's key reached the remote with every request, in the header the client wrote it in
// (Claude Code: x-api-key; the SDK: authorization), and nothing else: not the local model (headers
// or body), not the proxy's log at its most detailed level.
void expect_key_only_at_the_remote(const FrontStage& stage, const std::string& key) {
  const testing::FakeRecord to_remote = testing::record_of(stage.remote);
  EXPECT_FALSE(to_remote.requests.empty());
  for (const testing::Seen& seen : to_remote.requests) {
    const auto value = [&](const char* name) { return seen.headers.count(name) ? seen.headers.at(name) : ""; };
    EXPECT_TRUE(value("x-api-key") == key || value("authorization") == "Bearer " + key) << seen.target;
  }
  const testing::FakeRecord to_local = testing::record_of(stage.local);
  EXPECT_FALSE(to_local.requests.empty());
  for (const testing::Seen& seen : to_local.requests) {
    EXPECT_EQ(seen.body.find(key), std::string::npos);
    for (const auto& [name, value] : seen.all_headers) EXPECT_EQ(value.find(key), std::string::npos) << name;
  }
  const std::string log = stage.proxy.process->stdout_text() + stage.proxy.process->stderr_text();
  EXPECT_NE(log.find("Messages request"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos);
}

// The fake as Anthropic's service: the SDK parses every answer, event and error, and Claude Code
// prints its answer and completes a tool round trip with it.
TEST(AnthropicClients, SdkAndClaudeCodeTakeTheFakeForAnthropicsService) {
  expect_installed();
  const testing::TempDir dir("quorvant-anthropic-fake");
  const Program remote = testing::start_fake("remote", dir.path);
  expect_every_sdk_case(run_sdk(dir.path, remote.base_url(), "sk-ant-fake", "remote"));

  const ClientRun design = run_claude(dir.path, remote.base_url(), "sk-ant-fake", "what is a good design for a cache?");
  ASSERT_EQ(design.status, 0) << design.out << design.err;
  EXPECT_EQ(design.out, words("remote") + "\n");
  const ClientRun tool = run_claude(dir.path, remote.base_url(), "sk-ant-fake", std::string(kToolPrompt));
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
  EXPECT_EQ(tool.out, words("remote") + "\ntool said: marker-42\n");
}

// The SDK through the proxy: a design question answered by the remote as it wrote it, a shell
// question by the local model translated, a tool round trip started by the local model, a refusal
// and count_tokens relayed. The key went to the remote alone.
TEST(AnthropicClients, SdkThroughTheProxyOnBothRoads) {
  expect_installed();
  const FrontStage stage("quorvant-anthropic-sdk");
  const std::string key = fmt::format("sk-ant-sdk-{}", ::getpid());
  expect_every_sdk_case(run_sdk(stage.dir.path, stage.proxy.base_url(), key, "local"));
  expect_key_only_at_the_remote(stage, key);
}

// Claude Code through the proxy: a design question answered by the remote, a shell question by the
// local model, and a tool round trip: the local model asks for Bash, Claude Code runs it, and the
// tool's output comes back to the local model, which answers it.
TEST(AnthropicClients, ClaudeCodeCompletesItsThreeFlowsThroughTheProxy) {
  expect_installed();
  const FrontStage stage("quorvant-anthropic-claude");
  const std::string key = fmt::format("sk-ant-claude-{}", ::getpid());
  const std::string base_url = stage.proxy.base_url();

  const ClientRun design = run_claude(stage.dir.path, base_url, key, "what is a good design for a cache?");
  ASSERT_EQ(design.status, 0) << design.out << design.err;
  EXPECT_EQ(design.out, words("remote") + "\n");
  const testing::FakeRecord designed = testing::record_of(stage.remote);
  ASSERT_FALSE(designed.requests.empty());
  const testing::Seen& relayed = designed.requests.back();
  EXPECT_EQ(relayed.target, "/v1/messages?beta=true");
  for (const char* header : {"anthropic-version", "anthropic-beta"}) EXPECT_EQ(relayed.headers.count(header), 1u) << header;
  EXPECT_TRUE(json::parse(relayed.body).contains("tools"));

  const ClientRun shell = run_claude(stage.dir.path, base_url, key, "list the files in src");
  ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
  EXPECT_EQ(shell.out, words("local") + "\n");

  const ClientRun tool = run_claude(stage.dir.path, base_url, key, std::string(kToolPrompt));
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
  // The local model asked for the tool ...
  const std::vector<json> local_chats = chats_of(stage.local);
  EXPECT_TRUE(std::any_of(local_chats.begin(), local_chats.end(), [](const json& chat) {
    return chat.contains("tools") && chat.dump().find("fake:tool=Bash") != std::string::npos;
  }));
  // ... and the turn with the tool's output, which continues the shell question, went to it too.
  EXPECT_EQ(tool.out, words("local") + "\n");
  ASSERT_FALSE(local_chats.empty());
  const json& tool_answer = local_chats.back()["messages"].back();
  EXPECT_EQ(tool_answer["role"], "tool") << tool_answer;
  EXPECT_NE(tool_answer.dump().find("marker-42"), std::string::npos) << tool_answer;

  expect_key_only_at_the_remote(stage, key);
}

// The remote road relays Claude Code's request and the remote's streamed answer byte for byte: the
// answer through the proxy is the one the remote gives for the same request, but for its serial.
TEST(AnthropicClients, ClaudeCodesRequestAndTheStreamedAnswerCrossTheProxyUnchanged) {
  const FrontStage stage("quorvant-anthropic-bytes");
  std::ifstream file(fs::path(QUORVANT_SOURCE_DIR) / "tests" / "data" / "claude_code_request.json", std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(request.empty());
  const testing::HttpCall call{"POST", "/v1/messages?beta=true",
                               {{"content-type", "application/json"}, {"x-api-key", "sk-ant-bytes"},
                                {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "claude-code-20250219"}},
                               request};
  const testing::HttpReply through = testing::http_call(stage.proxy.address, call);
  const std::string relayed = testing::record_of(stage.remote).requests.back().body;
  const testing::HttpReply direct = testing::http_call(stage.remote.address, call);

  EXPECT_EQ(relayed, request);
  EXPECT_EQ(through.status, 200u);
  EXPECT_EQ(through.header("content-type"), "text/event-stream");
  EXPECT_TRUE(through.header("request-id").value_or("").starts_with("req_fake_remote_"));
  const std::regex serial("_remote_[0-9]+");
  EXPECT_EQ(std::regex_replace(through.body, serial, "_remote_N"), std::regex_replace(direct.body, serial, "_remote_N"));
}

}  // namespace
}  // namespace quorvant
