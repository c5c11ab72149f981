/*
 * Relays an upstream's streamed body piece by piece and reads the token usage out of it on the
 * way. Pieces arrive through `next` or `next_if_ready`, and both hand them to `relay`, which
 * counts, scans and passes them on. A stream may finish by its end, a break, the client leaving or
 * destruction; whichever comes first records the history row, if `keep_row` gave one. `watch` has
 * to come before the first piece, or its first-byte time is not observed.
 */
#include "platform/logging.hpp"
#include "server/metrics.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

namespace quorvant {

SseTapStream::SseTapStream(std::unique_ptr<net::ClientResponse> inner, std::shared_ptr<Locked<Stats>> stats,
                           std::string model, bool is_local, std::shared_ptr<net::HttpClient> client,
                           UsageDialect dialect)
    : inner_(std::move(inner)),
      client_(std::move(client)),
      dialect_(dialect),
      model_(std::move(model)),
      started_at_(std::chrono::steady_clock::now()),
      stats_(std::move(stats)),
      is_local_(is_local) {
  // Set before any usage is seen, because `record_row` dereferences it even for a stream that
  // reported none.
  served_.destination = is_local ? history::Destination::Local : history::Destination::Remote;
}

SseTapStream::~SseTapStream() {
  // A stream that its server never finished reading has still been answered.
  record_row();
  if (metrics_) metrics_->stream_closed();
}

void SseTapStream::keep_row(std::shared_ptr<history::History> history, history::Row row,
                            std::chrono::steady_clock::time_point request_start) {
  history_ = std::move(history);
  row_ = std::move(row);
  row_start_ = request_start;
}

void SseTapStream::count(const Tally& tally) { account(*stats_, tally, &served_); }

void SseTapStream::record_row() {
  if (!row_) return;
  history::Row row = std::move(*row_);
  // Emptying the member makes later calls return at once, so a stream that ended and is then
  // destroyed leaves one row.
  row_.reset();
  row.served_model = model_;
  row.destination = *served_.destination;
  row.input_tokens = served_.tokens.prompt_tokens;
  row.output_tokens = served_.tokens.completion_tokens;
  // Times count from the request's arrival, not from this object's creation: a first piece after
  // 0.8 s and an end after 3 s give 800000 and 3000000 microseconds.
  const auto since_start = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - row_start_);
  };
  row.duration = since_start(std::chrono::steady_clock::now());
  if (first_piece_at_) row.first_byte = since_start(*first_piece_at_);
  history_->record(std::move(row));
}

void SseTapStream::watch(std::shared_ptr<Metrics> metrics, std::chrono::steady_clock::time_point request_start) {
  // A second call changes nothing, so the one `stream_closed` in the destructor matches one
  // `stream_opened`.
  if (metrics_ || !metrics) return;
  metrics_ = std::move(metrics);
  request_start_ = request_start;
  metrics_->stream_opened();
}

boost::asio::awaitable<net::StreamItem> SseTapStream::next() {
  if (gone_) co_return net::StreamItem::error();
  auto piece = co_await inner_->next_chunk();
  // The client left while the read was pending: its outcome concerns no one any more.
  if (gone_) co_return net::StreamItem::error();
  co_return relay(std::move(piece));
}

std::optional<net::StreamItem> SseTapStream::next_if_ready() {
  if (gone_) return net::StreamItem::error();
  auto piece = inner_->buffered_chunk();
  // Nothing buffered is neither an end nor an error: the caller has to await `next` for more.
  if (!piece) return std::nullopt;
  return relay(std::move(*piece));
}

net::StreamItem SseTapStream::relay(net::ClientResponse::Piece piece) {
  if (!piece) {
    const net::HttpError& error = piece.error();
    logging::server().error(
        "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}", model_,
        elapsed_secs(started_at_), bytes_relayed_, error.connect, error.timeout, error_chain(error));
    // Comes before `record_row`, which copies the tokens gathered in `served_`.
    account_messages_usage();
    account(*stats_, {TallyKind::StreamBreak, model_});
    record_row();
    return net::StreamItem::error();
  }
  if (!piece.value()) {
    account_messages_usage();
    if (!end_left_to_owner_) log_end(spdlog::level::info, "Stream complete");
    // A body built on this one may still count the answer's usage: its row waits for the end.
    if (!end_left_to_owner_) record_row();
    return net::StreamItem::end();
  }

  std::string chunk = std::move(*piece.value());
  if (!first_piece_at_) {
    first_piece_at_ = std::chrono::steady_clock::now();
    if (metrics_) metrics_->observe_first_byte(is_local_, *first_piece_at_ - request_start_);
  }
  bytes_relayed_ += chunk.size();
  const TallyKind kind = is_local_ ? TallyKind::LocalStreamUsage : TallyKind::RemoteStreamUsage;
  if (dialect_ == UsageDialect::Messages) {
    // This scanner only gathers; its total is counted once when the stream finishes, while the
    // other dialect counts each usage event as it passes. Both read the chunk before it is moved
    // out below.
    messages_scanner_.feed(chunk);
  } else {
    scanner_.feed(chunk, [&](const TokenUsage& usage) { count({kind, model_, usage}); });
  }
  return net::StreamItem::data(std::move(chunk));
}

void SseTapStream::log_end(spdlog::level::level_enum level, std::string_view what) const {
  logging::server().log(level, "{} (model={} elapsed={:.1f}s bytes={})", what, model_, elapsed_secs(started_at_),
                        bytes_relayed_);
}

void SseTapStream::account_messages_usage() {
  // The end, a break and the client's leaving all come here, so the flag keeps the same usage from
  // being added twice.
  if (dialect_ != UsageDialect::Messages || !messages_scanner_.seen() || messages_usage_counted_) return;
  messages_usage_counted_ = true;
  const TallyKind kind = is_local_ ? TallyKind::LocalStreamUsage : TallyKind::RemoteStreamUsage;
  count({kind, model_, messages_scanner_.usage()});
}

void SseTapStream::client_gone() {
  if (gone_) return;
  // Set first, so that a read still pending in `next` returns an error without passing through
  // `relay`, where a failed read would be counted as a stream break.
  gone_ = true;
  // The service bills the input of a stream that its client left; message_start has told it.
  account_messages_usage();
  record_row();
  inner_->cancel();
}

}  // namespace quorvant
