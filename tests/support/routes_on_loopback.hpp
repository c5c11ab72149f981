#pragma once

// The proxy's routes (`make_routes`) over a state of the test's making, served on an ephemeral
// loopback port by a thread of the test's own: real HTTP without starting the program.

#include "server.hpp"
#include "support/http_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvant::testing {

class RoutesOnLoopback {
 public:
  ~RoutesOnLoopback() {
    if (listener_) listener_->stop();
  }

  // Opens the history of `config` (none while `history.enabled` is off) and serves the routes.
  void start(const Config& config) {
    state = std::make_shared<AppState>();
    state->config = config;
    state->history = history::History::open(config);
    auto bound = io_.run(net::Listener::bind(*net::SocketAddress::parse("127.0.0.1:0"), make_routes(state),
                                             server_options()));
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    listener_ = bound.value();
    boost::asio::co_spawn(io_.context(), listener_->serve(), boost::asio::detached);
  }

  HttpReply call(const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return http_call(listener_->local_address(), {.method = method, .target = target, .headers = headers, .body = ""});
  }
  HttpReply get(const std::string& target) const { return call("GET", target); }
  // "http://127.0.0.1:PORT"
  std::string base_url() const { return "http://" + listener_->local_address().to_string(); }

 private:
  IoThread io_;  // outlives the state and the listener, whose work runs on it

 public:
  std::shared_ptr<AppState> state;

 private:
  std::shared_ptr<net::Listener> listener_;
};

}  // namespace quorvant::testing
