/*
 * Counts durations in buckets that widen with the value, so a fixed array covers the full 64-bit
 * range of microseconds and quantiles come out approximate. Adding maps a value to its bucket, and
 * a quantile maps a bucket back to its middle, so the two mappings must stay inverse. The encoded
 * form stores bucket numbers, so changing the layout would change the meaning of bytes already
 * stored.
 */
#include "history/latency.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvant::history {

namespace {

// Each power of two is split into 16 buckets, so a bucket is at most a sixteenth as wide as its
// lowest value.
constexpr unsigned kSubBucketBits = 4;
constexpr std::uint64_t kSubBuckets = 1u << kSubBucketBits;
// Below this every microsecond has its own bucket.
constexpr std::uint64_t kExactBelow = kSubBuckets * 2;
// The bucket of the largest 64-bit value, and so the number of buckets less one.
constexpr std::uint16_t kLastBucket = kExactBelow + (63 - (kSubBucketBits + 1)) * kSubBuckets + kSubBuckets - 1;

// For 100 the top bit is 6 and the next four bits are 9, giving 32 + 16 + 9 = 57, which is shared
// by 100 to 103.
std::uint16_t bucket_of(std::uint64_t micros) {
  if (micros < kExactBelow) return static_cast<std::uint16_t>(micros);
  const unsigned top = static_cast<unsigned>(std::bit_width(micros)) - 1;  // at least kSubBucketBits + 1
  const std::uint64_t sub = (micros >> (top - kSubBucketBits)) & (kSubBuckets - 1);
  return static_cast<std::uint16_t>(kExactBelow + (top - kSubBucketBits - 1) * kSubBuckets + sub);
}

// Bucket 57 gives top 6, sub 9 and width 4: lower is 25 * 4 = 100 and the middle 101.5.
double middle_of(std::uint16_t bucket) {
  if (bucket < kExactBelow) return bucket;
  const unsigned top = (bucket - kExactBelow) / kSubBuckets + kSubBucketBits + 1;
  const std::uint64_t sub = (bucket - kExactBelow) % kSubBuckets;
  const double width = std::ldexp(1.0, static_cast<int>(top - kSubBucketBits));
  const double lower = static_cast<double>(kSubBuckets + sub) * width;
  return lower + (width - 1) / 2;
}

// Seven bits a byte, lowest first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Consumes what it reads from `in`. None if the bytes end inside a number or ten bytes pass
// without a last one.
std::optional<std::uint64_t> take_varint(std::string_view& in) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

void LatencyHistogram::add(std::uint64_t micros, std::uint64_t count) {
  if (count == 0) return;
  // The array is allocated at the first real count, so an empty histogram stays small.
  if (counts_.empty()) counts_.resize(kLastBucket + 1);
  counts_[bucket_of(micros)] += count;
  total_ += count;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  if (other.total_ == 0) return;
  if (counts_.empty()) counts_.resize(kLastBucket + 1);
  for (std::size_t bucket = 0; bucket < other.counts_.size(); ++bucket) counts_[bucket] += other.counts_[bucket];
  total_ += other.total_;
}

bool operator==(const LatencyHistogram& a, const LatencyHistogram& b) {
  if (a.total_ != b.total_) return false;
  if (a.total_ == 0) return true;
  return a.counts_ == b.counts_;
}

std::optional<double> LatencyHistogram::quantile_micros(double q) const {
  if (total_ == 0) return std::nullopt;
  const double wanted = std::ceil(q * static_cast<double>(total_));
  // Ranks start at 1, so q = 0 gives the lowest occupied bucket.
  const std::uint64_t rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  std::uint64_t seen = 0;
  std::uint16_t last = 0;
  for (std::uint16_t bucket = 0; bucket < counts_.size(); ++bucket) {
    if (counts_[bucket] == 0) continue;
    seen += counts_[bucket];
    last = bucket;
    if (seen >= rank) return middle_of(bucket);
  }
  // Reached when the rank exceeds the total, as with q above 1.
  return middle_of(last);
}

// Writes pairs of gap and count for occupied buckets: counts 2 in bucket 3 and 1 in bucket 57
// become 3, 2, 54, 1.
std::string LatencyHistogram::encode() const {
  std::string out;
  std::uint16_t previous = 0;
  for (std::uint16_t bucket = 0; bucket < counts_.size(); ++bucket) {
    if (counts_[bucket] == 0) continue;
    put_varint(out, bucket - previous);
    put_varint(out, counts_[bucket]);
    previous = bucket;
  }
  return out;
}

bool LatencyHistogram::merge_encoded(std::string_view bytes) {
  // Read twice: damaged bytes must add nothing, and a summary reads thousands of these.
  for (const bool adding : {false, true}) {
    std::string_view rest = bytes;
    std::uint64_t bucket = 0;
    while (!rest.empty()) {
      const auto step = take_varint(rest);
      const auto count = step ? take_varint(rest) : std::nullopt;
      // `bucket` never passes kLastBucket, so the subtraction cannot wrap, and comparing the step
      // first keeps the index inside the array.
      if (!count || *step > kLastBucket - bucket) return false;
      bucket += *step;
      if (!adding || *count == 0) continue;
      if (counts_.empty()) counts_.resize(kLastBucket + 1);
      counts_[bucket] += *count;
      total_ += *count;
    }
  }
  return true;
}

}  // namespace quorvant::history
