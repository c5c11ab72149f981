#pragma once

// Runs a test's coroutine on a fresh io_context. Whatever it leaves behind (servers still
// accepting, timers) is dropped with the context when the coroutine has finished.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvant::test {

// Only guards against a hang; no test relies on how long anything takes.
inline constexpr std::chrono::seconds kHangBound{60};

// Runs `make()` (a function returning an awaitable) on a strand of a context with `threads`
// threads, and returns its value; the test fails if it has not finished within the bound.
template <class F>
auto run_async(F&& make, unsigned threads = 1) {
  using Awaitable = std::invoke_result_t<F>;
  using T = typename Awaitable::value_type;
  boost::asio::io_context context(static_cast<int>(threads));
  std::exception_ptr crashed;
  bool finished = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};

  auto wrapper = [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await make();
    } else {
      result.emplace(co_await make());
    }
  };
  boost::asio::co_spawn(boost::asio::make_strand(context), wrapper, [&](std::exception_ptr e) {
    crashed = e;
    finished = true;
    context.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { context.run_for(kHangBound); });
  context.run_for(kHangBound);
  for (auto& worker : workers) worker.join();
  if (!finished) ADD_FAILURE() << "the test coroutine did not finish within " << kHangBound.count() << " s";
  if (crashed) std::rethrow_exception(crashed);
  if constexpr (!std::is_void_v<T>) {
    if (!result) throw std::runtime_error("the test coroutine gave no result");
    return std::move(*result);
  }
}

// Pauses the calling coroutine.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Waits until `condition` holds, checking every few milliseconds; bounded only by the hang guard.
inline boost::asio::awaitable<void> wait_until(std::function<bool()> condition) {
  while (!condition()) co_await sleep_for(std::chrono::milliseconds(5));
}

}  // namespace quorvant::test
