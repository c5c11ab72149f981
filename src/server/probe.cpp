/*
 * Tries once whether a TCP connection to the upstream can be opened and logs the outcome; no
 * request is sent over it. probe_target turns the configured URL into host and port, and
 * probe_upstream starts a detached coroutine for them, so the caller learns nothing but what the
 * log says. Inside, a timer races the name lookup and the connect, and both sides work on one
 * shared Attempt.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/logging.hpp"
#include "platform/os_error.hpp"
#include "server/upstream.hpp"

namespace quorvant {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kProbeLimit = std::chrono::seconds(5);
// Errors come back as values beside the result, where plain use_awaitable would throw them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Everything the attempt holds open, so that the time limit can abandon it from outside.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor) : resolver(executor), socket(executor), timer(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

// The outcome of the attempt as the text of its error; none when it connected.
asio::awaitable<std::optional<std::string>> try_connect(Attempt& attempt, const std::string& target) {
  // The last colon separates the port: "[::1]:443" gives "[::1]" and "443". Without a colon the
  // whole target is the host and the port is empty.
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : target.substr(colon + 1);
  // An address literal in brackets is looked up without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto [resolve_error, results] = co_await attempt.resolver.async_resolve(host, port, use_tuple);
  // The timer can fire just as the lookup completes, leaving nothing to cancel. Without this check
  // async_connect would open the closed socket again, with no limit left to stop it.
  if (attempt.timed_out) co_return std::nullopt;
  if (resolve_error) co_return describe(resolve_error);
  if (results.empty()) co_return std::string("could not resolve to any address");
  auto [connect_error, endpoint] = co_await asio::async_connect(attempt.socket, results, use_tuple);
  if (connect_error) co_return describe(connect_error);
  co_return std::nullopt;
}

asio::awaitable<void> probe(std::string target) {
  // The timer's handler shares ownership because, even when cancelled, it may run after this
  // coroutine has ended.
  auto attempt = std::make_shared<Attempt>(co_await asio::this_coro::executor);
  attempt->timer.expires_after(kProbeLimit);
  attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  });

  const auto failure = co_await try_connect(*attempt, target);
  // Tested before the failure, which after a time-out is either empty or just the error of the
  // aborted operation.
  if (attempt->timed_out) {
    logging::server().error("TCP probe {} → timed out (5s)", target);
    co_return;
  }
  attempt->timer.cancel();
  if (failure) {
    logging::server().error("TCP probe {} → unreachable: {}", target, *failure);
  } else {
    logging::server().info("TCP probe {} → reachable", target);
  }
  boost::system::error_code ignored;
  attempt->socket.close(ignored);
}

}  // namespace

std::string probe_target(std::string_view upstream_url) {
  std::string_view rest = upstream_url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  return fmt::format("{}:443", rest.substr(0, rest.find('/')));
}

// The target is copied into the coroutine, since the caller's view may be gone before the probe
// runs.
void probe_upstream(const asio::any_io_executor& executor, std::string_view target) {
  // A strand of its own: the time limit and the attempt touch the same objects.
  asio::co_spawn(asio::make_strand(executor), probe(std::string(target)), asio::detached);
}

}  // namespace quorvant
