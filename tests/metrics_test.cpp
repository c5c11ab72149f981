// GET /metrics of the built proxy (`observability.metrics`): the exposition passes promtool, its
// counters agree with /stats after a mixed load on every road, the per-model label set stays
// bounded, and the figures only the metrics have (answers by route and status class, call
// durations, time to first byte, open streams) count what the load did.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using testing::HttpCall;
using testing::HttpReply;
using testing::kPatience;
using testing::Program;

// Every sample by its name and labels as written ("quorvant_model_requests_total{model=\"m\"}").
using Samples = std::map<std::string, double>;

Samples samples_of(const std::string& text) {
  Samples samples;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

HttpReply get(const Program& proxy, const std::string& path) { return testing::http_call(proxy.address, {"GET", path, {}, ""}); }

HttpReply chat(const Program& proxy, std::string_view model, std::string_view text, bool stream,
               bool bypass = false) {
  HttpCall call{"POST", "/v1/chat/completions", {{"content-type", "application/json"}, {"authorization", "Bearer k"}},
                fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})", model, text,
                            stream ? R"(,"stream":true)" : "")};
  call.allow_cut = true;
  if (bypass) call.headers.emplace_back("x-quorvant-bypass", "true");
  return testing::http_call(proxy.address, call);
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const fs::path& dir, const std::string& text) {
  const fs::path file = dir / "metrics.txt";
  std::ofstream(file) << text;
  testing::Process promtool("/bin/sh", {"-c", fmt::format("'{}' check metrics < '{}'", PROMTOOL_PROGRAM, file.string())},
                            testing::options_in(dir));
  const int status = promtool.wait(kPatience);
  return {status, promtool.stdout_text() + promtool.stderr_text()};
}

double sum_of(const Samples& samples, std::string_view prefix) {
  double total = 0;
  for (const auto& [name, value] : samples) {
    if (name.starts_with(prefix)) total += value;
  }
  return total;
}

TEST(Metrics, AreA404WithoutTheirKey) {
  const testing::Stage stage("quorvant-metrics-off");
  const HttpReply reply = get(stage.proxy, "/metrics");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "");
}

TEST(Metrics, AgreeWithStatsAfterAMixedLoadAndPassPromtool) {
  const testing::Stage stage("quorvant-metrics", "observability:\n  metrics: true\n");
  const Program& proxy = stage.proxy;

  // Every road, whole and streamed, an error status, a stream cut short.
  EXPECT_EQ(chat(proxy, "gpt-4", "hello there", true).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4", "hello there", true).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4", "list the files in src", true).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4 fake:cut=120", "hello there", true).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4", "hello", false, true).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4 fake:status=429", "hello", false, true).status, 429u);
  EXPECT_EQ(chat(proxy, "gpt-4", "list the files in src", false).status, 200u);
  EXPECT_EQ(chat(proxy, "local-model", "tell me", false).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4", "fake:intent=DEBUG it broke", false).status, 200u);
  EXPECT_EQ(chat(proxy, "gpt-4", "fake:intent=SHELL what now", false).status, 200u);

  const HttpReply reply = get(proxy, "/metrics");
  const testing::Counters stats = testing::stats_of(proxy);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4");
  const auto [status, verdict] = promtool_check(stage.dir.path, reply.body);
  EXPECT_EQ(status, 0) << verdict << "\n" << reply.body;

  // Every number of /stats, by its path there.
  const Samples samples = samples_of(reply.body);
  for (const auto& [path, value] : stats) {
    std::string name;
    if (path == "requests_processed") {
      name = "quorvant_requests_processed_total";
    } else if (path.starts_with("per_model/")) {
      const std::size_t slash = path.rfind('/');
      name = fmt::format("quorvant_model_{}_total{{model=\"{}\"}}", path.substr(slash + 1),
                         path.substr(10, slash - 10));
    } else {
      const std::size_t slash = path.find('/');
      name = fmt::format("quorvant_{}_{}_total", path.substr(0, slash), path.substr(slash + 1));
    }
    ASSERT_TRUE(samples.contains(name)) << name;
    EXPECT_EQ(samples.at(name), static_cast<double>(value)) << name;
  }
  EXPECT_EQ(stats.at("remote/stream_mid_errors"), 1);

  const std::map<std::string, double> answers = {
      {R"(quorvant_chat_answers_total{route="stream_remote",status_class="2xx"})", 3},
      {R"(quorvant_chat_answers_total{route="stream_local",status_class="2xx"})", 1},
      {R"(quorvant_chat_answers_total{route="upstream_passthrough",status_class="2xx"})", 1},
      {R"(quorvant_chat_answers_total{route="upstream_passthrough",status_class="4xx"})", 1},
      {R"(quorvant_chat_answers_total{route="local_llm_passthrough",status_class="2xx"})", 2},
      {R"(quorvant_chat_answers_total{route="local_then_remote",status_class="2xx"})", 1},
      {R"(quorvant_chat_answers_total{route="local_only",status_class="2xx"})", 1},
  };
  for (const auto& [name, count] : answers) EXPECT_EQ(samples.contains(name) ? samples.at(name) : -1, count) << name;
  EXPECT_EQ(sum_of(samples, "quorvant_chat_answers_total{"), 10);

  // Calls: 3 remote streams, 2 bypasses and 1 routed remote; 1 local stream and 3 whole local
  // answers (the pipeline's local_only among them); 2 pipeline runs. Streams: 3 remote and 1
  // local, all relayed and closed.
  const std::map<std::string, double> counts = {
      {R"(quorvant_upstream_call_duration_seconds_count{destination="remote"})", 6},
      {R"(quorvant_upstream_call_duration_seconds_count{destination="local"})", 4},
      {R"(quorvant_upstream_call_duration_seconds_count{destination="classifier"})", 2},
      {R"(quorvant_upstream_call_duration_seconds_bucket{destination="remote",le="+Inf"})", 6},
      {R"(quorvant_stream_first_byte_seconds_count{destination="remote"})", 3},
      {R"(quorvant_stream_first_byte_seconds_count{destination="local"})", 1},
      {"quorvant_open_streams", 0},
      {R"(quorvant_build_info{version="0.1.0"})", 1},
  };
  for (const auto& [name, count] : counts) EXPECT_EQ(samples.contains(name) ? samples.at(name) : -1, count) << name;
}

// The opt-in roads by their own route names: background models answered by the local model, then,
// once it has stopped, by the remote (routing.local-unreachable "remote"). Each answer counts once
// where it was answered, and /stats says the same.
TEST(Metrics, CountTheBackgroundAndUnreachableRoadsWhereTheyWereAnswered) {
  const testing::Stage stage("quorvant-metrics-opt-in",
                             "observability:\n  metrics: true\nrouting:\n  local-models: [\"*haiku*\"]\n"
                             "  local-unreachable: \"remote\"\n");
  const Program& proxy = stage.proxy;
  const std::string design = "how should the cache layer be structured?";
  EXPECT_EQ(chat(proxy, "claude-haiku-4-5", design, false).status, 200u);
  EXPECT_EQ(chat(proxy, "claude-haiku-4-5", design, true).status, 200u);
  stage.local.process->terminate();
  stage.local.process->wait();
  EXPECT_EQ(chat(proxy, "claude-haiku-4-5", design, false).status, 200u);
  EXPECT_EQ(chat(proxy, "claude-haiku-4-5", design, true).status, 200u);

  const Samples samples = samples_of(get(proxy, "/metrics").body);
  for (const char* route : {"background_local", "stream_background_local", "local_unreachable_remote",
                            "stream_local_unreachable_remote"}) {
    const std::string name = fmt::format(R"(quorvant_chat_answers_total{{route="{}",status_class="2xx"}})", route);
    EXPECT_EQ(samples.contains(name) ? samples.at(name) : -1, 1) << name;
  }
  const testing::Counters stats = testing::stats_of(proxy);
  for (const char* figure : {"llm/requests", "llm/stream_requests", "remote/requests", "remote/stream_requests"}) {
    EXPECT_EQ(stats.at(figure), 1) << figure;
  }
  EXPECT_EQ(stats.at("per_model/local-model/requests") + stats.at("per_model/local-model/stream_requests"), 2);
  EXPECT_EQ(stats.at("per_model/claude-haiku-4-5/requests") + stats.at("per_model/claude-haiku-4-5/stream_requests"), 2);
  // The two calls that found no local model are timed as local calls, as every failed call is.
  EXPECT_EQ(samples.at(R"(quorvant_upstream_call_duration_seconds_count{destination="local"})"), 4);
  EXPECT_EQ(samples.at(R"(quorvant_upstream_call_duration_seconds_count{destination="remote"})"), 2);
}

// Past the documented number of models, the rest are added up as model="other"; a model that had
// its label keeps it, so no series jumps.
TEST(Metrics, ModelLabelsAreBoundedAndStable) {
  const testing::Stage stage("quorvant-metrics-models", "observability:\n  metrics: true\n");
  const Program& proxy = stage.proxy;
  constexpr int kFirst = 5, kMore = 40, kLabels = 32;
  for (int i = 0; i < kFirst; ++i) chat(proxy, fmt::format("first-{}", i), "hello", false, true);
  const Samples before = samples_of(get(proxy, "/metrics").body);
  for (int i = 0; i < kMore; ++i) chat(proxy, fmt::format("more-{:02}", i), "hello", false, true);
  const std::string text = get(proxy, "/metrics").body;
  const Samples after = samples_of(text);

  std::set<std::string> labelled;
  for (const auto& [name, value] : after) {
    if (name.starts_with("quorvant_model_requests_total{")) labelled.insert(name);
  }
  EXPECT_EQ(labelled.size(), static_cast<std::size_t>(kLabels + 1));  // and "other"
  EXPECT_EQ(after.at(R"(quorvant_model_requests_total{model="other"})"), kFirst + kMore - kLabels);
  EXPECT_EQ(sum_of(after, "quorvant_model_requests_total{"), kFirst + kMore);
  for (int i = 0; i < kFirst; ++i) {
    const std::string name = fmt::format(R"(quorvant_model_requests_total{{model="first-{}"}})", i);
    EXPECT_TRUE(before.contains(name) && after.contains(name)) << name;
  }
  const auto [status, verdict] = promtool_check(stage.dir.path, text);
  EXPECT_EQ(status, 0) << verdict;
}

}  // namespace
}  // namespace quorvant
