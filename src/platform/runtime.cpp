#include "platform/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace quorvant::net {

namespace asio = boost::asio;

// A hint of 1 tells Asio each io_context is run by one thread, which lets it skip the locking of
// its scheduler that several threads would need.
//
// An io_context opens the descriptors of its reactor (epoll, an eventfd, a timerfd) with its first
// I/O object. A timer made and dropped here opens them at start-up, so the process's descriptors
// do not grow when a thread serves its first connection.
Runtime::Runtime(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    asio::steady_timer open_reactor(*contexts_.back());
  }
}

Runtime::~Runtime() { join(); }

std::vector<asio::any_io_executor> Runtime::executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& context : contexts_) executors.emplace_back(context->get_executor());
  return executors;
}

void Runtime::start_from(unsigned first) {
  for (std::size_t i = first; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
}

void Runtime::run() {
  start_from(1);
  contexts_.front()->run();
  join();
}

void Runtime::stop() {
  for (auto& context : contexts_) context->stop();
}

void Runtime::join() {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace quorvant::net
