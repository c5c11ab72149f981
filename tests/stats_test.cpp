/*
 * Checks the JSON text that stats_json renders from the counters held in an AppState. Apart from
 * the fresh-state check, the tests change those counters inside a function passed to
 * state.stats->write, and one also goes through account. They then look at the result in one of
 * two ways: parsed, for values and membership, or as raw text, for spacing and key order. A count
 * usually lands twice, in a global total and in the entry of its model, so the expected numbers
 * follow both.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvant {
namespace {

// Parsing drops spacing and member order, because nlohmann::json keeps objects sorted itself.
// Checks on either must search the raw text of stats_json instead.
nlohmann::json stats_of(const AppState& state) { return nlohmann::json::parse(stats_json(state)); }

TEST(Stats, FreshStateShowsZeroesAndEmptyPerModel) {
  AppState state;
  const std::string body = stats_json(state);
  const auto stats = nlohmann::json::parse(body);
  EXPECT_EQ(stats["requests_processed"], 0);
  EXPECT_EQ(stats["per_model"], nlohmann::json::object());
  // The overflow member is left out entirely until a name has been folded into it, while
  // "per_model" is present as an empty object from the start.
  EXPECT_FALSE(stats.contains("per_model_other"));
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
    // These two additions change only the global totals. They name no model, so no per_model entry
    // may move with them.
    s.remote_stream_input_tokens += 100;
    s.llm_stream_output_tokens += 7;
    return 0;
  });
  const auto stats = stats_of(state);
  // The total covers whole answers and streams: 10 + 5 + 0 + 7 = 22. The one stream request comes
  // from "l", since record_stream("m") counts as a remote stream.
  EXPECT_EQ(stats["llm"], (nlohmann::json{{"requests", 1}, {"stream_requests", 1}, {"input_tokens", 10},
                                          {"output_tokens", 5}, {"stream_input_tokens", 0},
                                          {"stream_output_tokens", 7}, {"total_tokens", 22}}));
  // The entry holds 10 + 5 = 15 tokens. The 7 stream tokens added directly to the global counter
  // are not in it.
  EXPECT_EQ(stats["per_model"]["m"], (nlohmann::json{{"requests", 1}, {"stream_requests", 1}, {"input_tokens", 10},
                                                     {"output_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(stats["remote"]["stream_requests"], 1);
  EXPECT_EQ(stats["remote"]["bypass_requests"], 1);
  EXPECT_EQ(stats["per_model"]["b"]["requests"], 1);
  EXPECT_EQ(stats["per_model"]["b"]["total_tokens"], 0);
  // Whole answers and streams are summed here too: 3 + 100 = 103 in and 4 out, which gives 107.
  EXPECT_EQ(stats["remote"]["total_input_tokens"], 103);
  EXPECT_EQ(stats["remote"]["total_output_tokens"], 4);
  EXPECT_EQ(stats["remote"]["total_tokens"], 107);
  EXPECT_EQ(stats["per_model"]["l"]["stream_requests"], 1);
}

TEST(Stats, PerModelIsSortedByteWiseAndCountersWrap) {
  AppState state;
  state.stats->write([](Stats& s) {
    // In byte order these are B (0x42), a (0x61), b (0x62) and then the two-byte é, which starts
    // with 0xC3. A sort that ignored case would put "a" before "B".
    for (const char* name : {"b", "B", "a", "\xc3\xa9"}) s.record_bypass(name);
    // One below the wrap to zero: adding 2 gives 0 and then 1, the value expected at the end.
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

// Names come from clients: past the bounds their counts go to one member beside "per_model".
TEST(Stats, PerModelKeepsABoundedSetOfShortNamesAndFoldsTheRest) {
  const std::string longest(Stats::kModelNameLimit, 'n');
  const std::string too_long = longest + "n";
  AppState state;
  state.stats->write([&](Stats& s) {
    s.record_bypass(longest);
    s.record_bypass(too_long);
    // Counting starts at 1 because the longest name already holds one place, so this loop fills
    // the map to exactly kModelsKept entries.
    for (std::size_t i = 1; i < Stats::kModelsKept; ++i) s.record_bypass(fmt::format("m{:04}", i));
    return 0;
  });
  // Room is left below both bounds: nothing is folded yet, and /stats reads as without them.
  auto stats = stats_of(state);
  EXPECT_EQ(stats["per_model"].size(), Stats::kModelsKept);
  EXPECT_EQ(stats["per_model"][longest]["requests"], 1);
  // The single request is that of the name one character over the limit. The name of exactly
  // kModelNameLimit characters keeps its own entry.
  EXPECT_EQ(stats["per_model_other"], (nlohmann::json{{"requests", 1}, {"stream_requests", 0}, {"input_tokens", 0},
                                                      {"output_tokens", 0}, {"total_tokens", 0}}));

  // The map is full: a new name is folded, a known one still counts under its own.
  state.stats->write([&](Stats& s) {
    s.record_llm("new", 3, 4);
    s.record_stream("m0001");
    return 0;
  });
  account(*state.stats, {TallyKind::RemoteStreamUsage, "another new", {5, 6}});
  stats = stats_of(state);
  EXPECT_EQ(stats["per_model"].size(), Stats::kModelsKept);
  EXPECT_FALSE(stats["per_model"].contains("new"));
  EXPECT_EQ(stats["per_model"]["m0001"]["stream_requests"], 1);
  // "new" adds one request with 3 and 4 tokens to the earlier one, and "another new" adds 5 and 6
  // tokens but no request: 2 requests, 3 + 5 = 8 in, 4 + 6 = 10 out.
  EXPECT_EQ(stats["per_model_other"], (nlohmann::json{{"requests", 2}, {"stream_requests", 0}, {"input_tokens", 8},
                                                      {"output_tokens", 10}, {"total_tokens", 18}}));
}

}  // namespace
}  // namespace quorvant
