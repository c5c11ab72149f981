#include "server.hpp"

#include "platform/logging.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvant {

namespace {

Result<std::shared_ptr<const Pipeline>> build_pipeline(const Config& config) {
  auto pipeline = Pipeline::create(config);
  if (!pipeline) return std::move(pipeline).error();
  return std::make_shared<const Pipeline>(std::move(pipeline).value());
}

}  // namespace

Result<AppState> AppState::copy_for_router() const {
  AppState copy(*this);
  auto pipeline = build_pipeline(copy.config);
  if (!pipeline) return std::move(pipeline).error();
  copy.pipeline = std::move(pipeline).value();
  return copy;
}

Result<Server> Server::create(Config config) {
  const auto addr = net::SocketAddress::parse(config.server.bind);
  if (!addr) {
    return Error(ConfigError::validation(fmt::format("Invalid bind address: {}", net::SocketAddress::kSyntaxError)));
  }
  AppState state;
  state.config = std::move(config);
  auto pipeline = build_pipeline(state.config);
  if (!pipeline) return std::move(pipeline).error();
  state.pipeline = std::move(pipeline).value();
  return Server(std::move(state), *addr);
}

boost::asio::awaitable<Error> Server::run() const {
  auto copy = state_.copy_for_router();
  if (!copy) {
    // The first pipeline was built from the same configuration moments ago, so this is no
    // ordinary start-up error: the process stops here with one line.
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
    logging::shutdown();
    std::_Exit(1);
  }
  auto shared = std::make_shared<const AppState>(std::move(copy).value());
  logging::server().info("Starting QUORVANT proxy server on {}", addr_.to_string());
  auto listener = co_await net::Listener::bind(addr_, make_routes(shared), server_options());
  if (!listener) co_return Error(listener.error());
  const OsError failure = co_await listener.value()->serve();
  co_return Error(OsError::custom(fmt::format("Server error: {}", failure.to_string())));
}

}  // namespace quorvant
