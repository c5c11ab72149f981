#include "support/tls_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <thread>

namespace quorvant::testing {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Copies what `from` yields into `to` until either side ends, then closes both.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, tcp::socket& a, tcp::socket& b) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_ec) break;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

asio::awaitable<void> relay(tcp::socket client, ssl::context& context, std::uint16_t backend_port) {
  auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(client), context);
  if (auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, use_tuple); ec) co_return;
  auto backend = std::make_shared<tcp::socket>(tls->get_executor());
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), backend_port);
  if (auto [ec] = co_await backend->async_connect(target, use_tuple); ec) co_return;
  tcp::socket& front = tls->next_layer();
  asio::co_spawn(tls->get_executor(), [tls, backend, &front]() { return pump(*tls, *backend, front, *backend); },
                 asio::detached);
  co_await pump(*backend, *tls, front, *backend);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, ssl::context& context, std::uint16_t backend_port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), context, backend_port), asio::detached);
  }
}

}  // namespace

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

TlsFront::TlsFront(const test::TlsIdentity& identity, std::uint16_t backend_port) : impl_(std::make_unique<Impl>()) {
  impl_->context.use_certificate_chain(asio::buffer(identity.cert_pem));
  impl_->context.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  asio::co_spawn(impl_->io, accept_all(impl_->acceptor, impl_->context, backend_port), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace quorvant::testing
