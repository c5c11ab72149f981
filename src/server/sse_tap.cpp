/*
 * Passes an upstream's streamed answer on piece by piece while picking token usage out of it.
 * Awaited and already buffered pieces both go through relay, so they are counted alike. In the
 * Messages dialect usage is gathered and counted once, when the stream ends, breaks or loses its
 * client; otherwise each usage event is counted as it is found. Once client_gone has run, no
 * further piece is relayed or counted.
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
      is_local_(is_local) {}

SseTapStream::~SseTapStream() {
  if (metrics_) metrics_->stream_closed();
}

void SseTapStream::watch(std::shared_ptr<Metrics> metrics, std::chrono::steady_clock::time_point request_start) {
  // A second call is ignored, so one stream is reported as opened once and the destructor's
  // closing report matches it.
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

// Never waits: nullopt means that nothing is buffered yet, not that the stream is over.
std::optional<net::StreamItem> SseTapStream::next_if_ready() {
  if (gone_) return net::StreamItem::error();
  auto piece = inner_->buffered_chunk();
  if (!piece) return std::nullopt;
  return relay(std::move(*piece));
}

// A piece takes three forms: an error when the stream broke, an empty optional at its end, and
// otherwise bytes.
net::StreamItem SseTapStream::relay(net::ClientResponse::Piece piece) {
  if (!piece) {
    const net::HttpError& error = piece.error();
    logging::server().error(
        "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}", model_,
        elapsed_secs(started_at_), bytes_relayed_, error.connect, error.timeout, error_chain(error));
    account_messages_usage();
    account(*stats_, {TallyKind::StreamBreak, model_});
    return net::StreamItem::error();
  }
  if (!piece.value()) {
    account_messages_usage();
    // The flag silences the log line only; usage has been counted by then either way.
    if (!end_left_to_owner_) log_end(spdlog::level::info, "Stream complete");
    return net::StreamItem::end();
  }

  std::string chunk = std::move(*piece.value());
  // Measured once per stream, from the start given to watch rather than from this object's
  // construction.
  if (metrics_ && !first_piece_seen_) {
    first_piece_seen_ = true;
    metrics_->observe_first_byte(is_local_, std::chrono::steady_clock::now() - request_start_);
  }
  bytes_relayed_ += chunk.size();
  const TallyKind kind = is_local_ ? TallyKind::LocalStreamUsage : TallyKind::RemoteStreamUsage;
  if (dialect_ == UsageDialect::Messages) {
    messages_scanner_.feed(chunk);
  } else {
    scanner_.feed(chunk, [&](const TokenUsage& usage) { account(*stats_, {kind, model_, usage}); });
  }
  // The chunk is moved out last, after its size and its usage have been read.
  return net::StreamItem::data(std::move(chunk));
}

void SseTapStream::log_end(spdlog::level::level_enum level, std::string_view what) const {
  logging::server().log(level, "{} (model={} elapsed={:.1f}s bytes={})", what, model_, elapsed_secs(started_at_),
                        bytes_relayed_);
}

// Several paths may call this for one stream, such as its end and then client_gone; the flag lets
// only the first count. Without any usage seen, nothing is counted.
void SseTapStream::account_messages_usage() {
  if (dialect_ != UsageDialect::Messages || !messages_scanner_.seen() || messages_usage_counted_) return;
  messages_usage_counted_ = true;
  const TallyKind kind = is_local_ ? TallyKind::LocalStreamUsage : TallyKind::RemoteStreamUsage;
  account(*stats_, {kind, model_, messages_scanner_.usage()});
}

void SseTapStream::client_gone() {
  if (gone_) return;
  // Set before the cancel, so that a read still pending in next ends there and is not logged or
  // counted as a broken stream.
  gone_ = true;
  // The service bills the input of a stream that its client left; message_start has told it.
  account_messages_usage();
  inner_->cancel();
}

}  // namespace quorvant
