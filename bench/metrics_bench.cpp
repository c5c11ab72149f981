// What `observability.metrics` adds to a request on the hot path: the relaxed atomic updates of
// one streamed request (its answer by route and status class, its upstream call's duration, the
// open-streams gauge and the time to first byte), beside the counter update every request already
// makes under the statistics lock (the yardstick), from one and from several threads at once.
// And the cost of a scrape, which runs off the hot path.

#include <benchmark/benchmark.h>

#include "server.hpp"
#include "server/metrics.hpp"

#include <chrono>
#include <memory>

namespace {

using namespace quorvant;
using namespace std::chrono_literals;

// Shared by the threads of a run, as the proxy's worker threads share them.
Metrics& shared_metrics() {
  static Metrics metrics;
  return metrics;
}
Locked<Stats>& shared_stats() {
  static Locked<Stats> stats;
  return stats;
}

void BM_StreamedRequestMetrics(benchmark::State& state) {
  Metrics& metrics = shared_metrics();
  auto elapsed = std::chrono::nanoseconds(state.thread_index() * 1000 + 3'000'000);
  for (auto _ : state) {
    metrics.observe_call(CallDestination::Remote, elapsed);
    metrics.stream_opened();
    metrics.observe_first_byte(false, elapsed + 1ms);
    metrics.stream_closed();
    metrics.count_answer(RouteTaken::StreamRemote, 200);
    elapsed += 1ns;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamedRequestMetrics)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The yardstick: the one tally of a streamed request under the statistics lock.
void BM_StreamedRequestTally(benchmark::State& state) {
  Locked<Stats>& stats = shared_stats();
  for (auto _ : state) account(stats, {TallyKind::RemoteStream, "gpt-4o"});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamedRequestTally)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A scrape with 40 models known (32 labelled, the rest as "other").
void BM_Scrape(benchmark::State& state) {
  Metrics metrics;
  Stats stats;
  for (int i = 0; i < 40; ++i) stats.record_remote("model-" + std::to_string(i), 100, 20);
  for (auto _ : state) benchmark::DoNotOptimize(metrics.text(stats, 40));
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
