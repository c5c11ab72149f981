#include "platform/background_sink.hpp"
#include "platform/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorvant::logging {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* filter;
  const char* target;
  level_enum level;
};

TEST(LogFilter, MostSpecificDirectiveWins) {
  const std::vector<FilterCase> cases = {
      {"debug", "quorvant::server", spdlog::level::debug},
      {"WARN", "quorvant", spdlog::level::warn},
      {"quorvant=debug", "quorvant::server", spdlog::level::debug},
      {"quorvant=debug,quorvant::server=error", "quorvant::server", spdlog::level::err},
      {"quorvant=debug,quorvant::server=error", "quorvant::pipeline", spdlog::level::debug},
      {"quorvant::server=trace", "quorvant::llm", spdlog::level::off},
      {"warn,quorvant::llm=trace", "quorvant::llm", spdlog::level::trace},
      {"warn,quorvant::llm=trace", "quorvant", spdlog::level::warn},
      {"quorvant::intent", "quorvant::intent", spdlog::level::trace},
      {" info , quorvant::config=off ", "quorvant::config", spdlog::level::off},
  };
  for (const auto& c : cases) {
    const auto directives = parse_filter(c.filter);
    ASSERT_TRUE(directives.has_value()) << c.filter;
    EXPECT_EQ(level_for(*directives, c.target), c.level) << c.filter << " for " << c.target;
  }
}

TEST(LogFilter, TextsThatDoNotParse) {
  for (const char* filter : {"", "verbose=", "quorvant=loud", "a b", "=info", "[span]"}) {
    EXPECT_FALSE(parse_filter(filter).has_value()) << filter;
  }
}

// What a gated output was given, and its gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool writing = false;  // a batch waits at the gate or is being kept
  std::vector<std::string> lines;
};

// An output that takes nothing until its gate opens, as a pipe that nobody reads; then it keeps
// every line it was given, in order.
class GatedOutput final : public LineOutput {
 public:
  explicit GatedOutput(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  void write(std::string_view text, std::span<const LineMark> marks) override {
    std::unique_lock lock(gate_->mutex);
    gate_->writing = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [this] { return gate_->open; });
    std::size_t begin = 0;
    for (const LineMark& mark : marks) {
      gate_->lines.emplace_back(text.substr(begin, mark.end - begin));
      begin = mark.end;
    }
    gate_->writing = false;
    gate_->changed.notify_all();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// An output whose first write fails, as a file on a full disk does; later ones are kept.
class FailingOnceOutput final : public LineOutput {
 public:
  explicit FailingOnceOutput(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  void write(std::string_view text, std::span<const LineMark>) override {
    std::lock_guard lock(gate_->mutex);
    gate_->changed.notify_all();
    if (!std::exchange(gate_->writing, true)) throw std::runtime_error("No space left on device");
    gate_->lines.emplace_back(text);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A logger whose only output is a gated one behind a queue of 1,000 bytes, lines reading
// "LEVEL TARGET: MESSAGE".
struct GatedLog {
  explicit GatedLog(bool open) {
    gate->open = open;
    logger.set_level(spdlog::level::trace);
  }

  void open_gate() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  template <class Condition>
  void wait_until(Condition condition) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return condition(*gate); });
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<BackgroundSink> sink = std::make_shared<BackgroundSink>(
      std::make_unique<GatedOutput>(gate),
      std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::utc, "\n"), 1000);
  spdlog::logger logger{"quorvant::server", sink};
};

// Logging never waits for a stalled output: what finds the queue full is dropped and counted, the
// rest keeps its order, and one line tells the count right after the lines before the gap.
TEST(BackgroundSink, AStalledOutputDropsLinesInOnePlaceAndSaysHowMany) {
  GatedLog log(false);
  log.logger.info("line 0");
  // The writer holds line 0 (and what came with it) at the closed gate.
  log.wait_until([](const Gate& gate) { return gate.writing; });
  constexpr int kLines = 500;
  for (int i = 1; i < kLines; ++i) log.logger.info("line {}", i);
  // Once the output takes lines again, the lines before the gap and the count come out.
  log.open_gate();
  log.wait_until([](const Gate& gate) { return !gate.lines.empty() && gate.lines.back().starts_with("warning"); });
  log.logger.info("after the stall");
  log.sink->drain();

  const std::vector<std::string>& lines = log.gate->lines;
  // Lines 0 to k-1 in order, the count of the k to 499 dropped, then the line after the stall.
  std::size_t kept = 0;
  while (kept < lines.size() && lines[kept] == fmt::format("info quorvant::server: line {}\n", kept)) ++kept;
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, static_cast<std::size_t>(kLines)) << "nothing was dropped";
  ASSERT_EQ(lines.size(), kept + 2);
  EXPECT_EQ(lines[kept],
            fmt::format("warning quorvant: Dropped {} log lines while the output did not keep up\n", kLines - kept));
  EXPECT_EQ(lines[kept + 1], "info quorvant::server: after the stall\n");
}

// A line longer than the whole queue still goes out when it finds the queue empty, and draining
// writes what is still queued.
TEST(BackgroundSink, ALongLineGoesOutAloneAndDrainingWritesTheQueue) {
  GatedLog log(true);
  const std::string longer_than_the_queue(2000, 'x');
  log.logger.info(longer_than_the_queue);
  std::vector<std::string> expected = {"info quorvant::server: " + longer_than_the_queue + "\n"};
  // Until the writer takes it, the long line fills the queue: the output keeps up only after.
  log.wait_until([](const Gate& gate) { return !gate.lines.empty(); });
  // Short lines that fit the queue together whenever the writer takes them.
  for (int i = 0; i < 20; ++i) {
    log.logger.info("line {}", i);
    expected.push_back(fmt::format("info quorvant::server: line {}\n", i));
  }
  log.sink->drain();
  EXPECT_EQ(log.gate->lines, expected);
}

// An output that fails loses what it was given, and takes the next lines as if nothing happened.
TEST(BackgroundSink, AFailingOutputLosesItsBatchAndTheWriterCarriesOn) {
  auto gate = std::make_shared<Gate>();
  auto sink = std::make_shared<BackgroundSink>(
      std::make_unique<FailingOnceOutput>(gate), std::make_unique<spdlog::pattern_formatter>("%v"), 1000);
  spdlog::logger logger("quorvant", sink);
  logger.info("lost");
  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->writing; });
  }
  logger.info("kept");
  sink->drain();
  EXPECT_EQ(gate->lines, std::vector<std::string>{"kept\n"});
}

// An output that takes nothing does not hold up the end: draining gives up on it.
TEST(BackgroundSink, DrainingGivesUpOnAnOutputThatTakesNothing) {
  GatedLog log(false);
  log.logger.info("stuck");
  log.sink->drain(std::chrono::milliseconds(50));
  log.logger.info("after the end");  // dropped, and no trouble
  // The writer left behind still ends once its output takes the line.
  log.open_gate();
}

}  // namespace
}  // namespace quorvant::logging
