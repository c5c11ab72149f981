#include "server.hpp"

#include "platform/logging.hpp"

namespace quorvant {

Result<Server> Server::create(Config config) {
  const auto addr = net::SocketAddress::parse(config.server.bind);
  if (!addr) {
    return Error(ConfigError::validation(fmt::format("Invalid bind address: {}", net::SocketAddress::kSyntaxError)));
  }
  AppState state;
  state.config = std::move(config);
  return Server(std::move(state), *addr);
}

boost::asio::awaitable<Error> Server::run() const {
  auto shared = std::make_shared<const AppState>(state_);
  logging::server().info("Starting QUORVANT proxy server on {}", addr_.to_string());
  auto listener = co_await net::Listener::bind(addr_, make_routes(shared), server_options());
  if (!listener) co_return Error(listener.error());
  const OsError failure = co_await listener.value()->serve();
  co_return Error(OsError::custom(fmt::format("Server error: {}", failure.to_string())));
}

}  // namespace quorvant
