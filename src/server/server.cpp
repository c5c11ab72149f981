/*
 * Assembles the proxy from its configuration and runs it. Server::create builds the parts in turn
 * and returns the first error, so the caller never gets a half-built server. Server::run then
 * derives a second state for the handlers, with a pipeline of its own but the same clients and
 * counters, binds the address and serves until the listener gives up.
 */
#include "server.hpp"

#include "model_call.hpp"
#include "server/metrics.hpp"
#include "platform/forward_proxy.hpp"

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

// Copying the state copies its shared pointers, so what handlers count through the copy shows in
// this state too. The configuration is copied by value, and the new pipeline is built from that
// copy.
Result<AppState> AppState::copy_for_router() const {
  AppState copy(*this);
  auto pipeline = build_pipeline(copy.config);
  if (!pipeline) return std::move(pipeline).error();
  copy.pipeline = std::move(pipeline).value();
  return copy;
}

net::ClientOptions http_client_options(const Config& config) {
  net::ClientOptions options;
  options.request_timeout = capped_timeout(config.server.upstream_timeout_secs);
  options.connect_timeout = std::chrono::seconds(10);
  options.pool_idle_timeout = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  return options;
}

Result<std::shared_ptr<net::HttpClient>> make_http_client(const Config& config) {
  auto client = net::HttpClient::create(http_client_options(config));
  // The options come from the configuration alone, so a client that cannot be built is reported as
  // a configuration error.
  if (!client) return Error(ConfigError::validation(client.error().to_string()));
  return std::move(client).value();
}

Result<std::shared_ptr<net::HttpClient>> make_upstream_client(const Config& config) {
  const UpstreamProxyConfig& settings = config.upstream_proxy;
  if (!settings.url) return std::shared_ptr<net::HttpClient>();
  auto proxy = net::ForwardProxy::parse(*settings.url, settings.no_proxy);
  if (!proxy) return Error(ConfigError::validation(fmt::format("Invalid upstream-proxy.url: {}", proxy.error())));
  // Starts from the shared client's options, so both clients keep the same time limits and differ
  // in the proxy only.
  net::ClientOptions options = http_client_options(config);
  options.proxy = std::make_shared<const net::ForwardProxy>(std::move(proxy).value());
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return Error(ConfigError::validation(client.error().to_string()));
  return std::move(client).value();
}

net::Response error_response(const Error& error) {
  ErrorResponse answer = to_error_response(error);
  return net::Response::json(answer.status, std::move(answer.body));
}

Result<Server> Server::create(Config config) {
  const auto addr = net::SocketAddress::parse(config.server.bind);
  if (!addr) {
    return Error(ConfigError::validation(fmt::format("Invalid bind address: {}", net::SocketAddress::kSyntaxError)));
  }
  AppState state;
  // From here on the configuration is read through the state, as the parameter has been moved
  // from; the address was parsed before that.
  state.config = std::move(config);
  auto pipeline = build_pipeline(state.config);
  if (!pipeline) return std::move(pipeline).error();
  state.pipeline = std::move(pipeline).value();
  auto client = make_http_client(state.config);
  if (!client) return std::move(client).error();
  state.http_client = std::move(client).value();
  auto upstream_client = make_upstream_client(state.config);
  // This tests the Result, not the client: without a proxy it is a success holding null, and
  // AppState::client_for then falls back to http_client.
  if (!upstream_client) return std::move(upstream_client).error();
  state.upstream_client = std::move(upstream_client).value();
  if (state.config.observability.metrics) state.metrics = std::make_shared<Metrics>();
  // A history that cannot be opened has said so in one warning; the proxy serves on without it.
  state.history = history::History::open(state.config);
  return Server(std::move(state), *addr);
}

// There is no successful outcome: the coroutine ends with an Error, either the bind error as it is
// or the end of serving, prefixed with "Server error: ".
boost::asio::awaitable<Error> Server::run(std::vector<boost::asio::any_io_executor> workers) const {
  auto copy = state_.copy_for_router();
  if (!copy) {
    // The first pipeline was built from the same configuration moments ago, so this is no
    // ordinary start-up error: the process stops here with one line.
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
    // _Exit runs neither destructors nor atexit handlers, so logging has to be shut down by hand
    // first.
    logging::shutdown();
    std::_Exit(1);
  }
  // The state is const for the handlers, yet they can still count: the constness covers the
  // pointers, not the locked counters they point to.
  auto shared = std::make_shared<const AppState>(std::move(copy).value());
  logging::server().info("Starting QUORVANT proxy server on {}", addr_.to_string());
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  std::vector<net::Route> routes = make_routes(shared);
  net::ServerOptions options = server_options();
  options.workers = std::move(workers);
  auto listener = co_await net::Listener::bind(addr_, std::move(routes), std::move(options));
  if (!listener) co_return Error(listener.error());
  const OsError failure = co_await listener.value()->serve();
  co_return Error(OsError::custom(fmt::format("Server error: {}", failure.to_string())));
}

}  // namespace quorvant
