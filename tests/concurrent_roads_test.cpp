// Many streamed requests at once, on a runtime with several threads, over every streaming road:
// each answer arrives whole, and the shared counters add up exactly. Built to be run under
// ThreadSanitizer too (`make tsan`), where it shows whether the shared state is touched safely.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;

using test::kLocalModel;
constexpr std::string_view kRemoteModel = "gpt-test";

enum class Road { Remote, LocalByName, FastRoute, ContextOverflow };

struct Call {
  Road road;
  std::string body;
  std::uint64_t prompt_tokens;      // as the fakes count them: message bytes / 4
  std::uint64_t completion_tokens;  // the words asked for
  std::string answered_by;          // the fake whose words the answer holds
};

Call make_call(Road road, unsigned events) {
  const std::string directive = fmt::format(" fake:events={}", events);
  std::string model(kRemoteModel);
  std::string text = "hi" + directive;
  std::string answered_by = "fake-remote";
  switch (road) {
    case Road::Remote: break;
    case Road::LocalByName:
      model = kLocalModel;
      answered_by = "fake-local";
      break;
    case Road::FastRoute:
      text = "list the files" + directive;
      answered_by = "fake-local";
      break;
    case Road::ContextOverflow:
      // More than the local fake's 64 tokens: refused there, sent again to the remote.
      model = kLocalModel;
      text = std::string(400, 'x') + directive;
      break;
  }
  return {road, test::chat_json(model, {{"user", text}}), text.size() / 4, events, answered_by};
}

// What the counters must show after `calls`, road by road.
Stats expected_stats(const std::vector<Call>& calls) {
  Stats stats;
  for (const Call& call : calls) {
    switch (call.road) {
      case Road::Remote:
        stats.remote_stream_requests += 1;
        stats.remote_stream_input_tokens += call.prompt_tokens;
        stats.remote_stream_output_tokens += call.completion_tokens;
        stats.model(kRemoteModel).stream_requests += 1;
        stats.model(kRemoteModel).input_tokens += call.prompt_tokens;
        stats.model(kRemoteModel).output_tokens += call.completion_tokens;
        break;
      case Road::LocalByName:
      case Road::FastRoute:
        stats.llm_stream_requests += 1;
        stats.llm_stream_input_tokens += call.prompt_tokens;
        stats.llm_stream_output_tokens += call.completion_tokens;
        stats.model(kLocalModel).stream_requests += 1;
        stats.model(kLocalModel).input_tokens += call.prompt_tokens;
        stats.model(kLocalModel).output_tokens += call.completion_tokens;
        break;
      case Road::ContextOverflow:
        // Counted as a local stream when sent, its usage read from the remote's answer.
        stats.llm_stream_requests += 1;
        stats.remote_stream_input_tokens += call.prompt_tokens;
        stats.remote_stream_output_tokens += call.completion_tokens;
        stats.model(kLocalModel).stream_requests += 1;
        stats.model(kLocalModel).input_tokens += call.prompt_tokens;
        stats.model(kLocalModel).output_tokens += call.completion_tokens;
        break;
    }
  }
  return stats;
}

TEST(ConcurrentRoads, StreamsOnSeveralThreadsArriveWholeAndAreCountedExactlyOnce) {
  constexpr unsigned kCallers = 8;
  constexpr unsigned kCallsEach = 6;
  std::vector<std::vector<Call>> calls(kCallers);
  std::vector<Call> all_calls;
  for (unsigned caller = 0; caller < kCallers; ++caller) {
    for (unsigned i = 0; i < kCallsEach; ++i) {
      const auto road = static_cast<Road>((caller + i) % 4);
      calls[caller].push_back(make_call(road, 1 + (caller * kCallsEach + i) % 5));
      all_calls.push_back(calls[caller].back());
    }
  }
  std::vector<std::vector<test::StreamReply>> replies(kCallers);
  Stats stats;
  std::size_t remote_seen = 0;
  std::size_t local_seen = 0;
  std::size_t local_with_credentials = 0;

  test::run_async(
      [&]() -> asio::awaitable<void> {
        fake::FakeModelOptions remote_options;
        remote_options.name = "remote";
        fake::FakeModelOptions local_options;
        local_options.name = "local";
        local_options.context_tokens = 64;
        auto remote = co_await fake::FakeModel::start(remote_options);
        auto local = co_await fake::FakeModel::start(local_options);
        if (!remote || !local) throw std::runtime_error("a fake model did not start");

        Config config;
        config.server.upstream_url = remote.value()->base_url() + "/v1";
        config.llm.endpoint = local.value()->base_url() + "/v1/chat/completions";
        config.llm.model = std::string(kLocalModel);
        auto proxy = co_await test::start_road_proxy(std::move(config));
        auto client = test::test_client();
        const std::string url = proxy.url("/stream");

        std::atomic<unsigned> finished{0};
        const auto executor = co_await asio::this_coro::executor;
        for (unsigned caller = 0; caller < kCallers; ++caller) {
          // Each caller on a strand of its own, so callers run on both threads at once.
          asio::co_spawn(
              asio::make_strand(executor),
              [&, caller]() -> asio::awaitable<void> {
                for (const Call& call : calls[caller]) {
                  std::vector<net::Header> headers = {{"authorization", "Bearer sk-concurrent"}};
                  replies[caller].push_back(co_await test::post_and_read(*client, url, call.body, std::move(headers)));
                }
                ++finished;
              },
              asio::detached);
        }
        co_await test::wait_until([&] { return finished == kCallers; });

        stats = proxy.stats();
        remote_seen = remote.value()->requests().size();
        for (const auto& request : local.value()->requests()) {
          ++local_seen;
          for (const auto& header : request.headers) local_with_credentials += header.name == "authorization";
        }
      },
      2);

  std::size_t to_remote = 0;
  std::size_t to_local = 0;
  for (unsigned caller = 0; caller < kCallers; ++caller) {
    ASSERT_EQ(replies[caller].size(), kCallsEach);
    for (unsigned i = 0; i < kCallsEach; ++i) {
      const Call& call = calls[caller][i];
      const test::StreamReply& reply = replies[caller][i];
      const std::string where = fmt::format("caller {} call {}", caller, i);
      EXPECT_EQ(reply.status, 200u) << where << ": " << reply.error;
      EXPECT_FALSE(reply.cut) << where;
      EXPECT_NE(reply.body.find(call.answered_by), std::string::npos) << where;
      EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n")) << where;
      to_remote += call.road == Road::Remote || call.road == Road::ContextOverflow;
      to_local += call.road != Road::Remote;
    }
  }
  EXPECT_EQ(remote_seen, to_remote);
  EXPECT_EQ(local_seen, to_local);
  EXPECT_EQ(local_with_credentials, 0u);

  Stats expected = expected_stats(all_calls);
  EXPECT_EQ(stats.per_model, expected.per_model);
  EXPECT_EQ(stats.remote_stream_requests, expected.remote_stream_requests);
  EXPECT_EQ(stats.remote_stream_input_tokens, expected.remote_stream_input_tokens);
  EXPECT_EQ(stats.remote_stream_output_tokens, expected.remote_stream_output_tokens);
  EXPECT_EQ(stats.llm_stream_requests, expected.llm_stream_requests);
  EXPECT_EQ(stats.llm_stream_input_tokens, expected.llm_stream_input_tokens);
  EXPECT_EQ(stats.llm_stream_output_tokens, expected.llm_stream_output_tokens);
  EXPECT_EQ(stats.stream_mid_errors, 0u);
}

}  // namespace
}  // namespace quorvant
