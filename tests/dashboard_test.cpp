// The dashboard as a user meets it: Debian's Chromium, driven by Playwright
// (tests/node/dashboard_check.cjs), opens /dashboard from the proxy's routes over a history that
// holds a day of requests. Every request the page makes must go to the proxy's own origin, the
// browser's console must stay clean, what the page shows must equal what the endpoints answer, it
// must refresh by itself, and its text must be readable in the light and the dark scheme. The
// screenshots it takes land in the build folder (docs/dashboard.png is one of them).

#include "history.hpp"
#include "server.hpp"
#include "support/history_support.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/routes_on_loopback.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;

// A kind of request a coding assistant sends, with typical figures; the day below mixes them.
struct Kind {
  history::Front front;
  const char* road;
  const char* route;
  const char* intent;  // empty: no classifier ran
  history::Reason reason;
  const char* client_model;
  const char* served_model;
  history::Destination destination;
  bool stream;
  std::uint64_t input_tokens, output_tokens;
  std::chrono::milliseconds duration;
  std::optional<std::chrono::milliseconds> first_byte;
  std::uint16_t status;
  int weight;
};

using history::Destination;
using history::Front;
using history::Reason;

const std::vector<Kind> kKinds = {
    {Front::Chat, "fast local", "local_llm_passthrough", "SHELL", Reason::KeywordMatch, "gpt-4o-mini", "local-model",
     Destination::Local, false, 900, 120, 420ms, 420ms, 200, 6},
    {Front::Chat, "streaming", "stream_local", "META", Reason::KeywordMatch, "gpt-4o-mini", "local-model",
     Destination::Local, true, 1500, 260, 2100ms, 110ms, 200, 5},
    {Front::Chat, "streaming", "stream_remote", "SIMPLE_CODE", Reason::NoLocalMatch, "gpt-4o", "gpt-4o",
     Destination::Remote, true, 9000, 700, 5200ms, 650ms, 200, 8},
    {Front::Chat, "pipeline", "local_then_remote", "ARCHITECTURE", Reason::ModelClassifier, "gpt-4o", "gpt-4o",
     Destination::Remote, false, 12000, 1400, 7400ms, 7400ms, 200, 3},
    {Front::Chat, "bypass", "upstream_passthrough", "", Reason::Bypass, "gpt-4o", "gpt-4o", Destination::Remote, false,
     4000, 500, 3100ms, 3100ms, 200, 1},
    {Front::Messages, "to service", "upstream", "DEBUG", Reason::NoLocalMatch, "claude-sonnet-4-5", "claude-sonnet-4-5",
     Destination::Remote, true, 18000, 1600, 9800ms, 900ms, 200, 7},
    {Front::Messages, "local model", "local", "SHELL", Reason::KeywordMatch, "claude-haiku-4-5", "local-model",
     Destination::Local, true, 2200, 180, 1600ms, 140ms, 200, 4},
    {Front::Messages, "to service", "upstream", "REVIEW", Reason::NoLocalMatch, "claude-sonnet-4-5", "claude-sonnet-4-5",
     Destination::Remote, true, 0, 0, 1200ms, std::nullopt, 529, 1},
    {Front::Chat, "fast local", "local_llm_passthrough", "SHELL", Reason::KeywordMatch, "my-own-model", "local-model",
     Destination::Local, false, 700, 90, 380ms, 380ms, 200, 1},
};

const std::vector<ModelPrice> kPrices = {
    {"gpt-4o-mini*", 0.15, 0.6}, {"gpt-4o", 2.5, 10}, {"claude-sonnet-*", 3, 15}, {"claude-haiku-*", 1, 5}};

history::Row row_of(const Kind& kind, std::chrono::system_clock::time_point at, double spread) {
  history::Row row;
  row.at = at;
  row.front = kind.front;
  row.road = kind.road;
  row.route = kind.route;
  row.intent = kind.intent;
  if (*kind.intent) row.confidence = kind.reason == Reason::ModelClassifier ? 0.74f : 0.8f;
  row.reason = kind.reason;
  row.client_model = kind.client_model;
  row.served_model = kind.served_model;
  row.status = kind.status;
  row.destination = kind.destination;
  row.stream = kind.stream;
  row.bypass = kind.reason == Reason::Bypass;
  row.input_tokens = static_cast<std::uint64_t>(static_cast<double>(kind.input_tokens) * spread);
  row.output_tokens = static_cast<std::uint64_t>(static_cast<double>(kind.output_tokens) * spread);
  const auto scaled = [spread](std::chrono::milliseconds ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(ms.count()) * 1000 * spread));
  };
  row.duration = scaled(kind.duration);
  if (kind.first_byte) row.first_byte = scaled(*kind.first_byte);
  return row;
}

// A working day of requests, fewer at night, all inside the last 23 hours so that the page's
// default window of 24 hours holds every one of them however long the test takes.
std::vector<history::Row> a_day_of_requests(std::chrono::system_clock::time_point now) {
  std::mt19937 random(30);
  std::vector<int> weights;
  for (const Kind& kind : kKinds) weights.push_back(kind.weight);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::lognormal_distribution<double> spread(0.0, 0.45);
  std::vector<history::Row> rows;
  for (int hours_ago = 22; hours_ago >= 0; --hours_ago) {
    const auto hour = std::chrono::floor<std::chrono::hours>(now - std::chrono::hours(hours_ago));
    const auto hour_of_day = (hour - std::chrono::floor<std::chrono::days>(hour)).count();
    const int requests = hour_of_day >= 9 && hour_of_day < 19 ? 14 + static_cast<int>(random() % 16) : random() % 4;
    for (int i = 0; i < requests; ++i) {
      const auto at = now - std::chrono::hours(hours_ago) - std::chrono::seconds(30 + random() % 3500);
      rows.push_back(row_of(kKinds[pick(random)], at, spread(random)));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const history::Row& a, const history::Row& b) { return a.at < b.at; });
  return rows;
}

// The figure on the screen as a number, and how far it may be from the true one for the digits
// it shows ("1,234", "33.3%", "901.1 ms", "1.25 s", "0.00027").
struct ShownNumber {
  double value = 0;
  double tolerance = 0;
};

std::optional<ShownNumber> read_shown(std::string text) {
  std::erase(text, ',');
  static const std::regex number(R"(^(-?\d+(?:\.(\d+))?)( ?(%|ms|s))?$)");
  std::smatch match;
  if (!std::regex_match(text, match, number)) return std::nullopt;
  double scale = 1;
  if (match[4] == "%") scale = 0.01;
  if (match[4] == "s") scale = 1000;
  const double half_digit = 0.5 * std::pow(10.0, -static_cast<double>(match[2].length()));
  return ShownNumber{std::stod(match[1]) * scale, half_digit * scale + 1e-9};
}

void expect_shows(const json& figures, const std::string& name, const json& value) {
  ASSERT_TRUE(figures.contains(name)) << name << " is not on the page";
  const std::string text = figures[name];
  if (value.is_null()) {
    EXPECT_TRUE(text == "–" || text == "no estimate") << name << " shows " << text << " for no value";
    return;
  }
  const std::optional<ShownNumber> shown = read_shown(text);
  ASSERT_TRUE(shown) << name << " shows " << text;
  EXPECT_NEAR(shown->value, value.get<double>(), shown->tolerance) << name << " shows " << text;
}

// The WCAG contrast ratio of two "rgb(r, g, b)" colours.
double contrast(const std::string& a, const std::string& b) {
  const auto luminance = [](const std::string& colour) {
    static const std::regex rgb(R"(rgba?\((\d+), (\d+), (\d+))");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(colour, match, rgb)) << colour;
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      const double channel = std::stod(match[i + 1]) / 255;
      sum += weights[i] * (channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.start(test::history_config(dir_.db(), 30, kPrices));
    state_ = routes_.state;
    ASSERT_TRUE(state_->history->recording());
  }

  HttpReply get(const std::string& target) { return routes_.get(target); }
  std::string base_url() const { return routes_.base_url(); }

  test::HistoryDir dir_{"dashboard"};
  testing::RoutesOnLoopback routes_;
  std::shared_ptr<AppState> state_;
};

TEST_F(Dashboard, ShowsTheHistoryInARealBrowserWithoutLeavingTheMachine) {
  ASSERT_TRUE(fs::exists(QUORVANT_CHROMIUM_PROGRAM)) << "chromium is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(fs::exists(fs::path(QUORVANT_PLAYWRIGHT_SCRATCH) / "node_modules" / "playwright-core"))
      << "playwright-core is missing; tests/node/install-sdk.sh installs it";

  const HttpReply page = get("/dashboard");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").value_or("").find("connect-src 'self'"), std::string::npos);
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 100);

  testing::ProcessOptions options;
  options.environment["NODE_PATH"] = (fs::path(QUORVANT_PLAYWRIGHT_SCRATCH) / "node_modules").string();
  options.environment["QUORVANT_CHROMIUM"] = QUORVANT_CHROMIUM_PROGRAM;
  const fs::path ready = dir_.path / "ready";
  testing::Process browser(QUORVANT_NODE_PROGRAM,
                           {QUORVANT_DASHBOARD_CHECK, base_url(), QUORVANT_SCREENSHOT_DIR, ready.string()}, options);
  ASSERT_TRUE(browser.wait_for_stdout("empty\n", 60s)) << browser.stdout_text() << browser.stderr_text();

  // The day of requests arrives while the page is open; its own refresh must find it.
  for (history::Row& row : a_day_of_requests(test::now_in_millis())) state_->history->record(std::move(row));
  state_->history->flush();
  const json summary = json::parse(get("/history/summary?since=24h").body);
  const json recent = json::parse(get("/history/recent?limit=50").body)["requests"];
  std::ofstream(ready).put('\n');

  ASSERT_EQ(browser.wait(60s), 0) << browser.stdout_text() << browser.stderr_text();
  const std::string out = browser.stdout_text();
  const json report = json::parse(out.substr(out.find("empty\n") + 6));

  // Before: an empty history reads as such, not as a broken page.
  const json& empty = report["empty"];
  EXPECT_EQ(empty["figures"]["requests"], "0");
  EXPECT_EQ(empty["figures"]["local_share.requests"], "–");
  EXPECT_EQ(empty["figures"]["saved.estimate"], "no estimate");
  EXPECT_EQ(empty["placeholders"], json::parse(R"(["Nothing recorded in this window","Nothing recorded in this window",)"
                                               R"("No requests in this window.","No requests recorded yet."])"))
      << empty["placeholders"];
  EXPECT_TRUE(empty["status"].get<std::string>().starts_with("Updated ")) << empty["status"];

  // Every request of the page went to the proxy's own origin, and it asked for what it shows.
  const std::vector<std::string> asked = report["requests"];
  for (const std::string& url : asked) EXPECT_TRUE(url.starts_with(base_url() + "/")) << url;
  for (const char* path : {"/dashboard", "/history/summary?since=24h", "/history/recent?limit=50"}) {
    EXPECT_TRUE(std::ranges::count(asked, base_url() + path) > 0) << path << " was never asked: " << report["requests"];
  }
  EXPECT_TRUE(report["page_errors"].empty()) << report["page_errors"];
  std::vector<std::string> complaints;
  for (const json& message : report["console"]) {
    if (message["type"] == "error" || message["type"] == "warning") complaints.push_back(message.dump());
  }
  EXPECT_TRUE(complaints.empty()) << fmt::format("{}", fmt::join(complaints, "\n"));

  // The figures equal the summary's, to the digits shown.
  const json& figures = report["figures"];
  ASSERT_GT(summary["requests"].get<int>(), 100);
  for (const char* name : {"requests", "errors"}) expect_shows(figures, name, summary[name]);
  for (const char* destination : {"local", "remote"}) {
    for (const char* key : {"requests", "input_tokens", "output_tokens"}) {
      expect_shows(figures, std::string(destination) + "." + key, summary[destination][key]);
    }
  }
  const auto both = [&](const char* key) {
    return summary["local"][key].get<std::uint64_t>() + summary["remote"][key].get<std::uint64_t>();
  };
  expect_shows(figures, "tokens.input", both("input_tokens"));
  expect_shows(figures, "tokens.output", both("output_tokens"));
  expect_shows(figures, "tokens", both("input_tokens") + both("output_tokens"));
  expect_shows(figures, "local_share.requests", summary["local_share"]["requests"]);
  expect_shows(figures, "local_share.tokens", summary["local_share"]["tokens"]);
  ASSERT_FALSE(summary["saved"]["estimate"].is_null());
  expect_shows(figures, "saved.estimate", summary["saved"]["estimate"]);

  ASSERT_EQ(summary["roads"].size(), 6u) << summary["roads"];
  for (const json& road : summary["roads"]) {
    const std::string prefix = "roads/" + road["front"].get<std::string>() + "/" + road["road"].get<std::string>() + "/";
    expect_shows(figures, prefix + "requests", road["requests"]);
    for (const char* figure : {"duration_ms", "first_byte_ms"}) {
      for (const char* p : {"p50", "p99"}) {
        expect_shows(figures, prefix + figure + "." + p, road[figure][p]);
      }
    }
  }

  // Each bar is its bucket of the series (an hour that began while the test ran is empty).
  const std::pair<std::uint64_t, std::uint64_t> kNothing{0, 0};
  for (const auto& [chart, value] : std::vector<std::pair<std::string, std::function<std::uint64_t(const json&)>>>{
           {"requests-chart", [](const json& t) { return t["requests"].get<std::uint64_t>(); }},
           {"tokens-chart",
            [](const json& t) { return t["input_tokens"].get<std::uint64_t>() + t["output_tokens"].get<std::uint64_t>(); }}}) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected, drawn;
    for (const json& bucket : summary["series"]) {
      expected[bucket["start"]] = {value(bucket["local"]), value(bucket["remote"])};
    }
    for (const json& bar : report["bars"][chart]) drawn[bar["start"]] = {bar["local"], bar["remote"]};
    for (const auto& [start, values] : drawn) {
      EXPECT_EQ(values, expected.contains(start) ? expected[start] : kNothing) << chart << " " << start;
    }
    for (const auto& [start, values] : expected) {
      if (!drawn.contains(start)) {
        EXPECT_EQ(values, kNothing) << chart << " " << start << " is not drawn";
      }
    }
  }

  // The last 50 rows, newest first, with their route, intent and reason.
  ASSERT_EQ(report["recent"].size(), 50u);
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const json& row = report["recent"][i];
    EXPECT_EQ(row["id"], recent[i]["id"]) << i;
    EXPECT_EQ(row["route"], recent[i]["route"]) << i;
    EXPECT_EQ(row["intent"], recent[i]["intent"].is_null() ? "–" : recent[i]["intent"]) << i;
    EXPECT_EQ(row["reason"], recent[i]["reason"]) << i;
  }

  EXPECT_TRUE(report["status"].get<std::string>().starts_with("Updated ")) << report["status"];

  // Readable in both schemes: text at least 7:1 against its card, quieter text and chart labels at
  // least 4.5:1 (WCAG's AAA and AA), and the dark scheme really dark.
  for (const char* scheme : {"light", "dark"}) {
    const json& colours = report["colours"][scheme];
    EXPECT_GE(contrast(colours["text"], colours["card"]), 7.0) << scheme << colours;
    EXPECT_GE(contrast(colours["muted"], colours["card"]), 4.5) << scheme << colours;
    EXPECT_GE(contrast(colours["label"], colours["card"]), 4.5) << scheme << colours;
  }
  EXPECT_GT(contrast(report["colours"]["light"]["page"], report["colours"]["dark"]["page"]), 10.0) << report["colours"];

  for (const char* shot : {"dashboard.png", "dashboard-dark.png"}) {
    EXPECT_GT(fs::file_size(fs::path(QUORVANT_SCREENSHOT_DIR) / shot), 10000u) << shot;
  }
}

}  // namespace
}  // namespace quorvant
