// The Prometheus exposition of the proxy's figures.

#include "server/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace quorvant {

namespace {

// Counts are gathered in atomics while requests run and turned into one text page when asked for.
// metrics_text takes copies of the request count and the /stats counters and hands them to
// Metrics::text, which appends each family to a single string: header first, then its samples. The
// counting methods only do relaxed additions, since no figure guards other data; a page can
// therefore mix figures from slightly different moments. The list of labelled models is the one
// thing that writing a page changes, and it has its own mutex.
constexpr auto relaxed = std::memory_order_relaxed;

// Indexed by what status_class returns, so the order is fixed and "other" must stay last.
constexpr std::string_view kStatusClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
// Indexed like calls_, whose slots observe_call picks by the numeric value of CallDestination; the
// order here must follow that enum.
constexpr std::string_view kDestinations[] = {"local", "remote", "classifier"};
constexpr std::string_view kStreamDestinations[] = {"local", "remote"};
// What /health reports as the version.
constexpr std::string_view kVersion = "0.1.0";

// A label value with its backslashes, double quotes and line feeds escaped, as the format asks.
std::string label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Only the backslash is added here; the character itself follows at the end of the loop body,
    // so a"b becomes a\"b. A line feed is replaced whole, since a raw one would end the sample
    // line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Must be written once per name, ahead of that name's samples. The help text goes out unescaped,
// so it must not hold a line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Labels arrive as a finished key="value" list, values already escaped and without the surrounding
// braces.
void sample(std::string& out, std::string_view name, std::string_view labels, auto value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  family(out, name, "counter", help);
  sample(out, name, "", value);
}

// The counters of /stats, named after their group and key there ("remote" "input_tokens" is
// quorvant_remote_input_tokens_total), the derived totals included, so that both read alike.
void write_stats(std::string& out, const Stats& s, std::uint64_t requests_processed) {
  counter(out, "quorvant_requests_processed_total", "Chat completion requests received and parsed.",
          requests_processed);
  for (const StatsFigure& figure : stats_figures(s)) {
    counter(out, fmt::format("quorvant_{}_{}_total", figure.group, figure.key),
            fmt::format("\"{}\" of \"{}\" on /stats.", figure.key, figure.group), figure.value);
  }
}

// The per-model counters, the labelled models by name and the rest added up as "other".
void write_models(std::string& out, const Stats& s, const std::vector<std::string>& labelled) {
  // Adding up under the label keeps each series unique: a model that is itself named "other"
  // merges with the folded ones instead of producing a duplicate sample.
  std::map<std::string, ModelStats, std::less<>> shown;
  const auto add = [&shown](const std::string& label, const ModelStats& m) {
    ModelStats& into = shown[label];
    into.requests += m.requests;
    into.stream_requests += m.stream_requests;
    into.input_tokens += m.input_tokens;
    into.output_tokens += m.output_tokens;
  };
  for (const auto& [name, m] : s.per_model) {
    const bool own = std::find(labelled.begin(), labelled.end(), name) != labelled.end();
    add(own ? name : std::string("other"), m);
  }
  // What /stats already folded beyond its own bound is "other" here too.
  if (s.per_model_other) add("other", *s.per_model_other);
  // One family per key, its samples by model.
  for (std::size_t i = 0; i < model_figures(ModelStats{}).size(); ++i) {
    const std::string_view key = model_figures(ModelStats{})[i].first;
    const std::string name = fmt::format("quorvant_model_{}_total", key);
    family(out, name, "counter",
           fmt::format("\"{}\" of a model in \"per_model\" on /stats; models past the first {} are added up as "
                       "model=\"other\".",
                       key, Metrics::kModelLabels));
    // The figure is picked by position, so model_figures must give the same keys in the same order
    // for every ModelStats.
    for (const auto& [model, m] : shown) {
      sample(out, name, fmt::format("model=\"{}\"", label_value(model)), model_figures(m)[i].second);
    }
  }
}

// 404 gives 4 - 1 = 3, "4xx"; anything below 100 or from 600 up gives 5, "other".
std::size_t status_class(unsigned status) { return status >= 100 && status < 600 ? status / 100 - 1 : 5; }

}  // namespace

// The bucket bounds in whole nanoseconds, so that an observation compares integers.
constexpr auto kBoundNanos = [] {
  std::array<std::int64_t, DurationHistogram::kBounds.size()> nanos{};
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    // The cast truncates, so the added 0.5 rounds to the nearest nanosecond; a product landing
    // just under a whole number would otherwise lose one.
    nanos[i] = static_cast<std::int64_t>(DurationHistogram::kBounds[i] * 1e9 + 0.5);
  }
  return nanos;
}();

void DurationHistogram::observe(std::chrono::nanoseconds elapsed) {
  // Finds the first bound not less than the elapsed time, so a time equal to a bound counts in
  // that bound's bucket, as the inclusive "le" requires. Past the last bound the index is
  // kBounds.size(), the overflow bucket. The bounds must be ascending.
  const auto bound = std::lower_bound(kBoundNanos.begin(), kBoundNanos.end(), elapsed.count());
  buckets_[static_cast<std::size_t>(bound - kBoundNanos.begin())].fetch_add(1, relaxed);
  // A negative time would wrap to a huge unsigned number, so it adds 0 to the sum.
  sum_nanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)), relaxed);
}

// Buckets are stored separately and accumulated here: counts of 2, 3 and 1 are written as 2, 5 and
// 6. The labels must not be empty, because "le" is appended after a comma.
void DurationHistogram::write(std::string& out, std::string_view name, std::string_view labels) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i].load(relaxed);
    sample(out, fmt::format("{}_bucket", name), fmt::format("{},le=\"{}\"", labels, kBounds[i]), cumulative);
  }
  cumulative += buckets_[kBounds.size()].load(relaxed);
  sample(out, fmt::format("{}_bucket", name), fmt::format("{},le=\"+Inf\"", labels), cumulative);
  sample(out, fmt::format("{}_sum", name), labels, static_cast<double>(sum_nanos_.load(relaxed)) / 1e9);
  // Taken from the running total, not from a counter of its own, so it equals the "+Inf" bucket
  // even while observations arrive.
  sample(out, fmt::format("{}_count", name), labels, cumulative);
}

void Metrics::count_answer(RouteTaken route, unsigned status) {
  answers_[static_cast<std::size_t>(route)][status_class(status)].fetch_add(1, relaxed);
}

void Metrics::observe_call(CallDestination destination, std::chrono::nanoseconds elapsed) {
  calls_[static_cast<std::size_t>(destination)].observe(elapsed);
}

void Metrics::observe_first_byte(bool local, std::chrono::nanoseconds elapsed) {
  first_bytes_[local ? 0 : 1].observe(elapsed);
}

// Names are only ever appended, up to kModelLabels, so a model keeps its label from one page to
// the next and its counter does not move into "other". The list is returned as a copy made under
// the lock.
std::vector<std::string> Metrics::labelled_models(const Stats& stats) const {
  std::lock_guard lock(admitted_mutex_);
  for (const auto& entry : stats.per_model) {
    if (admitted_.size() >= kModelLabels) break;
    if (std::find(admitted_.begin(), admitted_.end(), entry.first) == admitted_.end()) admitted_.push_back(entry.first);
  }
  return admitted_;
}

std::string Metrics::text(const Stats& stats, std::uint64_t requests_processed) const {
  std::string out;
  out.reserve(16 * 1024);
  write_stats(out, stats, requests_processed);
  write_models(out, stats, labelled_models(stats));

  family(out, "quorvant_chat_answers_total", "counter",
         "Answers of /v1/chat/completions by the route they took and their status class.");
  for (std::size_t route = 0; route < kRouteTakenCount; ++route) {
    for (std::size_t cls = 0; cls < kStatusClasses; ++cls) {
      const std::uint64_t count = answers_[route][cls].load(relaxed);
      // Combinations not yet seen are left out, so a series first appears with its first answer.
      if (count == 0) continue;
      sample(out, "quorvant_chat_answers_total",
             fmt::format("route=\"{}\",status_class=\"{}\"", as_str(static_cast<RouteTaken>(route)),
                         kStatusClassNames[cls]),
             count);
    }
  }
  family(out, "quorvant_upstream_call_duration_seconds", "histogram",
         "Calls to the model services from sending until the answer's head (or the failure); the classifier's "
         "is the pipeline run that makes it.");
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    calls_[i].write(out, "quorvant_upstream_call_duration_seconds", fmt::format("destination=\"{}\"", kDestinations[i]));
  }
  family(out, "quorvant_stream_first_byte_seconds", "histogram",
         "Streamed answers from the request's arrival until their first piece is relayed.");
  for (std::size_t i = 0; i < first_bytes_.size(); ++i) {
    first_bytes_[i].write(out, "quorvant_stream_first_byte_seconds",
                          fmt::format("destination=\"{}\"", kStreamDestinations[i]));
  }
  family(out, "quorvant_open_streams", "gauge", "Streamed answers being relayed now.");
  sample(out, "quorvant_open_streams", "", open_streams_.load(relaxed));
  family(out, "quorvant_build_info", "gauge", "The proxy's version; always 1.");
  // The information is in the label; the value is a constant.
  sample(out, "quorvant_build_info", fmt::format("version=\"{}\"", kVersion), 1);
  return out;
}

std::string metrics_text(const AppState& state) {
  if (!state.metrics) return {};
  // Read apart from the counters below, so requests arriving in between can make the two differ
  // slightly.
  const std::uint64_t requests = state.requests_processed->read([](const std::uint64_t& n) { return n; });
  // A copy, so that the text is written without holding the counters' lock.
  const Stats snapshot = state.stats->read([](const Stats& s) { return s; });
  return state.metrics->text(snapshot, requests);
}

}  // namespace quorvant
