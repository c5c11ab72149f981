#pragma once

// Blocking HTTP/1.1 calls and a background I/O thread for tests that drive a server over real
// loopback sockets.

#include "platform/socket_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvant::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  bool complete = true;  // false when the connection ended inside the body

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool allow_cut = false;  // a body cut short is returned as it came instead of throwing
};

// One request on a fresh connection; the reply is read to its end. Throws when it cannot be.
HttpReply http_call(const net::SocketAddress& addr, const HttpCall& call);

// An io_context run by one background thread for the lifetime of the object.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  boost::asio::io_context& context() { return context_; }

  // Runs the coroutine on the context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task);

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace quorvant::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

template <class T>
T quorvant::testing::IoThread::run(boost::asio::awaitable<T> task) {
  // co_spawn needs a default-constructible result; results and errors are not.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *boost::asio::co_spawn(context_, wrapped(std::move(task)), boost::asio::use_future).get();
}
