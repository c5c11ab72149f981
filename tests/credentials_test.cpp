// The client's credentials through the built proxy: a key made up for this run is sent on every
// road of a chat request, and afterwards it must be found nowhere but in the "authorization"
// header of the requests that reached the remote upstream. Not in any log line (standard output
// and the log file, at every level down to trace), not in anything the local model endpoint
// received, not in another header or the body of a remote request, and in none of the forms a
// leak could take: with or without its scheme word, base64-encoded, or cut in half.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecord;
using testing::HttpCall;
using testing::HttpReply;
using testing::kLocalModel;
using testing::kPatience;
using testing::Program;
using testing::Seen;

std::string random_key() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string key = "sk-qv-";
  for (int i = 0; i < 40; ++i) key += kAlphabet[pick(random)];
  return key;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// The base64 digits that encode `secret` wherever it stands in a longer text: for each of the
// three alignments, the groups made of the secret's bytes alone.
std::vector<std::string> base64_forms(std::string_view secret) {
  std::vector<std::string> forms;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string encoded = base64(std::string(offset, '\0') + std::string(secret));
    const std::size_t first = (offset + 2) / 3;                    // first group wholly inside
    const std::size_t last = (offset + secret.size()) / 3;         // one past the last such group
    if (last > first) forms.push_back(encoded.substr(first * 4, (last - first) * 4));
  }
  return forms;
}

// Everything that would give the key away.
struct Secret {
  std::string key = random_key();
  std::string header = "Bearer " + key;
  std::vector<std::string> forms;         // compared exactly
  std::vector<std::string> folded_forms;  // compared without regard to letter case

  Secret() {
    for (const std::string& text : {key, header}) {
      for (std::string form : base64_forms(text)) forms.push_back(std::move(form));
    }
    const std::string random_part = key.substr(6);
    for (std::string part : {key, random_part.substr(0, 20), random_part.substr(20)}) {
      std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
      folded_forms.push_back(std::move(part));
    }
  }

  // The first form of the key found in `text`, or nothing.
  std::optional<std::string> found_in(std::string_view text) const {
    for (const std::string& form : forms) {
      if (text.find(form) != std::string_view::npos) return "base64 " + form;
    }
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string& form : folded_forms) {
      if (folded.find(form) != std::string::npos) return form;
    }
    return std::nullopt;
  }
};

// Which services are up behind the proxy; a service that is down is a loopback port nobody
// listens on, so the proxy's calls are refused.
struct Scene {
  std::string name;
  bool local_up = true;
  bool remote_up = true;
};

// One request on one road, and the signs that it took that road.
struct Road {
  std::string name;
  std::string body;
  bool bypass = false;
  unsigned status = 200;
  bool reaches_remote = false;  // a chat request arrives at the remote upstream
  bool reaches_local = false;   // any request (an answer or a classification) arrives at the local model
  bool reply_may_hold_key = false;  // the remote's own answer repeats the key, and it is relayed as it is
  bool cut = false;                 // the answer breaks off inside its body
};

std::string chat_body(std::string_view model, std::string_view text, bool stream = false,
                      std::string_view system = "") {
  std::string messages = fmt::format(R"({{"role":"user","content":"{}"}})", text);
  if (!system.empty()) messages = fmt::format(R"({{"role":"system","content":"{}"}},{})", system, messages);
  return fmt::format(R"({{"model":"{}","messages":[{}]{}}})", model, messages, stream ? R"(,"stream":true)" : "");
}

// More than the local fake's 8,192 tokens of context.
const std::string kOverflow(40000, 'z');

std::vector<Road> roads_with_both_up() {
  const std::string shell = "list the files in src";
  return {
      {.name = "bypass", .body = chat_body("gpt-4", "hi"), .bypass = true, .reaches_remote = true},
      {.name = "the local model by name", .body = chat_body(kLocalModel, "hi"), .reaches_local = true},
      {.name = "fast route", .body = chat_body("gpt-4", shell), .reaches_local = true},
      {.name = "pipeline, local_only answered by the local model",
       .body = chat_body("gpt-4", "fake:intent=SHELL what now"), .reaches_local = true},
      {.name = "pipeline, remote", .body = chat_body("gpt-4", "fake:intent=DEBUG it broke"), .reaches_remote = true,
       .reaches_local = true},
      {.name = "streamed, remote", .body = chat_body("gpt-4", "hello there", true), .reaches_remote = true},
      {.name = "streamed, bypass header", .body = chat_body("gpt-4", "hello there", true), .bypass = true,
       .reaches_remote = true},
      {.name = "streamed, local", .body = chat_body("gpt-4", shell, true), .reaches_local = true},
      {.name = "streamed, local context overflow falls back to the remote",
       .body = chat_body(kLocalModel, kOverflow, true), .reaches_remote = true, .reaches_local = true},
      {.name = "whole, local context overflow is relayed", .body = chat_body(kLocalModel, kOverflow), .status = 400,
       .reaches_local = true},
      {.name = "bypass, remote 5xx", .body = chat_body("gpt-4 fake:status=500", "hi"), .bypass = true, .status = 500,
       .reaches_remote = true},
      {.name = "pipeline, remote 5xx", .body = chat_body("gpt-4 fake:status=503", "fake:intent=DEBUG it broke"),
       .status = 503, .reaches_remote = true, .reaches_local = true},
      {.name = "streamed, remote 5xx", .body = chat_body("gpt-4 fake:status=502", "hello there", true), .status = 502,
       .reaches_remote = true},
      {.name = "streamed, remote refuses the key and repeats it",
       .body = chat_body("gpt-4 fake:status=401 fake:echo-auth", "hello there", true), .status = 401,
       .reaches_remote = true, .reply_may_hold_key = true},
      // The system message alone fills the local budget, so the fast route sends only it, the local
      // model finds it too long anyway, and the fallback meets the remote's refusal.
      {.name = "streamed, fallback refused by the remote, which repeats the key",
       .body = chat_body("gpt-4 fake:status=401 fake:echo-auth", shell, true, kOverflow), .status = 401,
       .reaches_remote = true, .reaches_local = true, .reply_may_hold_key = true},
      {.name = "streamed, remote cut", .body = chat_body("gpt-4 fake:cut=120", "hello there", true),
       .reaches_remote = true, .cut = true},
      {.name = "streamed, local cut", .body = chat_body("gpt-4", shell + " fake:cut=120", true), .reaches_local = true,
       .cut = true},
  };
}

std::vector<Road> roads_with_local_down() {
  return {
      {.name = "pipeline, the classifier falls back to keywords and the remote answers",
       .body = chat_body("gpt-4", "please design a cache ARCHITECTURE"), .reaches_remote = true},
      {.name = "the local model by name, refused", .body = chat_body(kLocalModel, "hi"), .status = 502},
      {.name = "fast route, refused", .body = chat_body("gpt-4", "list the files in src"), .status = 502},
      {.name = "streamed, local refused", .body = chat_body(kLocalModel, "hi", true), .status = 502},
  };
}

std::vector<Road> roads_with_remote_down() {
  return {
      {.name = "bypass, refused", .body = chat_body("gpt-4", "hi"), .bypass = true, .status = 502},
      {.name = "pipeline, refused", .body = chat_body("gpt-4", "fake:intent=DEBUG it broke"), .status = 502,
       .reaches_local = true},
      {.name = "streamed, refused", .body = chat_body("gpt-4", "hello there", true), .status = 502},
      {.name = "streamed, the fallback after a local overflow is refused",
       .body = chat_body(kLocalModel, kOverflow, true), .status = 502, .reaches_local = true},
  };
}

class Credentials : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>("quorvant-credentials");
    local_ = std::make_unique<Program>(testing::start_fake("local", dir_->path));
    // The remote takes the conversations that overflow the local model.
    remote_ = std::make_unique<Program>(testing::start_fake("remote", dir_->path, {"-c", "100000"}));
  }
  static void TearDownTestSuite() {
    remote_.reset();
    local_.reset();
    dir_.reset();
  }

  // Sends every road of the scene through a proxy logging at `level`, and checks what each fake
  // received and what the client got back. Returns the proxy's standard output and log file.
  std::string run_scene(const Scene& scene, const std::vector<Road>& roads, const std::string& level) {
    const fs::path dir = dir_->path / fmt::format("{}-{}", level, scene.name);
    fs::create_directories(dir);
    const std::string refused = fmt::format("http://127.0.0.1:{}", testing::refused_port());
    testing::ProxySetup setup = testing::proxy_between(*local_, *remote_);
    if (!scene.local_up) setup.llm_endpoint = refused + "/v1/chat/completions";
    if (!scene.remote_up) setup.upstream_url = refused + "/v1";
    setup.log_level = level;
    setup.log_file = "quorvant.log";
    // Room for a fast-routed turn larger than the local fake's 8,192 tokens: its overflow road.
    setup.llm_yaml = "  max-context: 32768\n";
    Program proxy = testing::start_proxy(dir, setup);

    for (const Road& road : roads) {
      const std::string where = fmt::format("{} / {}: {}", level, scene.name, road.name);
      clear(*local_);
      clear(*remote_);
      HttpCall call{"POST", "/v1/chat/completions", {{"content-type", "application/json"}, {"authorization", secret_.header}},
                    road.body};
      if (road.bypass) call.headers.emplace_back("x-quorvant-bypass", "true");
      call.allow_cut = road.cut;
      const HttpReply reply = testing::http_call(proxy.address, call);

      EXPECT_EQ(reply.status, road.status) << where << "\n" << reply.body.substr(0, 300);
      EXPECT_EQ(reply.complete, !road.cut) << where;
      if (!road.reply_may_hold_key) {
        EXPECT_EQ(secret_.found_in(reply.body), std::nullopt) << where << ": the answer";
        for (const auto& [name, value] : reply.headers) {
          EXPECT_EQ(secret_.found_in(value), std::nullopt) << where << ": answer header " << name;
        }
      }
      check_remote(where, road, record_of(*remote_));
      check_local(where, road, record_of(*local_));
    }

    // Every road logs its request line; the lines reach the pipe and the file a little after the
    // answers, so both are read until they hold them all.
    const std::string last_line = "Chat completion request:";
    const std::size_t logged = level == "warn" || level == "error" ? 0 : roads.size();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string out = proxy.process->stdout_text();
    std::string file = testing::log_files_text(dir, "quorvant.log");
    while (std::chrono::steady_clock::now() < deadline &&
           (count(out, last_line) < logged || count(file, last_line) < logged)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = proxy.process->stdout_text();
      file = testing::log_files_text(dir, "quorvant.log");
    }
    EXPECT_EQ(count(out, last_line), logged) << level << " / " << scene.name << "\n" << out;
    EXPECT_EQ(count(file, last_line), logged) << level << " / " << scene.name << ": the log file";
    EXPECT_EQ(secret_.found_in(testing::http_call(proxy.address, {"GET", "/stats", {}, ""}).body), std::nullopt);

    proxy.process->terminate();
    proxy.process->wait();
    out = proxy.process->stdout_text() + proxy.process->stderr_text();
    return out + testing::log_files_text(dir, "quorvant.log");
  }

  void check_remote(const std::string& where, const Road& road, const FakeRecord& record) {
    EXPECT_EQ(record.requests.size(), road.reaches_remote ? 1u : 0u) << where << ": requests at the remote";
    for (const Seen& seen : record.requests) {
      int authorizations = 0;
      for (const auto& [name, value] : seen.all_headers) {
        if (name == "authorization") {
          ++authorizations;
          EXPECT_EQ(value, secret_.header) << where;
        } else {
          EXPECT_EQ(secret_.found_in(name + ": " + value), std::nullopt) << where << ": remote header " << name;
        }
      }
      EXPECT_EQ(authorizations, 1) << where;
      EXPECT_EQ(secret_.found_in(seen.target), std::nullopt) << where << ": remote target";
      EXPECT_EQ(secret_.found_in(seen.body), std::nullopt) << where << ": remote body";
    }
  }

  void check_local(const std::string& where, const Road& road, const FakeRecord& record) {
    EXPECT_EQ(!record.requests.empty(), road.reaches_local) << where << ": requests at the local model";
    for (const Seen& seen : record.requests) {
      for (const auto& [name, value] : seen.all_headers) {
        EXPECT_NE(name, "authorization") << where;
        EXPECT_EQ(secret_.found_in(name + ": " + value), std::nullopt) << where << ": local header " << name;
      }
      EXPECT_EQ(secret_.found_in(seen.target), std::nullopt) << where << ": local target";
      EXPECT_EQ(secret_.found_in(seen.body), std::nullopt) << where << ": local body";
    }
  }

  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::unique_ptr<Program> local_, remote_;
  Secret secret_;
};

// Which lines should show that a level is in force, and which must not appear at it.
struct LevelSigns {
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

LevelSigns signs_of(const std::string& level) {
  const std::string debug = " DEBUG ", info = " INFO ", error = " ERROR ";
  if (level == "trace" || level == "debug") return {{debug, info, error}, {}};
  if (level == "info") return {{info, error}, {debug}};
  return {{error}, {debug, info}};  // warn and error
}

TEST_P(Credentials, TheKeyReachesOnlyTheRemoteAuthorizationHeader) {
  const std::string level = GetParam();
  const std::vector<std::pair<Scene, std::vector<Road>>> scenes = {
      {{.name = "both-up"}, roads_with_both_up()},
      {{.name = "local-down", .local_up = false}, roads_with_local_down()},
      {{.name = "remote-down", .remote_up = false}, roads_with_remote_down()},
  };
  std::string logs;
  for (const auto& [scene, roads] : scenes) logs += run_scene(scene, roads, level);

  std::string leaking_lines;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    if (const auto form = secret_.found_in(line)) leaking_lines += fmt::format("[{}] {}\n", *form, line);
  }
  EXPECT_EQ(leaking_lines, "") << "log lines that give the key away";
  const LevelSigns signs = signs_of(level);
  for (const std::string& sign : signs.present) EXPECT_NE(logs.find(sign), std::string::npos) << level << ": " << sign;
  for (const std::string& sign : signs.absent) EXPECT_EQ(logs.find(sign), std::string::npos) << level << ": " << sign;
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, Credentials, ::testing::Values("trace", "debug", "info", "warn", "error"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvant
