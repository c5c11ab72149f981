// A real coding assistant through the proxy: opencode (installed into the build tree by the
// opencode_install set-up test) runs non-interactively in a project whose opencode.json names the
// proxy as an OpenAI-compatible provider. The proxy reads requests in the OpenAI-compatible mode,
// between the two fake model servers, which answer a request offering tools with a call of the
// bash tool and, once the tool has answered, with their words. A round trip is complete when
// opencode ran the command and printed the fake's final words.
//
// Hermetic: home and XDG folders in the test's directory, no model list, update, share, plugin or
// LSP fetches, and npm pointed at a closed loopback port; the only peer is the proxy.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::chats_of;
using testing::Program;

// opencode's configuration naming the proxy; `small_model` is the model of its titles and summaries.
void write_project(const fs::path& project, const Program& proxy, const std::string& small_model = "gpt-4o") {
  fs::create_directories(project);
  const json provider = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "quorvant"},
      {"options", {{"baseURL", proxy.base_url() + "/v1"}, {"apiKey", "sk-opencode-test"}}},
      {"models", {{"gpt-4o", {{"name", "gpt-4o"}}}, {small_model, {{"name", small_model}}}}},
  };
  const json config = {{"autoupdate", false},
                       {"share", "disabled"},
                       {"model", "quorvant/gpt-4o"},
                       {"small_model", "quorvant/" + small_model},
                       {"provider", {{"quorvant", provider}}}};
  std::ofstream(project / "opencode.json") << config.dump(2);
}

testing::ProcessOptions hermetic(const fs::path& project, const fs::path& home) {
  testing::ProcessOptions options = testing::options_in(project);
  for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
                                  {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"}}) {
    options.environment[name] = (home / sub).string();
  }
  options.environment["HOME"] = home.string();
  // opencode takes its project from PWD rather than from the working directory itself.
  options.environment["PWD"] = project.string();
  for (const char* flag : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD",
                           "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_SHARE", "OPENCODE_DISABLE_CLAUDE_CODE",
                           "OPENCODE_DISABLE_EXTERNAL_SKILLS"}) {
    options.environment[flag] = "1";
  }
  // opencode installs packages for its configuration folders with npm; nothing may leave the machine.
  options.environment["npm_config_registry"] = "http://127.0.0.1:9/";
  options.environment["npm_config_offline"] = "true";
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    options.environment[name] = std::nullopt;
  }
  return options;
}

// The last request of the round trip carries the call and the tool's answer to it.
void expect_tool_answer_sent(const std::vector<json>& chats, const std::string& fake, const std::string& output) {
  ASSERT_FALSE(chats.empty()) << fake;
  const json& messages = chats.back()["messages"];
  ASSERT_GE(messages.size(), 2u) << fake;
  const json& call = messages[messages.size() - 2];
  const json& answer = messages.back();
  EXPECT_EQ(call["role"], "assistant") << call;
  ASSERT_TRUE(call.contains("tool_calls")) << call;
  const std::string id = call["tool_calls"][0]["id"];
  EXPECT_TRUE(id.starts_with("call_" + fake + "_")) << id;
  EXPECT_EQ(answer["role"], "tool") << answer;
  EXPECT_EQ(answer["tool_call_id"], id) << answer;
  EXPECT_NE(answer.dump().find(output), std::string::npos) << answer;
}

// Runs `opencode run question`: the command the fake asked for printed `output`, and the final text
// is the words of the fake named `fake`.
void run_round_trip(const std::string& question, std::string_view fake, std::string_view output,
                    const testing::ProcessOptions& options) {
  testing::Process opencode(QUORVANT_OPENCODE_PROGRAM, {"run", question}, options);
  const int status = opencode.wait(std::chrono::seconds(240));
  const std::string out = opencode.stdout_text();
  const std::string shown = opencode.stderr_text();  // the steps, the tool's output among them
  ASSERT_EQ(status, 0) << out << shown;
  EXPECT_NE(shown.find(fmt::format("\n{}\n", output)), std::string::npos) << fake << ": the tool ran\n" << shown;
  const std::string words = fmt::format("{0}-1 {0}-2 {0}-3 {0}-4 {0}-5", fake);
  EXPECT_NE(out.find(words), std::string::npos) << fake << ": the final text\n" << out;
}

TEST(RealAssistant, OpencodeCompletesToolRoundTripsOnTheRemoteAndTheFastLocalRoad) {
  ASSERT_TRUE(fs::exists(QUORVANT_OPENCODE_PROGRAM)) << "opencode is missing; the opencode_install test installs it";

  // The fast route keeps opencode's long system prompt and the whole turn within the local budget.
  const testing::Stage stage("quorvant-opencode", "compat:\n  requests: \"openai\"\n", "  max-context: 1000000\n");
  const fs::path project = stage.dir.path / "project";
  write_project(project, stage.proxy);
  const testing::ProcessOptions options = hermetic(project, stage.dir.path / "home");

  struct Case {
    const char* question;
    const char* fake;    // the fake that answers: "remote", or "local" on the fast route
    const char* output;  // what the command prints
  };
  const Case cases[] = {
      {"please design a cache layer fake:tool=bash fake:tool-arg=command:echo%20$((6*7)) "
       "fake:tool-arg=description:compute",
       "remote", "42"},
      {"list the files in src fake:tool=bash fake:tool-arg=command:echo%20$((6*8)) fake:tool-arg=description:list",
       "local", "48"},
  };
  for (const Case& c : cases) run_round_trip(c.question, c.fake, c.output, options);

  const std::vector<json> to_remote = chats_of(stage.remote);
  const std::vector<json> to_local = chats_of(stage.local);
  expect_tool_answer_sent(to_remote, "remote", "42");
  expect_tool_answer_sent(to_local, "local", "48");
  for (const json& chat : to_local) EXPECT_EQ(chat["model"], "local-model");
  for (const json& chat : to_remote) EXPECT_EQ(chat["model"], "gpt-4o");

  // Every request was streamed and counted on its road, the two round trips included.
  const testing::Counters stats = testing::stats_of(stage.proxy);
  EXPECT_GE(to_remote.size(), 2u);
  EXPECT_GE(to_local.size(), 2u);
  EXPECT_EQ(stats.at("remote/stream_requests"), static_cast<std::int64_t>(to_remote.size()));
  EXPECT_EQ(stats.at("llm/stream_requests"), static_cast<std::int64_t>(to_local.size()));
  EXPECT_EQ(stats.at("per_model/gpt-4o/stream_requests"), static_cast<std::int64_t>(to_remote.size()));
  EXPECT_EQ(stats.at("per_model/local-model/stream_requests"), static_cast<std::int64_t>(to_local.size()));
  EXPECT_GT(stats.at("remote/stream_input_tokens"), 0);
  EXPECT_GT(stats.at("llm/stream_input_tokens"), 0);
}

// With the assistant classifier, the question opencode passes on is read for the user's words
// alone: a shell-like question the keyword classifier would send to the remote goes to the local
// model, tool round trip and all, and a task that names a build goes to the remote, where the
// keywords would have sent it local.
TEST(RealAssistant, OpencodeWithTheAssistantClassifierSendsShellQuestionsLocalAndTasksRemote) {
  ASSERT_TRUE(fs::exists(QUORVANT_OPENCODE_PROGRAM)) << "opencode is missing; the opencode_install test installs it";

  const testing::Stage stage("quorvant-opencode-assistant",
                             "compat:\n  requests: \"openai\"\nrouting:\n  fast-classifier: \"assistant\"\n",
                             "  max-context: 1000000\n");
  const fs::path project = stage.dir.path / "project";
  write_project(project, stage.proxy);
  const testing::ProcessOptions options = hermetic(project, stage.dir.path / "home");

  const std::string shell_question = "whats in the src folder";
  const std::string task = "the build fails on ci after the last merge, investigate and fix the root cause";
  struct Case {
    std::string question;
    const char* fake;    // the fake that answers
    const char* output;  // what the command prints
  };
  const Case cases[] = {
      {shell_question + " fake:tool=bash fake:tool-arg=command:echo%20$((6*7)) fake:tool-arg=description:list", "local",
       "42"},
      {task + " fake:tool=bash fake:tool-arg=command:echo%20$((6*8)) fake:tool-arg=description:investigate", "remote",
       "48"},
  };
  for (const Case& c : cases) run_round_trip(c.question, c.fake, c.output, options);

  const std::vector<json> to_local = chats_of(stage.local);
  const std::vector<json> to_remote = chats_of(stage.remote);
  expect_tool_answer_sent(to_local, "local", "42");
  expect_tool_answer_sent(to_remote, "remote", "48");
  // Each question stayed on its side, its title request with it.
  for (const json& chat : to_local) {
    EXPECT_EQ(chat["model"], "local-model");
    EXPECT_EQ(chat.dump().find(task), std::string::npos) << chat.dump().substr(0, 2000);
  }
  for (const json& chat : to_remote) {
    EXPECT_EQ(chat["model"], "gpt-4o");
    EXPECT_EQ(chat.dump().find(shell_question), std::string::npos) << chat.dump().substr(0, 2000);
  }
}

// The README's whole set-up for opencode: its small model's requests (the session's title) go to
// the local model beside a shell question's round trip; once the local model has stopped, the same
// question, its round trip and its title are answered by the remote instead of failing.
TEST(RealAssistant, OpencodeWithTheWholeSetUpKeepsWorkingWhenTheLocalModelStops) {
  ASSERT_TRUE(fs::exists(QUORVANT_OPENCODE_PROGRAM)) << "opencode is missing; the opencode_install test installs it";

  const testing::Stage stage("quorvant-opencode-set-up",
                             "compat:\n  requests: \"openai\"\nrouting:\n  fast-classifier: \"assistant\"\n"
                             "  local-models: [\"gpt-4o-mini\"]\n  local-unreachable: \"remote\"\n",
                             "  max-context: 32768\n");
  const fs::path project = stage.dir.path / "project";
  write_project(project, stage.proxy, "gpt-4o-mini");
  const testing::ProcessOptions options = hermetic(project, stage.dir.path / "home");
  const std::string question =
      "whats in the src folder fake:tool=bash fake:tool-arg=command:echo%20$((6*7)) fake:tool-arg=description:list";

  run_round_trip(question, "local", "42", options);
  const std::vector<json> to_local = chats_of(stage.local);
  expect_tool_answer_sent(to_local, "local", "42");
  EXPECT_TRUE(std::any_of(to_local.begin(), to_local.end(), [](const json& chat) { return !chat.contains("tools"); }))
      << "the title request";
  for (const json& chat : to_local) EXPECT_EQ(chat["model"], "local-model");
  EXPECT_TRUE(chats_of(stage.remote).empty());
  EXPECT_NE(stage.proxy.process->stdout_text().find("Background model: model=gpt-4o-mini → local LLM"),
            std::string::npos);

  stage.local.process->terminate();
  stage.local.process->wait();
  run_round_trip(question, "remote", "42", options);
  const std::vector<json> to_remote = chats_of(stage.remote);
  expect_tool_answer_sent(to_remote, "remote", "42");
  // As opencode sent them: its model names, the whole conversation.
  bool titled = false;
  for (const json& chat : to_remote) {
    EXPECT_TRUE(chat["model"] == "gpt-4o" || chat["model"] == "gpt-4o-mini") << chat["model"];
    titled = titled || chat["model"] == "gpt-4o-mini";
  }
  EXPECT_TRUE(titled) << "the title request";
  const std::string log = stage.proxy.process->stdout_text();
  EXPECT_NE(log.find("Local LLM unreachable — sending the request as received to remote (model=gpt-4o)"),
            std::string::npos)
      << log;
}

// With the default context (8192 tokens) opencode's system prompt and tools leave no room for
// the question: the local model gets nothing without it, the remote answers the whole turn, and
// opencode finishes its round trip in a few requests instead of looping on answers to a question
// the local model never saw.
TEST(RealAssistant, OpencodeWithTheDefaultContextFinishesItsTurnOnTheRemote) {
  ASSERT_TRUE(fs::exists(QUORVANT_OPENCODE_PROGRAM)) << "opencode is missing; the opencode_install test installs it";

  const testing::Stage stage("quorvant-opencode-default", "compat:\n  requests: \"openai\"\n");
  const fs::path project = stage.dir.path / "project";
  write_project(project, stage.proxy);
  testing::Process opencode(QUORVANT_OPENCODE_PROGRAM,
                            {"run", "list the files in src fake:tool=bash fake:tool-arg=command:echo%20$((6*9)) "
                                    "fake:tool-arg=description:list"},
                            hermetic(project, stage.dir.path / "home"));
  const int status = opencode.wait(std::chrono::seconds(240));
  const std::string out = opencode.stdout_text();
  const std::string shown = opencode.stderr_text();
  ASSERT_EQ(status, 0) << out << shown;
  EXPECT_NE(shown.find("\n54\n"), std::string::npos) << "the tool ran\n" << shown;
  EXPECT_NE(out.find("remote-1 remote-2 remote-3 remote-4 remote-5"), std::string::npos) << out;

  const std::vector<json> to_remote = chats_of(stage.remote);
  expect_tool_answer_sent(to_remote, "remote", "54");
  // The question and the tool's answer (a request or so more at most); the title request, which
  // is small enough, may go to the local model.
  EXPECT_GE(to_remote.size(), 2u);
  EXPECT_LE(to_remote.size(), 3u);
  for (const json& chat : chats_of(stage.local)) {
    EXPECT_NE(chat.dump().find("list the files in src"), std::string::npos) << chat.dump().substr(0, 2000);
    EXPECT_FALSE(chat.contains("tools")) << "only the title request fits";
  }
  EXPECT_LE(chats_of(stage.local).size(), 1u);
}

}  // namespace
}  // namespace quorvant
