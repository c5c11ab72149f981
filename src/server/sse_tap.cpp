#include "platform/logging.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

namespace quorvant {

SseTapStream::SseTapStream(std::unique_ptr<net::ClientResponse> inner, std::shared_ptr<Locked<Stats>> stats,
                           std::string model, bool is_local, std::shared_ptr<net::HttpClient> client)
    : inner_(std::move(inner)),
      client_(std::move(client)),
      model_(std::move(model)),
      started_at_(std::chrono::steady_clock::now()),
      stats_(std::move(stats)),
      is_local_(is_local) {}

boost::asio::awaitable<net::StreamItem> SseTapStream::next() {
  if (gone_) co_return net::StreamItem::error();
  auto piece = co_await inner_->next_chunk();
  // The client left while the read was pending: its outcome concerns no one any more.
  if (gone_) co_return net::StreamItem::error();

  if (!piece) {
    const net::HttpError& error = piece.error();
    logging::server().error(
        "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}", model_,
        elapsed_secs(started_at_), bytes_relayed_, error.connect, error.timeout, error_chain(error));
    account(*stats_, {TallyKind::StreamBreak, model_});
    co_return net::StreamItem::error();
  }
  if (!piece.value()) {
    logging::server().info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed_secs(started_at_),
                           bytes_relayed_);
    co_return net::StreamItem::end();
  }

  std::string chunk = std::move(*piece.value());
  bytes_relayed_ += chunk.size();
  const TallyKind kind = is_local_ ? TallyKind::LocalStreamUsage : TallyKind::RemoteStreamUsage;
  scanner_.feed(chunk, [&](const TokenUsage& usage) { account(*stats_, {kind, model_, usage}); });
  co_return net::StreamItem::data(std::move(chunk));
}

void SseTapStream::client_gone() {
  if (gone_) return;
  gone_ = true;
  inner_->cancel();
}

}  // namespace quorvant
