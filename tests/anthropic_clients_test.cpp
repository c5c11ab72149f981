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

}  // namespace
}  // namespace quorvant
