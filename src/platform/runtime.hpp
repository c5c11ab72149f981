#pragma once

// The threads that run the server: one io_context per thread, so that everything a client
// connection does (its reads and writes, its handler, its upstream calls) runs on the one thread
// that accepted it, without locks, strands or wake-ups of another thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace quorvant::net {

class Runtime {
 public:
  // `threads` io_contexts (at least one), each to be run by a thread of its own.
  explicit Runtime(unsigned threads);
  // Stops every io_context and joins the threads `start` or `run` began.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& context(unsigned index) { return *contexts_[index]; }
  // One executor per io_context, in order.
  std::vector<boost::asio::any_io_executor> executors() const;

  // Runs every io_context on a thread of its own, and returns.
  void start() { start_from(0); }
  // Runs the first io_context on the calling thread and every other one on a thread of its own
  // until `stop`, then joins those threads.
  void run();
  // Any thread: makes every io_context's `run` return as soon as it can.
  void stop();
  // Stops and joins; objects whose sockets belong to the io_contexts may be destroyed after this.
  void join();

 private:
  void start_from(unsigned first);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvant::net
