// The cost floor of the proxy's libraries: a bare keep-alive HTTP/1.1 relay written the way the
// proxy is (an io_context per thread, each accepting on its own SO_REUSEPORT socket, a coroutine per
// connection, Beast messages read and written whole), doing no work on what passes through. Run
// beside nginx and the proxy by bench/load/stack_floor.sh, its CPU time per request is what Asio,
// Beast and the allocator cost before the proxy reads a byte of JSON.
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadRoom = 64 * 1024;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// One client connection and its own keep-alive upstream connection, opened with it: the pool of a
// proxy whose clients keep their connections, without the pool's bookkeeping.
asio::awaitable<void> relay(tcp::socket client, tcp::endpoint upstream_at) {
  tcp::socket upstream(client.get_executor());
  if (auto [ec] = co_await upstream.async_connect(upstream_at, use_tuple); ec) co_return;
  client.set_option(tcp::no_delay(true));
  upstream.set_option(tcp::no_delay(true));
  // Beast reads no more than a buffer has room for (512 bytes when it is small): room for 64 KiB
  // makes a large body a few reads, as the proxy's own body reads are.
  beast::flat_buffer from_client;
  beast::flat_buffer from_upstream;
  from_client.reserve(kReadRoom);
  from_upstream.reserve(kReadRoom);
  for (;;) {
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(client, from_client, request, use_tuple); ec) co_return;
    if (auto [ec, n] = co_await http::async_write(upstream, request, use_tuple); ec) co_return;
    http::response<http::string_body> response;
    if (auto [ec, n] = co_await http::async_read(upstream, from_upstream, response, use_tuple); ec) co_return;
    if (auto [ec, n] = co_await http::async_write(client, response, use_tuple); ec) co_return;
    if (!request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, tcp::endpoint upstream_at) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(client), upstream_at), asio::detached);
  }
}

tcp::acceptor listen_on(asio::io_context& context, const tcp::endpoint& at) {
  tcp::acceptor acceptor(context);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.set_option(ReusePort(true));
  acceptor.bind(at);
  acceptor.listen();
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A bare keep-alive HTTP relay: the cost floor of Asio and Beast"};
  unsigned short port = 0;
  unsigned short upstream_port = 0;
  unsigned threads = 2;
  app.add_option("-p,--port", port, "Port to listen on (127.0.0.1)")->required();
  app.add_option("-u,--upstream-port", upstream_port, "Port of the upstream (127.0.0.1)")->required();
  app.add_option("-t,--threads", threads, "Threads, each with its own io_context and listening socket");
  CLI11_PARSE(app, argc, argv);

  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  const tcp::endpoint at(loopback, port);
  const tcp::endpoint upstream_at(loopback, upstream_port);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> runners;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      asio::co_spawn(*contexts.back(), accept_loop(listen_on(*contexts.back(), at), upstream_at), asio::detached);
    }
  } catch (const boost::system::system_error& failure) {
    std::fprintf(stderr, "relay-floor: %s\n", failure.what());
    return 1;
  }
  for (auto& context : contexts) runners.emplace_back([&context] { context->run(); });
  for (auto& runner : runners) runner.join();
}
