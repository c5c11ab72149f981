#include "server.hpp"

#include "platform/logging.hpp"

#include <algorithm>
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

net::ClientOptions http_client_options(const Config& config) {
  // Far beyond any useful time-out, and small enough that a deadline computed from it cannot
  // overflow the clock.
  constexpr std::uint64_t kLongestTimeout = 10ull * 365 * 24 * 3600;
  net::ClientOptions options;
  options.total_timeout =
      std::chrono::seconds(static_cast<std::int64_t>(std::min(config.server.upstream_timeout_secs, kLongestTimeout)));
  options.connect_timeout = std::chrono::seconds(10);
  options.pool_idle_timeout = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  return options;
}

Result<std::shared_ptr<net::HttpClient>> make_http_client(const Config& config) {
  auto client = net::HttpClient::create(http_client_options(config));
  if (!client) return Error(ConfigError::validation(client.error().to_string()));
  return std::move(client).value();
}

net::Response error_response(const Error& error) {
  ErrorResponse answer = to_error_response(error);
  return net::Response::json(answer.status, std::move(answer.body));
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1'000'000'000.0f;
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
  auto client = make_http_client(state.config);
  if (!client) return std::move(client).error();
  state.http_client = std::move(client).value();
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
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  std::vector<net::Route> routes = make_routes(shared);
  net::ServerOptions options = server_options();
  auto listener = co_await net::Listener::bind(addr_, std::move(routes), std::move(options));
  if (!listener) co_return Error(listener.error());
  const OsError failure = co_await listener.value()->serve();
  co_return Error(OsError::custom(fmt::format("Server error: {}", failure.to_string())));
}

}  // namespace quorvant
