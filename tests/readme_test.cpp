// The curl examples of README.md, run as a reader would run them against the built proxy with the
// two fake model servers behind it, so that the README cannot drift from the program. Every curl
// command of a ```sh block is taken, its documented address replaced by the proxy's, and run by
// bash; each must be one of the examples known here, and each known example must be there.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Program;

constexpr std::string_view kDocumentedAddress = "http://127.0.0.1:8080";

// The curl commands of the ```sh blocks, continuation lines joined, in the order they stand.
std::vector<std::string> curl_commands(const std::string& markdown) {
  std::vector<std::string> commands;
  std::istringstream lines(markdown);
  std::string line, command;
  bool in_sh = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      in_sh = !in_sh && line == "```sh";
      continue;
    }
    if (!in_sh) continue;
    const bool continued = line.ends_with("\\");
    command += continued ? line.substr(0, line.size() - 1) : line;
    if (continued) continue;
    if (command.starts_with("curl ")) commands.push_back(command);
    command.clear();
  }
  return commands;
}

std::string readme() {
  std::ifstream in(fs::path(QUORVANT_SOURCE_DIR) / "README.md");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of an answer printed by curl -i: what follows the blank line after the head.
std::string body_after_head(const std::string& output) {
  const auto end = output.find("\r\n\r\n");
  return end == std::string::npos ? output : output.substr(end + 4);
}

// A known example: the command that holds `marks`, and what its output must show.
struct Example {
  std::vector<std::string> marks;
  std::function<void(const std::string& output)> check;
};

std::vector<Example> examples() {
  const auto whole_answer_from = [](std::string fake) {
    return [fake](const std::string& output) {
      const json answer = json::parse(output);
      EXPECT_EQ(answer["object"], "chat.completion");
      EXPECT_EQ(answer["system_fingerprint"], "fake-" + fake) << output;
      EXPECT_EQ(answer["choices"][0]["message"]["content"], fmt::format("{0}-1 {0}-2 {0}-3 {0}-4 {0}-5", fake));
    };
  };
  return {
      // Before the plain question, which it contains.
      {{"/v1/chat/completions", "x-quorvant-bypass: true", "list the files in src"}, whole_answer_from("remote")},
      {{"/v1/chat/completions", "list the files in src"}, whole_answer_from("local")},
      {{"/v1/chat/completions", "-i", "cache layer"},
       [=](const std::string& output) {
         EXPECT_TRUE(output.starts_with("HTTP/1.1 200 OK\r\n")) << output;
         EXPECT_NE(output.find("\r\nx-quorvant-request-id: fake-remote-"), std::string::npos) << output;
         whole_answer_from("remote")(body_after_head(output));
       }},
      {{"/v1/chat/completions", "\"stream\":true"},
       [](const std::string& output) {
         EXPECT_TRUE(output.starts_with("data: {")) << output;
         EXPECT_NE(output.find(R"("content":"remote-1 ")"), std::string::npos) << output;
         EXPECT_NE(output.find(R"("choices":[],)"), std::string::npos) << output;
         EXPECT_NE(output.find(R"("usage":{"completion_tokens":5,)"), std::string::npos) << output;
         EXPECT_TRUE(output.ends_with("data: [DONE]\n\n")) << output;
       }},
      {{"/stats"},
       [](const std::string& output) {
         const json stats = json::parse(output);
         EXPECT_EQ(stats["requests_processed"], 4) << output;
         EXPECT_EQ(stats["llm"]["requests"], 1) << output;
         EXPECT_EQ(stats["remote"]["requests"], 1) << output;
         EXPECT_EQ(stats["remote"]["bypass_requests"], 1) << output;
         EXPECT_EQ(stats["remote"]["stream_requests"], 1) << output;
       }},
      {{"/v1/chat/completions", "-D -", "list the files in docs"},
       [](const std::string& output) {
         EXPECT_NE(output.find("\r\nx-quorvant-route: local_llm_passthrough\r\n"), std::string::npos) << output;
         EXPECT_NE(output.find("\r\nx-quorvant-intent: SHELL\r\n"), std::string::npos) << output;
         EXPECT_NE(output.find("\r\nx-quorvant-confidence: 0.80\r\n"), std::string::npos) << output;
       }},
      {{"/metrics"},
       [](const std::string& output) {
         EXPECT_NE(output.find("\n# TYPE quorvant_chat_answers_total counter\n"), std::string::npos) << output;
         EXPECT_NE(output.find("\nquorvant_llm_requests_total 2\n"), std::string::npos) << output;
         EXPECT_NE(output.find("\nquorvant_build_info{version=\"0.1.0\"} 1\n"), std::string::npos) << output;
       }},
      {{"/health"},
       [](const std::string& output) {
         EXPECT_EQ(output, R"({"service":"quorvant","status":"healthy","version":"0.1.0"})");
       }},
      {{"/history/summary?since=7d"},
       [](const std::string& output) {
         const json summary = json::parse(output);
         EXPECT_EQ(summary["since"], "7d") << output;
         EXPECT_EQ(summary["bucket_seconds"], 86400) << output;
         for (const char* key : {"requests", "errors", "dropped_rows"}) EXPECT_TRUE(summary[key].is_number()) << key;
         for (const char* key : {"local", "remote", "local_share", "saved"}) EXPECT_TRUE(summary[key].is_object()) << key;
         EXPECT_TRUE(summary["roads"].is_array()) << output;
         EXPECT_EQ(summary["series"].size(), 8u) << output;
       }},
      {{"/history/recent?limit=5"},
       [](const std::string& output) {
         const json recent = json::parse(output);
         ASSERT_TRUE(recent["requests"].is_array()) << output;
         EXPECT_LE(recent["requests"].size(), 5u) << output;
       }},
  };
}

TEST(Readme, EveryCurlExampleRunsAgainstTheProxy) {
  const std::vector<std::string> commands = curl_commands(readme());
  const std::vector<Example> known = examples();
  ASSERT_EQ(commands.size(), known.size()) << "README examples changed: update the examples known here";

  // With the opt-in extensions on, as their own examples ask; the others do not notice them.
  const testing::Stage stage("quorvant-readme",
                             "observability:\n  route-headers: true\n  metrics: true\n"
                             "history:\n  enabled: true\n  path: \"history.db\"\n");
  const Program& local = stage.local;
  const Program& remote = stage.remote;
  const Program& proxy = stage.proxy;
  {
    const std::string key = fmt::format("sk-readme-{}", ::getpid());

    std::vector<bool> used(known.size(), false);
    for (std::string command : commands) {
      SCOPED_TRACE(command);
      const auto at = command.find(kDocumentedAddress);
      ASSERT_NE(at, std::string::npos) << "an example that does not call the documented address";
      command.replace(at, kDocumentedAddress.size(), proxy.base_url());

      std::size_t which = known.size();
      for (std::size_t i = 0; i < known.size(); ++i) {
        const auto& marks = known[i].marks;
        if (std::all_of(marks.begin(), marks.end(), [&](const std::string& m) { return command.find(m) != std::string::npos; })) {
          which = i;
          break;
        }
      }
      ASSERT_LT(which, known.size()) << "an example not known to this test";
      EXPECT_FALSE(used[which]) << "two examples alike";
      used[which] = true;

      testing::ProcessOptions options = testing::options_in(stage.dir.path);
      options.environment["OPENAI_API_KEY"] = key;
      testing::Process shell("/bin/bash", {"-c", command}, options);
      const int status = shell.wait(std::chrono::seconds(30));
      const std::string output = shell.stdout_text();
      ASSERT_EQ(status, 0) << output << shell.stderr_text();
      known[which].check(output);
    }

    // The key in the examples went to the remote provider only.
    for (const testing::Seen& seen : record_of(remote).requests) {
      EXPECT_EQ(seen.headers.count("authorization") ? seen.headers.at("authorization") : "", "Bearer " + key);
    }
    for (const testing::Seen& seen : record_of(local).requests) EXPECT_EQ(seen.headers.count("authorization"), 0u);
  }
}

}  // namespace
}  // namespace quorvant
