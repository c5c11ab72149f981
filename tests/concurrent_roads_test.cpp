// Many requests at once, on several threads, over every road: each answer arrives whole, and the
// shared counters add up exactly. First the streaming roads on one io_context run by two threads,
// then every road through the proxy's own router served as the program serves it, one io_context
// per thread with connections handed round. Built to be run under ThreadSanitizer too
// (`make tsan`), where it shows whether the shared state is touched safely.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "platform/runtime.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;

using test::kLocalModel;
constexpr std::string_view kRemoteModel = "gpt-test";

// The streaming roads, then the whole ones.
enum class Road {
  Remote,
  LocalByName,
  FastRoute,
  ContextOverflow,
  WholeBypass,
  WholeLocalByName,
  WholeFastRoute,
  WholePipeline
};
constexpr unsigned kStreamRoads = 4;
constexpr unsigned kAllRoads = 8;

bool streamed(Road road) { return static_cast<unsigned>(road) < kStreamRoads; }

struct Call {
  Road road;
  std::string body;
  std::uint64_t prompt_tokens;      // as the fakes count them: message bytes / 4
  std::uint64_t completion_tokens;  // the words asked for
  std::string answered_by;          // the fake whose words the answer holds
  std::vector<net::Header> headers = {{"authorization", "Bearer sk-concurrent"}};
};

// A whole (not streamed) chat request.
std::string whole_chat_json(std::string_view model, std::string_view text) {
  return nlohmann::json({{"model", model}, {"messages", {{{"role", "user"}, {"content", text}}}}}).dump();
}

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
    case Road::WholeBypass: break;
    case Road::WholeLocalByName:
      model = kLocalModel;
      answered_by = "fake-local";
      break;
    case Road::WholeFastRoute:
      text = "list the files" + directive;
      answered_by = "fake-local";
      break;
    case Road::WholePipeline:
      // The local fake classifies it as architecture work, which goes to the remote.
      text = "hi fake:intent=ARCHITECTURE" + directive;
      break;
  }
  const std::string body = streamed(road) ? test::chat_json(model, {{"user", text}}) : whole_chat_json(model, text);
  Call call{road, body, text.size() / 4, events, answered_by};
  if (road == Road::WholeBypass) call.headers.push_back({"x-quorvant-bypass", "true"});
  return call;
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
      case Road::WholeBypass:
        stats.record_bypass(kRemoteModel);
        stats.remote_input_tokens += call.prompt_tokens;
        stats.remote_output_tokens += call.completion_tokens;
        stats.model(kRemoteModel).input_tokens += call.prompt_tokens;
        stats.model(kRemoteModel).output_tokens += call.completion_tokens;
        break;
      case Road::WholeLocalByName:
      case Road::WholeFastRoute:
        stats.record_llm(kLocalModel, call.prompt_tokens, call.completion_tokens);
        break;
      case Road::WholePipeline:
        stats.record_remote(kRemoteModel, call.prompt_tokens, call.completion_tokens);
        break;
    }
  }
  return stats;
}

// Each caller's calls, the roads taken in turn from the first `roads`.
std::vector<std::vector<Call>> plan_calls(unsigned callers, unsigned calls_each, unsigned roads) {
  std::vector<std::vector<Call>> calls(callers);
  for (unsigned caller = 0; caller < callers; ++caller) {
    for (unsigned i = 0; i < calls_each; ++i) {
      const auto road = static_cast<Road>((caller + i) % roads);
      calls[caller].push_back(make_call(road, 1 + (caller * calls_each + i) % 5));
    }
  }
  return calls;
}

std::vector<Call> flattened(const std::vector<std::vector<Call>>& calls) {
  std::vector<Call> all;
  for (const auto& list : calls) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// The remote fake and the local one, whose small context refuses the overflow road's request.
struct Fakes {
  std::shared_ptr<fake::FakeModel> remote;
  std::shared_ptr<fake::FakeModel> local;

  Config proxy_config() const {
    Config config;
    config.server.upstream_url = remote->base_url() + "/v1";
    config.llm.endpoint = local->base_url() + "/v1/chat/completions";
    config.llm.model = std::string(kLocalModel);
    return config;
  }
};

asio::awaitable<Fakes> start_fakes() {
  fake::FakeModelOptions remote_options;
  remote_options.name = "remote";
  fake::FakeModelOptions local_options;
  local_options.name = "local";
  local_options.context_tokens = 64;
  auto remote = co_await fake::FakeModel::start(remote_options);
  auto local = co_await fake::FakeModel::start(local_options);
  if (!remote || !local) throw std::runtime_error("a fake model did not start");
  co_return Fakes{remote.value(), local.value()};
}

// Every caller posts its calls one after the other, all callers at once, each on a strand of its
// own so that they run on every thread of the calling coroutine's io_context. Returns once all
// have their replies.
asio::awaitable<void> replay(net::HttpClient& client, const std::string& url, const std::vector<std::vector<Call>>& calls,
                             std::vector<std::vector<test::StreamReply>>& replies) {
  replies.assign(calls.size(), {});
  std::atomic<std::size_t> finished{0};
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t caller = 0; caller < calls.size(); ++caller) {
    asio::co_spawn(
        asio::make_strand(executor),
        [&, caller]() -> asio::awaitable<void> {
          for (const Call& call : calls[caller]) {
            std::vector<net::Header> headers = call.headers;
            replies[caller].push_back(co_await test::post_and_read(client, url, call.body, std::move(headers)));
          }
          ++finished;
        },
        asio::detached);
  }
  co_await test::wait_until([&] { return finished == calls.size(); });
}

TEST(ConcurrentRoads, StreamsOnSeveralThreadsArriveWholeAndAreCountedExactlyOnce) {
  constexpr unsigned kCallers = 8;
  constexpr unsigned kCallsEach = 6;
  const std::vector<std::vector<Call>> calls = plan_calls(kCallers, kCallsEach, kStreamRoads);
  const std::vector<Call> all_calls = flattened(calls);
  std::vector<std::vector<test::StreamReply>> replies;
  Stats stats;
  std::size_t remote_seen = 0;
  std::size_t local_seen = 0;
  std::size_t local_with_credentials = 0;

  test::run_async(
      [&]() -> asio::awaitable<void> {
        const Fakes fakes = co_await start_fakes();
        auto proxy = co_await test::start_road_proxy(fakes.proxy_config());
        auto client = test::test_client();
        co_await replay(*client, proxy.url("/stream"), calls, replies);

        stats = proxy.stats();
        remote_seen = fakes.remote->requests().size();
        for (const auto& request : fakes.local->requests()) {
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

// Every road, many clients at once, through the proxy's router on a runtime of one io_context per
// thread: each connection lives on the thread it was handed to, and every thread serves some.
TEST(ConcurrentRoads, EveryRoadOnThreadsOfTheirOwnAnswersWholeAndCountsExactly) {
  constexpr unsigned kWorkers = 3;
  constexpr unsigned kCallers = 12;
  constexpr unsigned kCallsEach = 8;
  const std::vector<std::vector<Call>> calls = plan_calls(kCallers, kCallsEach, kAllRoads);
  const std::vector<Call> all_calls = flattened(calls);
  std::vector<std::vector<test::StreamReply>> replies;
  Stats stats;
  std::uint64_t requests_processed = 0;
  std::string stats_answer;
  std::set<std::thread::id> handler_threads;
  std::vector<std::thread::id> worker_threads(kWorkers);

  net::Runtime runtime(kWorkers);
  for (unsigned i = 0; i < kWorkers; ++i) {
    // Each noted by its own thread in its own slot; read after the runtime has been joined.
    asio::post(runtime.context(i), [&worker_threads, i] { worker_threads[i] = std::this_thread::get_id(); });
  }
  test::run_async(
      [&]() -> asio::awaitable<void> {
        runtime.start();
        const Fakes fakes = co_await start_fakes();
        auto proxy = co_await test::start_chat_proxy(fakes.proxy_config(), runtime.executors());
        auto client = test::test_client();
        co_await replay(*client, proxy.url("/v1/chat/completions"), calls, replies);

        auto answer = co_await test::post_and_read(*client, proxy.url("/stats"), "{}");
        stats_answer = answer.body;
        stats = proxy.stats();
        requests_processed = proxy.state->requests_processed->read([](std::uint64_t n) { return n; });
        handler_threads = proxy.handler_threads();
        // The proxy's connections end with the runtime's io_contexts, its listener with this one.
        runtime.join();
      },
      2);

  for (unsigned caller = 0; caller < kCallers; ++caller) {
    ASSERT_EQ(replies[caller].size(), kCallsEach);
    for (unsigned i = 0; i < kCallsEach; ++i) {
      const Call& call = calls[caller][i];
      const test::StreamReply& reply = replies[caller][i];
      const std::string where = fmt::format("caller {} call {} road {}", caller, i, static_cast<int>(call.road));
      EXPECT_EQ(reply.status, 200u) << where << ": " << reply.error;
      EXPECT_FALSE(reply.cut) << where;
      EXPECT_NE(reply.body.find(call.answered_by), std::string::npos) << where;
      if (streamed(call.road)) {
        EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n")) << where;
      }
    }
  }
  const Stats expected = expected_stats(all_calls);
  EXPECT_EQ(stats, expected);
  EXPECT_EQ(requests_processed, all_calls.size());
  // The /stats answer is built from the same counters (nothing ran after the load).
  const auto shown = nlohmann::json::parse(stats_answer);
  EXPECT_EQ(shown["requests_processed"], all_calls.size());
  EXPECT_EQ(shown["remote"]["bypass_requests"], expected.bypass_requests);
  EXPECT_EQ(shown["llm"]["requests"], expected.llm_requests);
  EXPECT_EQ(shown["per_model"][std::string(kLocalModel)]["stream_requests"],
            expected.per_model.at(std::string(kLocalModel)).stream_requests);
  EXPECT_EQ(handler_threads, std::set<std::thread::id>(worker_threads.begin(), worker_threads.end()));
}

}  // namespace
}  // namespace quorvant
