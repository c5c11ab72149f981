// The history's endpoints: the query of the request read and checked here, the reading done on the
// history's own thread while this handler's I/O thread serves on.

#include "server.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace quorvant {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kSinceRule =
    "since must be a whole number of minutes, hours or days, such as 30m, 12h or 7d (at most 36500 days)";
constexpr std::string_view kLimitRule = "limit must be a whole number from 1 to 1000";

// The decoded value of the query parameter `name` (the first, when it repeats); none when absent.
// A target whose query is no query gives none for every name.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return std::nullopt;
  const auto params = parsed->params();
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return std::string((*found).value);
}

std::optional<std::size_t> parse_limit(std::string_view text) {
  std::size_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc{} || end != text.data() + text.size() || text.front() == '0') return std::nullopt;
  if (limit < 1 || limit > history::kMaxRecent) return std::nullopt;
  return limit;
}

net::Response invalid(std::string_view rule) { return error_response(Error::invalid_request(std::string(rule))); }

// A history whose file could not be opened is unavailable (503), any other failure is the
// server's (500).
net::Response failed(const history::History& history, const Error& error) {
  net::Response answer = error_response(error);
  if (!history.recording()) answer.status = 503;
  return answer;
}

}  // namespace

awaitable<net::Response> history_summary_handler(std::shared_ptr<const AppState> state, net::Request request) {
  const std::string since =
      query_parameter(request.target, "since").value_or(std::string(history::kDefaultWindow));
  std::optional<history::Window> window = history::parse_window(since);
  if (!window) co_return invalid(kSinceRule);
  const Result<history::Summary> summary = co_await state->history->summary(std::move(*window));
  if (!summary) co_return failed(*state->history, summary.error());
  co_return net::Response::json(200, history::summary_json(summary.value()));
}

awaitable<net::Response> history_recent_handler(std::shared_ptr<const AppState> state, net::Request request) {
  std::size_t limit = history::kDefaultRecent;
  if (const auto given = query_parameter(request.target, "limit")) {
    const auto parsed = given->empty() ? std::nullopt : parse_limit(*given);
    if (!parsed) co_return invalid(kLimitRule);
    limit = *parsed;
  }
  const Result<std::vector<history::StoredRow>> rows = co_await state->history->recent(limit);
  if (!rows) co_return failed(*state->history, rows.error());
  co_return net::Response::json(200, history::recent_json(rows.value()));
}

}  // namespace quorvant
