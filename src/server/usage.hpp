#pragma once

// Token usage reported by a model service: read from whole answers, and counted from streamed
// ones by the tap that relays them.

#include "server/anthropic.hpp"
#include "server/state.hpp"
#include "platform/http_server.hpp"
#include "platform/sse_lines.hpp"

#include <spdlog/common.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant {

// "usage" -> "prompt_tokens" and "completion_tokens" of a JSON document; each figure is set only
// when it is a non-negative integer that fits 64 bits.
struct UsageFigures {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// The figures of one JSON document; none when the text is not one JSON document. Repeated
// members: the last counts.
std::optional<UsageFigures> read_usage(std::string_view json);
// A whole answer's usage: 0 for each figure that is missing or not a non-negative integer, and
// for both when the body is not JSON.
TokenUsage upstream_usage(std::string_view body);
// The usage of one event-stream line: only a "data: " line whose document (not "[DONE]") has both
// figures, not both 0.
std::optional<TokenUsage> sse_event_usage(std::string_view line);

// The usage events of an event stream fed in pieces as they arrive. Pure and split-proof: any
// split of the same bytes reports the same events (for lines within the carry-over limit of
// `net::SseLineSplitter`).
class SseUsageScanner {
 public:
  // Calls `on_usage(TokenUsage)` for each usage event a line of `piece` completes.
  template <class OnUsage>
  void feed(std::string_view piece, OnUsage&& on_usage) {
    lines_.feed(piece, [&](std::string_view line) {
      if (auto usage = sse_event_usage(line)) on_usage(*usage);
    });
  }

 private:
  net::SseLineSplitter lines_;
};

// How a stream reports its usage: chat completions in every usage event, each counted as it
// comes; the Anthropic Messages API in message_start (input) and message_delta (output so far),
// counted once when the stream ends, breaks or is left by its client.
enum class UsageDialect : std::uint8_t { Chat, Messages };

// The body of every streamed answer: the upstream's pieces handed on unchanged as they arrive,
// the usage events counted on the side, one line logged at the end or at a break.
class SseTapStream final : public net::BodyStream {
 public:
  // `client` keeps the client the response came from alive while the body is read.
  SseTapStream(std::unique_ptr<net::ClientResponse> inner, std::shared_ptr<Locked<Stats>> stats, std::string model,
               bool is_local, std::shared_ptr<net::HttpClient> client = nullptr,
               UsageDialect dialect = UsageDialect::Chat);

  ~SseTapStream() override;

  // Counts this stream among the open ones until it is destroyed, and the time from
  // `request_start` to its first piece.
  void watch(std::shared_ptr<Metrics> metrics, std::chrono::steady_clock::time_point request_start);

  boost::asio::awaitable<net::StreamItem> next() override;
  std::optional<net::StreamItem> next_if_ready() override;
  // Closes the upstream connection (never pooled); nothing more is logged or counted.
  void client_gone() override;

  // Records `row` in `history` once the stream has ended, broken off or been left by its client,
  // completed with where it was served, its tokens, and the times from `request_start` to its
  // first piece and to its end.
  void keep_row(std::shared_ptr<history::History> history, history::Row row,
                std::chrono::steady_clock::time_point request_start);
  // Counts a tally of this stream that the body built on it read itself.
  void count(const Tally& tally);

  // For a body built on this one that judges the stream's end itself (the Messages front's
  // translation): the end is then not logged here but by that body, through `log_end`.
  void leave_end_to_owner() { end_left_to_owner_ = true; }
  // "<what> (model=... elapsed=...s bytes=...)" at the given level.
  void log_end(spdlog::level::level_enum level, std::string_view what) const;

 private:
  // The item that a piece read from the upstream makes, counted and logged.
  net::StreamItem relay(net::ClientResponse::Piece piece);
  // The usage of a Messages stream, once, when it has ended, broken off or been left by its client.
  void account_messages_usage();
  // The kept row, completed and recorded, once.
  void record_row();

  std::unique_ptr<net::ClientResponse> inner_;
  std::shared_ptr<net::HttpClient> client_;
  SseUsageScanner scanner_;
  UsageDialect dialect_;
  anthropic::MessagesUsageScanner messages_scanner_;
  bool messages_usage_counted_ = false;
  std::string model_;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::uint64_t bytes_relayed_ = 0;
  bool is_local_;
  bool gone_ = false;
  bool end_left_to_owner_ = false;
  std::shared_ptr<Metrics> metrics_;
  std::chrono::steady_clock::time_point request_start_;
  // What the stream served, for its history row.
  Served served_;
  std::optional<std::chrono::steady_clock::time_point> first_piece_at_;
  std::shared_ptr<history::History> history_;
  std::optional<history::Row> row_;
  std::chrono::steady_clock::time_point row_start_;
};

}  // namespace quorvant
