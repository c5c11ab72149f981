// The history as its users meet it: `/history/summary` and `/history/recent` over real HTTP (their
// JSON, their query checks, no CORS header on them or on `/dashboard`), `quorvant history` printing
// the summary of a file that a running history writes, and the built proxy with history on.

#include "history.hpp"
#include "server.hpp"
#include "support/history_support.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/proxy_rig.hpp"
#include "support/routes_on_loopback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HistoryDir;
using test::history_config;
using test::now_in_millis;
using test::row_at;
using testing::http_call;
using testing::HttpReply;

const std::vector<ModelPrice> kPrices = {{"gpt-4o-mini*", 0.15, 0.6}};

// Three requests of the last hour: a local answer, a remote stream, a failed Messages request.
std::vector<history::Row> three_rows(std::chrono::system_clock::time_point now) {
  std::vector<history::Row> rows = {row_at(now - 10min), row_at(now - 5min), row_at(now - 1min)};
  rows[0].road = "fast local";
  rows[0].route = "local_llm_passthrough";
  rows[0].intent = "SHELL";
  rows[0].confidence = 0.8f;
  rows[0].reason = history::Reason::KeywordMatch;
  rows[0].client_model = "gpt-4o-mini";
  rows[0].served_model = "local-model";
  rows[0].destination = history::Destination::Local;
  rows[0].input_tokens = 1000;
  rows[0].output_tokens = 200;
  rows[0].duration = 3ms;
  rows[0].first_byte = 3ms;
  rows[1].stream = true;
  rows[1].input_tokens = 2000;
  rows[1].output_tokens = 300;
  rows[1].duration = 900ms;
  rows[1].first_byte = 40ms;
  rows[2].front = history::Front::Messages;
  rows[2].road = "to service";
  rows[2].route = "upstream";
  rows[2].client_model = "claude-sonnet-4";
  rows[2].served_model = "claude-sonnet-4";
  rows[2].status = 529;
  rows[2].input_tokens = 0;
  rows[2].output_tokens = 0;
  rows[2].duration = 150ms;
  rows[2].first_byte = std::nullopt;
  return rows;
}

// The proxy's routes on an ephemeral loopback port, with history on (or off) in a scratch file.
class HistoryEndpoints : public ::testing::Test {
 protected:
  void start(bool history_on, std::string path = "") {
    Config config = history_config(path.empty() ? dir_.db() : path, 30, kPrices);
    config.history.enabled = history_on;
    routes_.start(config);
    state_ = routes_.state;
  }

  HttpReply call(const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return routes_.call(method, target, std::move(headers));
  }
  HttpReply get(const std::string& target) { return call("GET", target); }

  HistoryDir dir_{"endpoints"};
  testing::RoutesOnLoopback routes_;
  std::shared_ptr<AppState> state_;
};

// An answer carries no access-control header of any kind.
void expect_no_cors(const HttpReply& reply, const std::string& what) {
  for (const auto& [name, value] : reply.headers) EXPECT_FALSE(name.starts_with("access-control-")) << what << ": " << name;
}

TEST_F(HistoryEndpoints, AreUnknownPathsWithoutHistory) {
  start(false);
  EXPECT_EQ(state_->history, nullptr);
  for (const char* target : {"/history/summary", "/history/recent?limit=5", "/dashboard"}) {
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(reply.body, "");
    // Exactly as any unknown path today.
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
  EXPECT_FALSE(fs::exists(dir_.db())) << "history off writes nothing";
}

TEST_F(HistoryEndpoints, SummaryAndRecentAnswerFromTheFile) {
  start(true);
  const auto now = now_in_millis();
  for (const history::Row& row : three_rows(now)) state_->history->record(row);
  state_->history->flush();

  const HttpReply reply = get("/history/summary?since=1h");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const json summary = json::parse(reply.body);
  EXPECT_EQ(summary["since"], "1h");
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(summary["from"].get<std::string>(), utc)) << summary["from"];
  EXPECT_TRUE(std::regex_match(summary["to"].get<std::string>(), utc)) << summary["to"];
  EXPECT_EQ(summary["requests"], 3);
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(summary["local"], json::parse(R"({"input_tokens":1000,"output_tokens":200,"requests":1})"));
  EXPECT_EQ(summary["remote"], json::parse(R"({"input_tokens":2000,"output_tokens":300,"requests":2})"));
  EXPECT_EQ(summary["local_share"], json::parse(R"({"requests":0.3333,"tokens":0.3429})"));
  EXPECT_EQ(summary["saved"],
            json::parse(R"({"estimate":0.00027,"priced":{"input_tokens":1000,"output_tokens":200},)"
                        R"("unpriced":{"input_tokens":0,"output_tokens":0},"unpriced_models":[]})"));
  EXPECT_EQ(summary["dropped_rows"], 0);

  const json& roads = summary["roads"];
  ASSERT_EQ(roads.size(), 3u) << roads;
  const std::vector<std::tuple<std::string, std::string, double, std::optional<double>>> expected = {
      {"chat", "fast local", 3, 3}, {"chat", "streaming", 900, 40}, {"messages", "to service", 150, std::nullopt}};
  for (std::size_t i = 0; i < roads.size(); ++i) {
    const auto& [front, road, duration, first_byte] = expected[i];
    EXPECT_EQ(roads[i]["front"], front);
    EXPECT_EQ(roads[i]["road"], road);
    EXPECT_EQ(roads[i]["requests"], 1);
    // One request: its percentiles are its own duration, to the histogram's 3%.
    for (const char* p : {"p50", "p99"}) {
      EXPECT_NEAR(roads[i]["duration_ms"][p].get<double>(), duration, duration * 0.032) << road;
      if (first_byte) EXPECT_NEAR(roads[i]["first_byte_ms"][p].get<double>(), *first_byte, *first_byte * 0.032);
      else EXPECT_TRUE(roads[i]["first_byte_ms"][p].is_null()) << road;
    }
  }

  EXPECT_EQ(summary["bucket_seconds"], 3600);
  std::uint64_t in_series = 0;
  for (const json& bucket : summary["series"]) {
    EXPECT_TRUE(std::regex_match(bucket["start"].get<std::string>(), utc));
    EXPECT_TRUE(bucket["start"].get<std::string>().ends_with(":00:00.000Z"));
    in_series += bucket["local"]["requests"].get<std::uint64_t>() + bucket["remote"]["requests"].get<std::uint64_t>();
  }
  EXPECT_EQ(in_series, 3u);

  const HttpReply recent = get("/history/recent?limit=2");
  ASSERT_EQ(recent.status, 200u) << recent.body;
  const json rows = json::parse(recent.body)["requests"];
  ASSERT_EQ(rows.size(), 2u);
  json newest = rows[0];
  EXPECT_TRUE(std::regex_match(newest["at"].get<std::string>(), utc));
  EXPECT_GT(newest["id"].get<std::int64_t>(), rows[1]["id"].get<std::int64_t>());
  newest.erase("at");
  newest.erase("id");
  EXPECT_EQ(newest, json::parse(R"({"bypass":false,"client_model":"claude-sonnet-4","confidence":null,)"
                                R"("destination":"remote","duration_ms":150.0,"first_byte_ms":null,"front":"messages",)"
                                R"("input_tokens":0,"intent":null,"output_tokens":0,"reason":"no_local_match",)"
                                R"("road":"to service","route":"upstream","served_model":"claude-sonnet-4",)"
                                R"("status":529,"stream":false})"));
  EXPECT_EQ(rows[1]["stream"], true);
  EXPECT_EQ(rows[1]["first_byte_ms"], 40.0);

  // 50 by default: all three, newest first.
  const json all = json::parse(get("/history/recent").body)["requests"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["intent"], "SHELL");
  EXPECT_EQ(all[2]["confidence"], 0.8);
  EXPECT_EQ(all[2]["reason"], "keyword_match");
}

TEST_F(HistoryEndpoints, CarryNoCorsHeaderWhileOtherPathsDo) {
  start(true);
  const std::vector<std::pair<std::string, std::string>> from_a_page = {{"Origin", "https://elsewhere.example"}};
  for (const char* target : {"/history/summary", "/history/recent", "/history/summary?since=1w", "/dashboard"}) {
    for (const char* method : {"GET", "POST"}) {
      const HttpReply reply = call(method, target, from_a_page);
      EXPECT_NE(reply.status, 404u) << target;
      expect_no_cors(reply, std::string(method) + " " + target);
    }
    const HttpReply preflight =
        call("OPTIONS", target, {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.body, "");
    expect_no_cors(preflight, std::string("preflight ") + target);
  }
  EXPECT_EQ(call("GET", "/health", from_a_page).header("access-control-allow-origin"), "*");
  EXPECT_EQ(call("GET", "/stats", from_a_page).header("access-control-allow-origin"), "*");
}

TEST_F(HistoryEndpoints, RefuseQueriesTheyCannotRead) {
  start(true);
  const std::string since_rule =
      R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: since must be a whole number of minutes, )"
      R"json(hours or days, such as 30m, 12h or 7d (at most 36500 days)"}})json";
  const std::string limit_rule =
      R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: limit must be a whole number from 1 to 1000"}})";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/history/summary?since=", since_rule},        {"/history/summary?since=7", since_rule},
      {"/history/summary?since=0d", since_rule},      {"/history/summary?since=1w", since_rule},
      {"/history/summary?since=36501d", since_rule},  {"/history/summary?since=7d%20", since_rule},
      {"/history/recent?limit=0", limit_rule},        {"/history/recent?limit=1001", limit_rule},
      {"/history/recent?limit=x", limit_rule},        {"/history/recent?limit=", limit_rule},
      {"/history/recent?limit=-1", limit_rule},       {"/history/recent?limit=01", limit_rule},
      {"/history/recent?limit=1.5", limit_rule},      {"/history/recent?limit", limit_rule},
  };
  for (const auto& [target, body] : refused) {
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_EQ(reply.body, body) << target;
  }
  for (const char* target : {"/history/summary", "/history/summary?since=30m", "/history/summary?since=%37d",
                             "/history/summary?other=1&since=36500d", "/history/recent?limit=1",
                             "/history/recent?limit=1000"}) {
    EXPECT_EQ(get(target).status, 200u) << target;
  }
  EXPECT_EQ(json::parse(get("/history/summary").body)["since"], "7d");
  EXPECT_EQ(json::parse(get("/history/summary?since=%37d").body)["since"], "7d");
}

TEST_F(HistoryEndpoints, AnUnusableFileIsUnavailableAndTheRestServes) {
  std::ofstream(dir_.db()) << std::string(4096, 'x');
  start(true);
  ASSERT_NE(state_->history, nullptr);
  for (const char* target : {"/history/summary", "/history/recent"}) {
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 503u) << target;
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["error"]["code"], "IO_ERROR");
    EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(
        "IO error: History is unavailable: cannot use \"" + dir_.db() + "\": file is not a database"))
        << reply.body;
    expect_no_cors(reply, target);
  }
  EXPECT_EQ(get("/health").status, 200u);
}

// `quorvant history` as a user runs it, in a directory with its configuration, while a history
// (as a running proxy would) keeps the file open for writing.
class HistoryCommand : public ::testing::Test {
 protected:
  testing::ProcessOptions options() {
    return {dir_.path.string(),
            {{"HOME", dir_.path.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
             {"NO_COLOR", "1"}}};
  }
  void configure(const std::string& yaml) { std::ofstream(dir_.path / "quorvant.yaml") << yaml; }

  HistoryDir dir_{"command"};
};

std::string without_first_line(const std::string& text) { return text.substr(text.find('\n') + 1); }

TEST_F(HistoryCommand, PrintsTheSummaryOfTheConfiguredFile) {
  configure(fmt::format("history:\n  enabled: true\n  path: \"{}\"\n  prices:\n    - model: \"gpt-4o-mini*\"\n"
                        "      input: 0.15\n      output: 0.6\n",
                        dir_.db()));
  const auto history = history::History::open(history_config(dir_.db(), 30, kPrices));
  const auto now = now_in_millis();
  for (const history::Row& row : three_rows(now)) history->record(row);
  history->flush();

  testing::Process command(QUORVANT_BINARY, {"history", "--since", "2h"}, options());
  ASSERT_EQ(command.wait(), 0) << command.stderr_text();
  const std::string printed = command.stdout_text();
  EXPECT_EQ(command.stderr_text(), "");
  EXPECT_TRUE(printed.starts_with("History of the last 2h: ")) << printed;
  // The same table the module makes of the same file; the window's minutes may differ.
  auto file = history::HistoryFile::open_read_only(dir_.db()).value();
  const std::string table = history::summary_table(file->summary(*history::parse_window("2h"), kPrices).value());
  EXPECT_EQ(without_first_line(printed), without_first_line(table));
  for (const char* line : {"\nlocal              1            1000             200\n",
                           "\nremote             2            2000             300\n",
                           "\nKept local: 33.3% of requests, 34.3% of tokens\n",
                           "\nAnswers with a status of 400 or more: 1\n",
                           "\nSaved: 0.00027 estimated, for 1000 input and 200 output tokens answered locally\n",
                           "\nmessages  to service           1 "}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\nin:\n" << printed;
  }

  // The program's options stand before or after the command.
  testing::Process before(QUORVANT_BINARY, {"-c", "quorvant.yaml", "history"}, options());
  EXPECT_EQ(before.wait(), 0) << before.stderr_text();
  EXPECT_TRUE(before.stdout_text().starts_with("History of the last 7d: ")) << before.stdout_text();
}

TEST_F(HistoryCommand, SaysWhyItCannotPrint) {
  configure("history:\n  enabled: false\n");
  const std::string missing = (dir_.path / ".local/share/quorvant/history.db").string();
  testing::Process off(QUORVANT_BINARY, {"history"}, options());
  EXPECT_EQ(off.wait(), 1);
  EXPECT_EQ(off.stdout_text(), "");
  EXPECT_EQ(off.stderr_text(), "Error: IO error: History file \"" + missing +
                                   "\": No such file or directory (os error 2) (history.enabled is false: the proxy "
                                   "keeps no history)\n");

  testing::Process bad_window(QUORVANT_BINARY, {"history", "--since", "1w"}, options());
  EXPECT_EQ(bad_window.wait(), 2);
  EXPECT_NE(bad_window.stderr_text().find("--since"), std::string::npos) << bad_window.stderr_text();

  std::ofstream(dir_.db()) << "not a history";
  configure(fmt::format("history:\n  enabled: true\n  path: \"{}\"\n", dir_.db()));
  testing::Process garbage(QUORVANT_BINARY, {"history"}, options());
  EXPECT_EQ(garbage.wait(), 1);
  EXPECT_EQ(garbage.stderr_text(), "Error: IO error: History file \"" + dir_.db() + "\": file is not a database\n");
}

// The built proxy between the two fakes, with history on in `path`.
std::string history_yaml(const std::string& path) {
  return fmt::format("history:\n  enabled: true\n  path: \"{}\"\n", path);
}

TEST(HistoryProxy, AnUnusableFileIsOneWarningAndRequestsAreServed) {
  const HistoryDir dir("proxy-unusable");
  std::ofstream(dir.db()) << std::string(4096, 'x');
  std::ofstream(dir.path / "plain") << "x";
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir.db(), "file is not a database"},
      {(dir.path / "plain/history.db").string(), "cannot create its directory: Not a directory"}};
  for (const auto& [path, why] : files) {
    const testing::Stage stage("quorvant-history-unusable", history_yaml(path));
    const HttpReply answer =
        http_call(stage.proxy.address, {"POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                        R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})"});
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(http_call(stage.proxy.address, {"GET", "/history/summary", {}, ""}).status, 503u);
    const std::string log = stage.proxy.process->stdout_text();
    const std::string warning =
        "History is off for this run, requests are served without it: cannot use \"" + path + "\": " + why;
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("History is off", first + 1), std::string::npos) << "one warning";
  }
}

// Whatever the proxy records, the history's files hold no byte of a message or of the client's key.
// A row has no field that could carry either (history.hpp); this checks the files themselves after
// requests on the chat roads.
TEST(HistoryProxy, FilesHoldNoMessageTextOrKey) {
  const HistoryDir dir("proxy-private");
  const testing::Stage stage("quorvant-history-private", history_yaml(dir.db()));
  const std::string key = fmt::format("sk-history-{}-secret", ::getpid());
  const std::string words = fmt::format("zebra{}quartz", ::getpid());
  const std::vector<std::pair<std::string, bool>> requests = {
      {fmt::format(R"({{"model":"gpt-4o","messages":[{{"role":"user","content":"list the files in {}"}}]}})", words),
       false},
      {fmt::format(R"({{"model":"gpt-4o","messages":[{{"role":"user","content":"design a {} cache"}}]}})", words), false},
      {fmt::format(R"({{"model":"gpt-4o","stream":true,"messages":[{{"role":"user","content":"{}"}}]}})", words), false},
      {fmt::format(R"({{"model":"gpt-4o","messages":[{{"role":"user","content":"{}"}}]}})", words), true},
  };
  for (const auto& [body, bypass] : requests) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                                {"authorization", "Bearer " + key}};
    if (bypass) headers.emplace_back("x-quorvant-bypass", "true");
    const HttpReply reply = http_call(stage.proxy.address, {"POST", "/v1/chat/completions", headers, body});
    EXPECT_EQ(reply.status, 200u) << body;
  }
  EXPECT_EQ(http_call(stage.proxy.address, {"GET", "/history/recent", {}, ""}).status, 200u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ++files;
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(words), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace quorvant
