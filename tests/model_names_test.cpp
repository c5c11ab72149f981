// Model names come from clients: however many and however long, /stats keeps a bounded number of
// them and counts the rest in one member beside "per_model", so that every figure still adds up.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_model.hpp"
#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/road_rig.hpp"

namespace quorvant {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The sum of one key over every model entry and the folded member.
std::uint64_t over_all_models(const json& stats, std::string_view key) {
  std::uint64_t sum = stats["per_model_other"][key].get<std::uint64_t>();
  for (const auto& [name, entry] : stats["per_model"].items()) sum += entry[key].get<std::uint64_t>();
  return sum;
}

TEST(ModelNames, ManyNamesAndLongNamesAreFoldedAndEveryFigureAddsUp) {
  constexpr int kShortNames = 5000;
  constexpr int kLongNames = 100;
  json stats;
  test::run_async([&]() -> asio::awaitable<void> {
    fake::FakeModelOptions options;
    options.name = "remote";
    auto remote = co_await fake::FakeModel::start(options);
    if (!remote) throw std::runtime_error(remote.error().to_string());
    Config config;
    config.server.upstream_url = remote.value()->base_url() + "/v1";
    config.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
    auto proxy = co_await test::start_chat_proxy(std::move(config));
    auto client = test::test_client();
    // Whole requests with the bypass header and streamed ones in turn, both counted per model.
    for (int i = 0; i < kShortNames + kLongNames; ++i) {
      const std::string model =
          i < kShortNames ? fmt::format("m-{:04}", i) : fmt::format("{:03}{}", i, std::string(100 * 1024, 'n'));
      const bool stream = i % 2 == 1;
      std::string body = fmt::format(R"({{"model":{},"stream":{},"messages":[{{"role":"user","content":"hi"}}]}})",
                                     json(model).dump(), stream);
      std::vector<net::Header> headers = {{"x-quorvant-bypass", "true"}};
      const test::StreamReply reply = co_await test::post_and_read(*client, proxy.url("/v1/chat/completions"),
                                                                   std::move(body), std::move(headers));
      EXPECT_EQ(reply.status, 200u) << i;
      if (reply.status != 200) co_return;
    }
    const test::StreamReply answer = co_await test::post_and_read(*client, proxy.url("/stats"), "");
    stats = json::parse(answer.body);
  });
  test::LogCapture::instance().clear();  // a hundred lines of 100 KB each are no use any more

  ASSERT_EQ(stats["per_model"].size(), Stats::kModelsKept);
  // The first names to come keep their entries; every name shown is within the bound.
  EXPECT_TRUE(stats["per_model"].contains("m-0000"));
  EXPECT_TRUE(stats["per_model"].contains(fmt::format("m-{:04}", Stats::kModelsKept - 1)));
  EXPECT_FALSE(stats["per_model"].contains(fmt::format("m-{:04}", Stats::kModelsKept)));
  for (const auto& [name, entry] : stats["per_model"].items()) EXPECT_LE(name.size(), Stats::kModelNameLimit);

  const json& other = stats["per_model_other"];
  const std::uint64_t folded = kShortNames + kLongNames - Stats::kModelsKept;
  EXPECT_EQ(other["requests"].get<std::uint64_t>() + other["stream_requests"].get<std::uint64_t>(), folded);
  const json& remote = stats["remote"];
  EXPECT_EQ(remote["bypass_requests"], (kShortNames + kLongNames) / 2);
  EXPECT_EQ(remote["stream_requests"], (kShortNames + kLongNames) / 2);
  EXPECT_EQ(over_all_models(stats, "requests"), remote["bypass_requests"]);
  EXPECT_EQ(over_all_models(stats, "stream_requests"), remote["stream_requests"]);
  EXPECT_EQ(over_all_models(stats, "input_tokens"), remote["total_input_tokens"]);
  EXPECT_EQ(over_all_models(stats, "output_tokens"), remote["total_output_tokens"]);
  EXPECT_GT(remote["total_output_tokens"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace quorvant
