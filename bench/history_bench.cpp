// The request history's costs: what `record` adds to a request on the I/O thread, from one and
// from 64 threads at once (beside the statistics tally every request already makes, the
// yardstick), and how long the summary and the recent rows take to read from a file of 30 days at
// 100,000 requests a day (the aim: a summary within 100 ms).
//
// The file is seeded through the history's own writer before the benchmarks run, at
// HISTORY_BENCH_FILE (default history-bench.db beside the program), and kept: a later run reuses
// it while it still holds the full 30 days. bench/load/history.sh times `quorvant history`
// and `/history/summary` over HTTP on the same file.

#include <benchmark/benchmark.h>

#include "history.hpp"
#include "server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace quorvant;
using namespace std::chrono_literals;

constexpr int kDays = 30;
constexpr std::uint64_t kRequestsPerDay = 100'000;
constexpr std::uint64_t kSeeded = kDays * kRequestsPerDay;

const std::vector<ModelPrice> kPrices = {
    {"gpt-4o-mini*", 0.15, 0.6}, {"gpt-4o*", 2.5, 10.0}, {"claude-sonnet-*", 3.0, 15.0}};

std::string& seed_path() {
  static std::string path;
  return path;
}

Config history_config(const std::string& path) {
  Config config;
  config.history.enabled = true;
  config.history.path = path;
  config.history.prices = kPrices;
  return config;
}

// A request as the roads would record it: the mix of an assistant's day.
history::Row made_row(std::mt19937_64& random, std::chrono::system_clock::time_point at) {
  static const std::array<std::pair<const char*, const char*>, 6> roads = {{{"streaming", "stream_remote"},
                                                                            {"streaming", "stream_local"},
                                                                            {"fast local", "local_llm_passthrough"},
                                                                            {"pipeline", "remote_only"},
                                                                            {"upstream passthrough", "upstream_passthrough"},
                                                                            {"to service", "upstream"}}};
  static const std::array<const char*, 5> models = {"gpt-4o-mini", "gpt-4o-2024-08-06", "claude-sonnet-4-20250514",
                                                    "claude-3-5-haiku", "o3-mini"};
  history::Row row;
  row.at = at;
  const auto& [road, route] = roads[random() % roads.size()];
  row.road = road;
  row.route = route;
  row.front = std::string_view(road) == "to service" ? history::Front::Messages : history::Front::Chat;
  const bool local = std::string_view(route).find("local") != std::string_view::npos;
  row.destination = local ? history::Destination::Local : history::Destination::Remote;
  row.intent = local ? "SHELL" : "SIMPLE_CODE";
  row.confidence = local ? 0.8f : 0.3f;
  row.reason = local ? history::Reason::KeywordMatch : history::Reason::NoLocalMatch;
  row.client_model = models[random() % models.size()];
  row.served_model = local ? "qwen2-vl-7b-instruct-q4_k_m" : row.client_model;
  row.status = random() % 50 == 0 ? 502 : 200;
  row.stream = std::string_view(road) == "streaming";
  row.input_tokens = 500 + random() % 20000;
  row.output_tokens = 20 + random() % 2000;
  row.duration = std::chrono::microseconds(5'000 + random() % 20'000'000);
  row.first_byte = std::chrono::microseconds(1'000 + random() % 2'000'000);
  return row;
}

// Whether the file already holds the 30 days, ending no more than an hour ago.
bool seeded(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  auto file = history::HistoryFile::open_read_only(path);
  if (!file) return false;
  auto summary = file.value()->summary(*history::parse_window("30d"), {});
  auto newest = file.value()->recent(1);
  return summary && newest && summary.value().requests >= kSeeded * 99 / 100 && !newest.value().empty() &&
         newest.value()[0].row.at > std::chrono::system_clock::now() - 1h;
}

void seed(const std::string& path) {
  if (seeded(path)) {
    std::fprintf(stderr, "history: reusing %s\n", path.c_str());
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::fprintf(stderr, "history: seeding %s with %d days of %llu requests...\n", path.c_str(), kDays,
               static_cast<unsigned long long>(kRequestsPerDay));
  const auto started = std::chrono::steady_clock::now();
  history::WriterOptions options;
  options.queue_capacity = 1 << 20;  // the seed records faster than any proxy; nothing may drop
  const auto history = history::History::open(history_config(path), options);
  std::mt19937_64 random(29);
  // Evenly over the 30 days up to now, the oldest an hour inside the retention's reach.
  const auto now = std::chrono::system_clock::now();
  const auto first = now - std::chrono::days(kDays) + 1h;
  const auto step = (now - first) / kSeeded;
  for (std::uint64_t i = 0; i < kSeeded; ++i) {
    history->record(made_row(random, first + step * i));
    if (i % 100'000 == 99'999) history->flush();
  }
  history->flush();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "history: seeded in %.1f s (%.0f rows/s through the writer), dropped %llu\n", seconds,
               static_cast<double>(kSeeded) / seconds, static_cast<unsigned long long>(history->dropped_rows()));
}

// One shared history on a scratch file, recorded into by every thread of a run, as the proxy's
// I/O threads share theirs.
history::History& scratch_history() {
  static const std::string path = (std::filesystem::temp_directory_path() / "quorvant-history-bench-record.db").string();
  static const std::shared_ptr<history::History> history = [] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return history::History::open(history_config(path));
  }();
  return *history;
}

void BM_Record(benchmark::State& state) {
  history::History& history = scratch_history();
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()));
  const history::Row row = made_row(random, std::chrono::system_clock::now());
  const std::uint64_t dropped_before = history.dropped_rows();
  for (auto _ : state) history.record(row);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(history.dropped_rows() - dropped_before));
  }
}
BENCHMARK(BM_Record)->Threads(1)->Threads(64)->UseRealTime();

// Runs `call` once every 2 ms in each thread, as requests would, and reports the call's own time:
// p50 and p99 of each thread, averaged over the threads. With 64 threads on a small machine the
// p99 is mostly a thread put aside by the scheduler mid-call; the tally beside it shows how much.
template <class Call>
void paced(benchmark::State& state, Call call) {
  std::vector<std::int64_t> took;
  took.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    call();
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    std::this_thread::sleep_for(2ms);
  }
  std::sort(took.begin(), took.end());
  const auto at = [&took](double q) { return static_cast<double>(took[static_cast<std::size_t>(q * (took.size() - 1))]); };
  state.counters["call_p50_ns"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["call_p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

// `record` at a request's pace: 64 threads ask for 32,000 rows a second, more than 64 connections
// of real chat requests through the proxy do; the writer keeps up and nothing drops.
void BM_RecordAtRequestPace(benchmark::State& state) {
  history::History& history = scratch_history();
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()));
  const history::Row row = made_row(random, std::chrono::system_clock::now());
  history.flush();  // what an earlier run left in the queue
  const std::uint64_t dropped_before = history.dropped_rows();
  paced(state, [&] { history.record(row); });
  if (state.thread_index() == 0) {
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(history.dropped_rows() - dropped_before));
  }
}
BENCHMARK(BM_RecordAtRequestPace)->Threads(1)->Threads(64)->Iterations(1000)->UseRealTime();

// The yardstick at the same pace: the statistics tally every request already makes.
void BM_StatsTallyAtRequestPace(benchmark::State& state) {
  static Locked<Stats> stats;
  paced(state, [&] { account(stats, {TallyKind::Remote, "gpt-4o", {1000, 200}}); });
}
BENCHMARK(BM_StatsTallyAtRequestPace)->Threads(1)->Threads(64)->Iterations(1000)->UseRealTime();

// The yardstick: the statistics tally every request already makes under its lock.
void BM_StatsTally(benchmark::State& state) {
  static Locked<Stats> stats;
  for (auto _ : state) account(stats, {TallyKind::Remote, "gpt-4o", {1000, 200}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsTally)->Threads(1)->Threads(64)->UseRealTime();

history::HistoryFile& seeded_file() {
  static const std::shared_ptr<history::HistoryFile> file = history::HistoryFile::open_read_only(seed_path()).value();
  return *file;
}

// The summary over the seeded file; the argument is the window in hours.
void BM_Summary(benchmark::State& state) {
  history::HistoryFile& file = seeded_file();
  const auto window = history::parse_window(std::to_string(state.range(0)) + "h");
  std::uint64_t requests = 0;
  for (auto _ : state) {
    auto summary = file.summary(*window, kPrices);
    if (!summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      return;
    }
    requests = summary.value().requests;
    benchmark::DoNotOptimize(history::summary_json(summary.value()));
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests));
}
BENCHMARK(BM_Summary)->Arg(1)->Arg(24)->Arg(7 * 24)->Arg(30 * 24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recent(benchmark::State& state) {
  history::HistoryFile& file = seeded_file();
  for (auto _ : state) {
    auto rows = file.recent(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(history::recent_json(rows.value()));
  }
}
BENCHMARK(BM_Recent)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* given = std::getenv("HISTORY_BENCH_FILE");
  seed_path() = given && given[0] ? std::string(given)
                                  : (std::filesystem::path(argv[0]).parent_path() / "history-bench.db").string();
  seed(seed_path());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
