#include "server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvant {
namespace {

nlohmann::json stats_of(const AppState& state) { return nlohmann::json::parse(stats_json(state)); }

TEST(Stats, FreshStateShowsZeroesAndEmptyPerModel) {
  AppState state;
  const std::string body = stats_json(state);
  const auto stats = nlohmann::json::parse(body);
  EXPECT_EQ(stats["requests_processed"], 0);
  EXPECT_EQ(stats["per_model"], nlohmann::json::object());
  EXPECT_EQ(stats["remote"]["total_tokens"], 0);
  EXPECT_EQ(stats["llm"]["requests"], 0);
  EXPECT_EQ(stats["image_pipeline_enabled"], true);
  // Compact, keys in byte order, the configured endpoints reported as given.
  EXPECT_EQ(body.find(' '), std::string::npos);
  EXPECT_TRUE(body.starts_with(R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,)"));
  EXPECT_EQ(stats["local_llm"], state.config.llm.endpoint);
  EXPECT_EQ(stats["upstream"], state.config.server.upstream_url);
}

TEST(Stats, RecordOperationsFeedTheirCountersAndTheModelEntry) {
  AppState state;
  state.stats->write([](Stats& s) {
    s.record_llm("m", 10, 5);
    s.record_stream("m");
    s.record_bypass("b");
    s.record_remote("r", 3, 4);
    s.record_llm_stream("l");
    s.remote_stream_input_tokens += 100;
    s.llm_stream_output_tokens += 7;
    return 0;
  });
  const auto stats = stats_of(state);
  EXPECT_EQ(stats["llm"], (nlohmann::json{{"requests", 1}, {"stream_requests", 1}, {"input_tokens", 10},
                                          {"output_tokens", 5}, {"stream_input_tokens", 0},
                                          {"stream_output_tokens", 7}, {"total_tokens", 22}}));
  EXPECT_EQ(stats["per_model"]["m"], (nlohmann::json{{"requests", 1}, {"stream_requests", 1}, {"input_tokens", 10},
                                                     {"output_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(stats["remote"]["stream_requests"], 1);
  EXPECT_EQ(stats["remote"]["bypass_requests"], 1);
  EXPECT_EQ(stats["per_model"]["b"]["requests"], 1);
  EXPECT_EQ(stats["per_model"]["b"]["total_tokens"], 0);
  EXPECT_EQ(stats["remote"]["total_input_tokens"], 103);
  EXPECT_EQ(stats["remote"]["total_output_tokens"], 4);
  EXPECT_EQ(stats["remote"]["total_tokens"], 107);
  EXPECT_EQ(stats["per_model"]["l"]["stream_requests"], 1);
}

TEST(Stats, PerModelIsSortedByteWiseAndCountersWrap) {
  AppState state;
  state.stats->write([](Stats& s) {
    for (const char* name : {"b", "B", "a", "\xc3\xa9"}) s.record_bypass(name);
    s.llm_input_tokens = UINT64_MAX;
    s.record_llm("a", 2, 0);
    return 0;
  });
  const std::string body = stats_json(state);
  const auto keys_at = [&](const char* key) { return body.find(key); };
  EXPECT_LT(keys_at(R"("B":)"), keys_at(R"("a":)"));
  EXPECT_LT(keys_at(R"("b":)"), keys_at("\"\xc3\xa9\":"));
  EXPECT_EQ(stats_of(state)["llm"]["input_tokens"], 1);
}

}  // namespace
}  // namespace quorvant
