#pragma once

// The durations of many requests, kept as counts per bucket, from which the summary reads its
// percentiles. Each hour's counts of one road are stored as one small blob, so that a summary of
// thirty days reads a few thousand blobs instead of millions of rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::history {

// Microseconds in buckets a sixteenth of a power of two wide (exact below 32 µs): a percentile
// read back is within about 3% of the true one whatever the range, from a microsecond to days, and
// an hour of one road is rarely more than a hundred buckets.
class LatencyHistogram {
 public:
  void add(std::uint64_t micros, std::uint64_t count = 1);
  void merge(const LatencyHistogram& other);
  std::uint64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }

  // The nearest-rank value at quantile `q` (0 < q <= 1), as the middle of its bucket; none when
  // nothing was counted.
  std::optional<double> quantile_micros(double q) const;

  // Pairs of varints: the bucket's distance from the previous bucket, and its count.
  std::string encode() const;
  // Adds the counts of an encoding; false, and nothing added, when the bytes are not one.
  bool merge_encoded(std::string_view bytes);

  friend bool operator==(const LatencyHistogram& a, const LatencyHistogram& b);

 private:
  // Every bucket's count, indexed by bucket (a few kilobytes once anything is counted): a summary
  // merges thousands of hours, which then is adding arrays.
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
};

}  // namespace quorvant::history
