/*
 * Accumulates traffic, errors, tokens and latency into one `Summary` through a builder that is fed
 * in pieces and consumed once. The `add_` methods may come in any order: they share the per-road
 * totals, the local tokens by client model and a sparse map of time buckets. `finish` then turns
 * these into road percentiles, a savings estimate and a series without gaps. Nothing here detects
 * duplicates, so a request must arrive either within an hourly figure or as a single row, not
 * both.
 */
#include "history/summary.hpp"

#include "history/store.hpp"

#include <fnmatch.h>

#include <utility>

namespace quorvant::history {

namespace {

constexpr std::chrono::hours kLongestHourlySeries{48};
// The unpriced models listed at most: a client may send a new model name with every request.
constexpr std::size_t kUnpricedModelsListed = 20;

void add_tokens(Tokens& to, const Tokens& tokens) {
  to.input += tokens.input;
  to.output += tokens.output;
}

double in_ms(double micros) { return micros / 1000.0; }

Percentiles percentiles_of(const LatencyHistogram& histogram) {
  Percentiles result;
  // A quantile the histogram can't give leaves its field at the default instead of reporting a
  // latency of zero.
  if (auto p50 = histogram.quantile_micros(0.5)) result.p50 = in_ms(*p50);
  if (auto p99 = histogram.quantile_micros(0.99)) result.p99 = in_ms(*p99);
  return result;
}

const ModelPrice* price_of(const std::vector<ModelPrice>& prices, const std::string& model) {
  for (const ModelPrice& price : prices) {
    // The first matching pattern wins, so the list's order matters: `*` placed before a specific
    // name hides it. With no flags set, `*` also matches slashes in a model name.
    if (::fnmatch(price.model.c_str(), model.c_str(), 0) == 0) return &price;
  }
  return nullptr;
}

}  // namespace

std::chrono::seconds series_bucket(const Window& window) {
  return window.length <= kLongestHourlySeries ? std::chrono::hours(1) : std::chrono::hours(24);
}

SummaryBuilder::SummaryBuilder(Window window, std::chrono::system_clock::time_point from,
                               std::chrono::system_clock::time_point to) {
  // Read before `window` is moved from below; `add_traffic` and `fill_series` both round by this
  // bucket, so it must not change later.
  summary_.bucket = series_bucket(window);
  summary_.window = std::move(window);
  summary_.from = from;
  summary_.to = to;
}

SummaryBuilder::RoadTotals& SummaryBuilder::road(Front front, std::string_view name) {
  auto& of_front = roads_[front];
  auto found = of_front.find(name);
  // The string is built only for a name not seen before; map nodes stay put, so the returned
  // reference survives later insertions.
  if (found == of_front.end()) found = of_front.emplace(std::string(name), RoadTotals{}).first;
  return found->second;
}

void SummaryBuilder::add_traffic(std::int64_t hour, Destination destination, std::string_view client_model,
                                 std::uint64_t requests, Tokens tokens) {
  const bool local = destination == Destination::Local;
  Traffic& total = local ? summary_.local : summary_.remote;
  total.requests += requests;
  add_tokens(total.tokens, tokens);
  summary_.requests += requests;

  // With daily buckets, hour 90000 (01:00 on the second day) lands in the bucket starting at
  // 86400, so days begin at midnight UTC.
  const std::int64_t start = floor_to(hour, summary_.bucket.count());
  SeriesBucket& bucket = series_[start];
  Traffic& in_bucket = local ? bucket.local : bucket.remote;
  in_bucket.requests += requests;
  add_tokens(in_bucket.tokens, tokens);

  if (!local) return;
  auto found = local_by_model_.find(client_model);
  if (found == local_by_model_.end()) found = local_by_model_.emplace(std::string(client_model), Tokens{}).first;
  add_tokens(found->second, tokens);
}

void SummaryBuilder::add_hour(std::int64_t hour, Front front, std::string_view road_name, Destination destination,
                              std::string_view client_model, std::uint64_t requests, std::uint64_t errors,
                              Tokens tokens) {
  road(front, road_name).requests += requests;
  summary_.errors += errors;
  add_traffic(hour, destination, client_model, requests, tokens);
}

void SummaryBuilder::add_latency(Front front, std::string_view road_name, std::string_view duration,
                                 std::string_view first_byte) {
  RoadTotals& totals = road(front, road_name);
  // Histograms are merged and quantiles taken only at the end, because percentiles of separate
  // hours can't be combined afterwards.
  totals.duration.merge_encoded(duration);
  totals.first_byte.merge_encoded(first_byte);
}

void SummaryBuilder::add_request(std::int64_t at_ms, Front front, std::string_view road_name,
                                 Destination destination, std::string_view client_model, std::uint16_t status,
                                 Tokens tokens, std::uint64_t duration_us, std::optional<std::uint64_t> first_byte_us) {
  RoadTotals& totals = road(front, road_name);
  totals.requests += 1;
  totals.duration.add(duration_us);
  // A request without a first byte is left out, as counting it as zero would pull the percentiles
  // down.
  if (first_byte_us) totals.first_byte.add(*first_byte_us);
  summary_.errors += status >= 400 ? 1 : 0;
  add_traffic(hour_of(at_ms), destination, client_model, 1, tokens);
}

void SummaryBuilder::price(const std::vector<ModelPrice>& prices) {
  Savings& saved = summary_.saved;
  double estimate = 0;
  bool any_priced = false;
  for (const auto& [model, tokens] : local_by_model_) {
    const ModelPrice* price = price_of(prices, model);
    if (!price) {
      add_tokens(saved.unpriced, tokens);
      // Models without tokens are not listed. The map is sorted, so the cap keeps the first names
      // alphabetically, while the tokens of the others still count as unpriced.
      const bool counted = tokens.input > 0 || tokens.output > 0;
      if (counted && saved.unpriced_models.size() < kUnpricedModelsListed) saved.unpriced_models.push_back(model);
      continue;
    }
    any_priced = true;
    add_tokens(saved.priced, tokens);
    // Prices are per million tokens: 2,000,000 input tokens at 0.5 add 1.0. A missing price counts
    // as zero.
    estimate += static_cast<double>(tokens.input) / 1e6 * price->input.value_or(0) +
                static_cast<double>(tokens.output) / 1e6 * price->output.value_or(0);
  }
  // Stays unset when no local model matched a price, which keeps "unknown" apart from an estimate
  // of zero.
  if (any_priced) saved.estimate = estimate;
}

void SummaryBuilder::fill_series() {
  const std::int64_t step = summary_.bucket.count();
  const std::int64_t first = floor_to(unix_millis(summary_.from) / 1000, step);
  const std::int64_t last = floor_to(unix_millis(summary_.to) / 1000, step);
  // Indexing creates empty buckets for quiet periods and leaves filled ones alone. Both ends
  // count: with an hourly step, 5400 to 12600 seconds gives buckets 3600, 7200 and 10800.
  for (std::int64_t start = first; start <= last; start += step) series_[start];
  for (auto& [start, bucket] : series_) {
    // Traffic outside the window's buckets is absent from the series but remains in the totals.
    if (start < first || start > last) continue;
    bucket.start = std::chrono::sys_seconds(std::chrono::seconds(start));
    summary_.series.push_back(bucket);
  }
}

Summary SummaryBuilder::finish(const std::vector<ModelPrice>& prices, std::uint64_t dropped_rows) && {
  for (auto& [front, of_front] : roads_) {
    for (auto& [name, totals] : of_front) {
      summary_.roads.push_back(
          {front, name, totals.requests, percentiles_of(totals.duration), percentiles_of(totals.first_byte)});
    }
  }
  price(prices);
  fill_series();
  summary_.dropped_rows = dropped_rows;
  // Moves the result out, so the builder must not be used again.
  return std::move(summary_);
}

}  // namespace quorvant::history
