#pragma once

// The proxy server: the router with its CORS policy, the handlers of the endpoints and the server
// itself. The module's other headers are included for the program, the tests and the benchmarks:
// the shared state and counters (server/state.hpp), the usage scanner and tap (server/usage.hpp),
// the plan of a chat request (server/plan.hpp), the roads (server/roads.hpp) and the executor
// through which they call the model services (server/upstream.hpp).

#include "server/anthropic.hpp"
#include "server/plan.hpp"
#include "server/roads.hpp"
#include "server/state.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"
#include "platform/http_server.hpp"
#include "platform/socket_address.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvant {

// The `/stats` answer, compact with keys in byte order.
std::string stats_json(const AppState& state);

// The routes of the proxy, every one for any method, over one shared state.
std::vector<net::Route> make_routes(std::shared_ptr<const AppState> state);
net::ServerOptions server_options();

// The HTTP form of an error, as every handler answers it.
net::Response error_response(const Error& error);

// The route headers of an answer: "x-quorvant-route" and, when a classifier ran, its intent and its
// confidence with two decimals. Nothing of the request's own headers.
void add_route_headers(const RequestContext& context, std::vector<net::Header>& headers);

// `/history/summary?since=7d` and `/history/recent?limit=50`, served with `history.enabled` only and
// without CORS headers: a web page of another origin must not read a user's history.
boost::asio::awaitable<net::Response> history_summary_handler(std::shared_ptr<const AppState> state,
                                                              net::Request request);
boost::asio::awaitable<net::Response> history_recent_handler(std::shared_ptr<const AppState> state,
                                                             net::Request request);
// `/dashboard`, the page that shows them, served beside them (also without CORS headers).
boost::asio::awaitable<net::Response> dashboard_handler(net::Request request);

// The handler of `/v1/chat/completions`.
boost::asio::awaitable<net::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                               net::Request request);

class Server {
 public:
  // Parses `server.bind` (a numeric address and a port) and builds the state.
  static Result<Server> create(Config config);

  const AppState& state() const { return state_; }
  const net::SocketAddress& addr() const { return addr_; }

  // Binds and serves; returns only with the error that ended serving. Accepted connections are
  // handed to `workers` in turn (see `net::ServerOptions::workers`); with none, each runs on a
  // strand of the calling coroutine's executor.
  boost::asio::awaitable<Error> run(std::vector<boost::asio::any_io_executor> workers =
                                        std::vector<boost::asio::any_io_executor>()) const;

 private:
  Server(AppState state, net::SocketAddress addr) : state_(std::move(state)), addr_(addr) {}

  AppState state_;
  net::SocketAddress addr_;
};

}  // namespace quorvant
