// What the endpoints answer and the terminal prints: the summary as JSON and as a table, and the
// recent rows as JSON.

#include "history.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace quorvant::history {

namespace {

using nlohmann::json;

// The scale is ten to the number of decimals kept: 12.3456 at scale 1000 becomes 12.346.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// A missing figure goes out as null, so that a client can tell it from a measured zero.
json optional_number(const std::optional<double>& value, double scale) {
  return value ? json(rounded(*value, scale)) : json(nullptr);
}

// "2025-01-08T12:34:56.789Z"
std::string utc_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the time of day from going negative before 1970:
  // one millisecond before the epoch falls on day -1 at 23:59:59.999.
  const auto millis = floor<milliseconds>(at);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss time(millis - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Each inner pair starts with a string, which is what makes nlohmann::json build an object from
// the braces and not an array of arrays.
json tokens_json(const Tokens& tokens) { return {{"input_tokens", tokens.input}, {"output_tokens", tokens.output}}; }

json traffic_json(const Traffic& traffic) {
  json out = tokens_json(traffic.tokens);
  out["requests"] = traffic.requests;
  return out;
}

// The figures are in milliseconds, so three decimals keep them to the microsecond.
json percentiles_json(const Percentiles& figures) {
  return {{"p50", optional_number(figures.p50, 1000)}, {"p99", optional_number(figures.p99, 1000)}};
}

// Without a whole there is no share: none then becomes null in the JSON and "-" in the table, and
// nothing is divided by zero.
std::optional<double> share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

std::uint64_t all_tokens(const Traffic& traffic) { return traffic.tokens.input + traffic.tokens.output; }

// The whole is the sum of both destinations, not `summary.requests`.
std::optional<double> request_share(const Summary& summary) {
  return share(summary.local.requests, summary.local.requests + summary.remote.requests);
}
// Input and output tokens weigh the same here, whatever their prices.
std::optional<double> token_share(const Summary& summary) {
  return share(all_tokens(summary.local), all_tokens(summary.local) + all_tokens(summary.remote));
}


// Writes compact JSON on one line and leaves UTF-8 unescaped. With the library's default handler
// an invalid byte would throw; `replace` puts U+FFFD in its place. Both public JSON functions end
// here.
std::string dumped(const json& value) {
  // Model names come from clients; a byte that is not UTF-8 must not end the answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string summary_json(const Summary& summary) {
  json roads = json::array();
  for (const RoadFigures& road : summary.roads) {
    roads.push_back({{"front", as_str(road.front)},
                     {"road", road.road},
                     {"requests", road.requests},
                     {"duration_ms", percentiles_json(road.duration)},
                     {"first_byte_ms", percentiles_json(road.first_byte)}});
  }
  json series = json::array();
  for (const SeriesBucket& bucket : summary.series) {
    series.push_back(
        {{"start", utc_text(bucket.start)}, {"local", traffic_json(bucket.local)}, {"remote", traffic_json(bucket.remote)}});
  }
  const Savings& saved = summary.saved;
  // Shares go out as fractions with four decimals (2 local requests of 3 give 0.6667) and the
  // estimate with six; each is null when there is no figure.
  const json body = {
      {"since", summary.window.text},
      {"from", utc_text(summary.from)},
      {"to", utc_text(summary.to)},
      {"requests", summary.requests},
      {"errors", summary.errors},
      {"local", traffic_json(summary.local)},
      {"remote", traffic_json(summary.remote)},
      {"local_share",
       {{"requests", optional_number(request_share(summary), 1e4)}, {"tokens", optional_number(token_share(summary), 1e4)}}},
      {"roads", std::move(roads)},
      {"saved",
       {{"estimate", optional_number(saved.estimate, 1e6)},
        {"priced", tokens_json(saved.priced)},
        {"unpriced", tokens_json(saved.unpriced)},
        {"unpriced_models", saved.unpriced_models}}},
      {"dropped_rows", summary.dropped_rows},
      {"bucket_seconds", summary.bucket.count()},
      {"series", std::move(series)},
  };
  return dumped(body);
}

// Keeps the order of `rows`; with none, the answer still holds an empty "requests" array.
std::string recent_json(const std::vector<StoredRow>& rows) {
  json list = json::array();
  for (const auto& [id, row] : rows) {
    json confidence = nullptr;
    // JSON has no number for NaN or infinity, so such a confidence is sent as null, like a missing
    // one.
    if (row.confidence && std::isfinite(*row.confidence)) confidence = rounded(*row.confidence, 100);
    json first_byte = nullptr;
    // From microseconds to milliseconds without losing any: 1234 becomes 1.234. The duration below
    // is converted the same way.
    if (row.first_byte) first_byte = rounded(static_cast<double>(row.first_byte->count()) / 1000.0, 1000);
    // An empty intent is sent as null. nlohmann::json sorts an object's keys, so the order written
    // here is not the order sent.
    list.push_back({
        {"id", id},
        {"at", utc_text(row.at)},
        {"front", as_str(row.front)},
        {"road", row.road.view()},
        {"route", row.route.view()},
        {"intent", row.intent.empty() ? json(nullptr) : json(row.intent.view())},
        {"confidence", confidence},
        {"reason", as_str(row.reason)},
        {"client_model", row.client_model},
        {"served_model", row.served_model},
        {"status", row.status},
        {"destination", as_str(row.destination)},
        {"input_tokens", row.input_tokens},
        {"output_tokens", row.output_tokens},
        {"stream", row.stream},
        {"bypass", row.bypass},
        {"duration_ms", rounded(static_cast<double>(row.duration.count()) / 1000.0, 1000)},
        {"first_byte_ms", first_byte},
    });
  }
  return dumped(json{{"requests", std::move(list)}});
}

namespace {

// Cuts fixed positions out of utc_text: ten characters of date and, past the "T", five of time, so
// "2025-01-08T12:34:56.789Z" becomes "2025-01-08 12:34". A change to that layout must be followed
// here.
std::string minutes_text(std::chrono::system_clock::time_point at) {
  const std::string full = utc_text(at);
  return full.substr(0, 10) + " " + full.substr(11, 5);
}

// Takes a fraction, not a percentage: 0.6667 prints as "66.7%".
std::string percent_text(std::optional<double> value) {
  return value ? fmt::format("{:.1f}%", *value * 100) : std::string("-");
}

// Six decimals at most, without trailing zeros: "12.34", "0.00027".
std::string price_text(double value) {
  // The fixed format always has a decimal point, so stripping zeros cannot eat into the whole
  // part: 100 becomes "100.000000", then "100.", and the point goes last.
  std::string text = fmt::format("{:.6f}", value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string duration_text(std::optional<double> ms) {
  if (!ms) return "-";
  if (*ms < 1000) return fmt::format("{:.1f} ms", *ms);
  return fmt::format("{:.2f} s", *ms / 1000);
}

// The heading and the lines repeat the same column widths; change them together or the columns
// drift apart.
void append_traffic_table(std::string& out, const Summary& summary) {
  out += fmt::format("{:<8}{:>12}{:>16}{:>16}\n", "", "requests", "input tokens", "output tokens");
  auto line = [&out](std::string_view name, std::uint64_t requests, const Tokens& tokens) {
    out += fmt::format("{:<8}{:>12}{:>16}{:>16}\n", name, requests, tokens.input, tokens.output);
  };
  line("local", summary.local.requests, summary.local.tokens);
  line("remote", summary.remote.requests, summary.remote.tokens);
  const Tokens all{summary.local.tokens.input + summary.remote.tokens.input,
                   summary.local.tokens.output + summary.remote.tokens.output};
  // The tokens of this line are added up here, while its request count is the summary's own total.
  line("all", summary.requests, all);
}

// No estimate and an estimate of zero are different answers: only the first prints the hint about
// prices.
void append_savings(std::string& out, const Savings& saved) {
  if (!saved.estimate) {
    out += "Saved: no estimate (no history.prices entry matches a model answered locally)\n";
  } else {
    out += fmt::format("Saved: {} estimated, for {} input and {} output tokens answered locally\n",
                       price_text(*saved.estimate), saved.priced.input, saved.priced.output);
  }
  // Unpriced tokens are reported beside an estimate as well, since the estimate then covers only a
  // part of the local traffic.
  if (saved.unpriced.input + saved.unpriced.output == 0) return;
  out += fmt::format("  not priced: {} input and {} output tokens", saved.unpriced.input, saved.unpriced.output);
  if (!saved.unpriced_models.empty()) out += fmt::format(" (models: {})", fmt::join(saved.unpriced_models, ", "));
  out += "\n";
}

void append_roads_table(std::string& out, const std::vector<RoadFigures>& roads) {
  // Starts at the length of the heading "road", so the column is never narrower than its title.
  std::size_t width = 4;
  for (const RoadFigures& road : roads) width = std::max(width, road.road.size());
  // The nested braces take the column width from the argument after the road: a longest name of 20
  // characters gives a column of 22, which leaves a gap of two.
  out += fmt::format("{:<10}{:<{}}{:>10}{:>16}{:>11}{:>18}{:>11}\n", "front", "road", width + 2, "requests",
                     "duration p50", "p99", "first byte p50", "p99");
  for (const RoadFigures& road : roads) {
    out += fmt::format("{:<10}{:<{}}{:>10}{:>16}{:>11}{:>18}{:>11}\n", as_str(road.front), road.road, width + 2,
                       road.requests, duration_text(road.duration.p50), duration_text(road.duration.p99),
                       duration_text(road.first_byte.p50), duration_text(road.first_byte.p99));
  }
}

}  // namespace

// The parts come in a fixed order, and those without content are left out: the line of dropped
// requests when there are none, the roads table when no road has figures.
std::string summary_table(const Summary& summary) {
  std::string out = fmt::format("History of the last {}: {} to {} UTC\n\n", summary.window.text,
                                minutes_text(summary.from), minutes_text(summary.to));
  append_traffic_table(out, summary);
  // With no requests both shares would print as "-", so a sentence takes their place; the lines on
  // errors and savings follow either way.
  if (summary.requests == 0) {
    out += "\nKept local: nothing was recorded in this window\n";
  } else {
    out += fmt::format("\nKept local: {} of requests, {} of tokens\n", percent_text(request_share(summary)),
                       percent_text(token_share(summary)));
  }
  out += fmt::format("Answers with a status of 400 or more: {}\n", summary.errors);
  append_savings(out, summary.saved);
  if (summary.dropped_rows > 0) {
    out += fmt::format("Not recorded: {} requests (the queue was full or writing failed)\n", summary.dropped_rows);
  }
  if (!summary.roads.empty()) {
    out += "\n";
    append_roads_table(out, summary.roads);
  }
  return out;
}

}  // namespace quorvant::history
