#pragma once

// The figures behind GET /metrics (`observability.metrics`), in the Prometheus text format 0.0.4.
// The traffic counters are those of /stats, read at scrape time under the same lock; what only
// the metrics show (answers by route and status class, call durations, stream time to first byte,
// open streams) is counted on the hot path with relaxed atomics, so that counting takes no lock.

#include "server/plan.hpp"
#include "server/state.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// A duration histogram with fixed buckets. Observations are counted per bucket (not cumulative),
// so one observation is two relaxed increments and one relaxed add.
class DurationHistogram {
 public:
  // Upper bounds in seconds: from 5 ms (a local call on a warm connection) to 2 min (the default
  // whole-request time-out of the shared client).
  static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1.0,  2.5,   5.0,  10.0, 120.0};

  void observe(std::chrono::nanoseconds elapsed);
  // The bucket, sum and count lines of one labelled series (`labels` is `name="value"`).
  void write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // the last is +Inf only
  std::atomic<std::uint64_t> sum_nanos_{0};
};

// Where a timed call went.
enum class CallDestination : std::uint8_t { Local, Remote, Classifier };

class Metrics {
 public:
  // Distinct models shown with their own label; the others are added up under model="other".
  // Which models keep their label is settled at the scrapes that first see them, first come
  // first served, so a series never moves from one label to another.
  static constexpr std::size_t kModelLabels = 32;

  // One answer of /v1/chat/completions, by the route it took and its status class.
  void count_answer(RouteTaken route, unsigned status);
  void observe_call(CallDestination destination, std::chrono::nanoseconds elapsed);
  void observe_first_byte(bool local, std::chrono::nanoseconds elapsed);
  void stream_opened() { open_streams_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { open_streams_.fetch_sub(1, std::memory_order_relaxed); }

  // The whole exposition: the /stats counters from `stats` (a snapshot taken under its lock) and
  // `requests_processed`, then this object's own figures.
  std::string text(const Stats& stats, std::uint64_t requests_processed) const;

 private:
  // Classes 1xx to 5xx, and one for any other status.
  static constexpr std::size_t kStatusClasses = 6;

  // The models among `per_model` that keep their own label, admitting new ones while room is left.
  std::vector<std::string> labelled_models(const Stats& stats) const;

  std::array<std::array<std::atomic<std::uint64_t>, kStatusClasses>, kRouteTakenCount> answers_{};
  std::array<DurationHistogram, 3> calls_{};
  std::array<DurationHistogram, 2> first_bytes_{};
  std::atomic<std::int64_t> open_streams_{0};
  // Scrapes only, never the hot path.
  mutable std::mutex admitted_mutex_;
  mutable std::vector<std::string> admitted_;
};

// The /metrics answer of a state: its counters snapshot and its metrics; an empty text when the
// state counts no metrics.
std::string metrics_text(const AppState& state);

// "content-type" of the exposition format 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

}  // namespace quorvant
