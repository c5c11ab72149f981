/*
 * Checks how token usage is read from model answers, both streamed and whole. Streamed bytes pass
 * through three stages: a splitter turns arbitrary pieces into lines, a line is examined for a
 * usage object, and a scanner reports the figures found. Splitter and scanner keep unfinished text
 * between calls, so the tests feed the same bytes cut at many places and expect the same result.
 * Whole bodies are read by separate functions with more lenient rules for missing figures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server.hpp"

namespace quorvant {
namespace {

// One splitter takes all the pieces in order, so text left unfinished by one piece is continued by
// the next. Whatever is still unfinished after the last piece is not returned.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  net::SseLineSplitter splitter;
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    // The line arrives as a view, so it is copied into a string before the callback returns.
    splitter.feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
  }
  return lines;
}

// Keeps the usages apart instead of adding them up, so that a test can tell one event counted
// twice from a single larger one.
std::vector<TokenUsage> usage_of(const std::vector<std::string>& pieces) {
  SseUsageScanner scanner;
  std::vector<TokenUsage> found;
  for (const std::string& piece : pieces) scanner.feed(piece, [&](TokenUsage usage) { found.push_back(usage); });
  return found;
}

// A realistic stream: a role event, content deltas, the usage event with empty choices, the end.
const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"a\\nb\"},\"index\":0}],\"usage\":null}\r\n\r\n"
    ": keep-alive comment\n"
    "event: message\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34,\"total_tokens\":46}}\n\n"
    "data: [DONE]\n\n";

TEST(SseLineSplitter, LinesEndAtLineFeedsLessOneCarriageReturn) {
  // Just one carriage return is removed, and just before a line feed: "c\r\r\n" gives "c\r", and
  // the one inside "d\re" stays. The empty line is reported, the tail is not.
  EXPECT_EQ(lines_of({"a\nb\r\nc\r\r\n\r\nd\re\n", "tail without line feed"}),
            (std::vector<std::string>{"a", "b", "c\r", "", "d\re"}));
  // A carriage return at the end of one piece and its line feed in the next still pair up.
  EXPECT_EQ(lines_of({"data: x\r", "\nnext\n"}), (std::vector<std::string>{"data: x", "next"}));
}

TEST(SseLineSplitter, EverySplitOfTheSameBytesGivesTheSameLines) {
  const auto whole = lines_of({kStream});
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    // The second cut advances by 7 bytes to keep the number of pairs down. When both cuts coincide
    // or lie at an end, some pieces are empty, which must change nothing.
    for (std::size_t j = i; j <= kStream.size(); j += 7) {
      EXPECT_EQ(lines_of({kStream.substr(0, i), kStream.substr(i, j - i), kStream.substr(j)}), whole)
          << "split at " << i << " and " << j;
    }
  }
}

TEST(SseLineSplitter, OverlongUnfinishedLineIsDroppedWhole) {
  const std::size_t limit = net::SseLineSplitter::kCarryLimit;
  // A complete, valid usage event. Should the rest of a dropped line be taken for a new line, this
  // text would be counted as real usage.
  const std::string usage_line = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // The prefix "data: " has 6 bytes, so the whole is exactly the limit long. The case below that
  // cuts it at 40000 needs a limit of at least that, since substr throws beyond the end; its two
  // pieces add up to the limit plus 2.
  const std::string at_limit = "data: " + std::string(limit - 6, 'x');
  const std::string over_limit = at_limit + "x";
  const std::vector<Case> cases = {
      {"exactly the limit is kept", {at_limit, "\nnext\n"}, {at_limit, "next"}},
      {"one byte more is dropped, up to its line feed", {over_limit, "yyy\nnext\n"}, {"next"}},
      // The rest of the dropped line is never read as a line of its own, whatever it holds.
      {"the rest is not a line", {over_limit, usage_line + "\n"}, {}},
      {"dropped across several pieces", {over_limit, "yyy", "zzz", "\n" + usage_line + "\n"}, {usage_line}},
      {"the limit counts what is carried over, not what was there before",
       {"data: abc\n" + at_limit, "\n"},
       {"data: abc", at_limit}},
      {"growing past the limit over several pieces",
       {at_limit.substr(0, 40000), at_limit.substr(40000) + "xx", "\n"},
       {}},
      {"a long line completed within one piece is kept", {over_limit + over_limit + "\n"}, {over_limit + over_limit}},
  };
  // The limit bears on text held between two calls, not on line length as such: a line of twice
  // the limit plus 2 bytes passes when its line feed comes in the same piece.
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.pieces), c.lines) << c.name;
}

// A line counts when it starts with "data: ", the rest is one complete JSON text, and both figures
// are unsigned integers that are not both zero. A second space is accepted as JSON white space,
// while a missing one is not. Numbers written as 3.0 or 1e2 are refused although their values are
// whole. 18446744073709551615 is the largest 64-bit value, and one more no longer fits.
TEST(SseEventUsage, OnlyDataLinesWithBothFiguresCount) {
  struct Case {
    std::string line;
    std::optional<TokenUsage> usage;
  };
  const std::vector<Case> cases = {
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":34}})", TokenUsage{12, 34}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":5}})", TokenUsage{0, 5}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":-1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":3.0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":1e2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":"3"}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data:{"usage":{"prompt_tokens":12,"completion_tokens":34}})", std::nullopt},
      {R"(data:  {"usage":{"prompt_tokens":12,"completion_tokens":34}})", TokenUsage{12, 34}},
      {R"(DATA: {"usage":{"prompt_tokens":12,"completion_tokens":34}})", std::nullopt},
      {R"(event: {"usage":{"prompt_tokens":12,"completion_tokens":34}})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data: ", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":34}} trailing)", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":34})", std::nullopt},
      // Escaped member names are the same names; of a repeated member the last counts.
      {R"(data: {"us\u0061ge":{"prompt_tokens":7,"completion_tokens":8}})", TokenUsage{7, 8}},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":2,"completion_tokens":3}})",
       TokenUsage{2, 3}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       TokenUsage{18446744073709551615u, 1}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", std::nullopt},
      // An integer too large for 64 bits elsewhere is still JSON.
      {R"(data: {"id":123456789012345678901234567890,"usage":{"prompt_tokens":4,"completion_tokens":5}})",
       TokenUsage{4, 5}},
  };
  // An absent usage differs from one of zeroes, so a case expecting nullopt fails if the function
  // returns {0, 0}.
  for (const Case& c : cases) EXPECT_EQ(sse_event_usage(c.line), c.usage) << c.line;
}

TEST(SseUsageScanner, UsageSplitAtEveryByteIsCountedOnceWhenItsLineEnds) {
  // Settles the uncut result first; without it the loop below could report hundreds of failures
  // for one cause. The event whose usage is null adds nothing, which leaves a single entry.
  ASSERT_EQ(usage_of({kStream}), (std::vector<TokenUsage>{{12, 34}}));
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    EXPECT_EQ(usage_of({kStream.substr(0, i), kStream.substr(i)}), (std::vector<TokenUsage>{{12, 34}}))
        << "split at " << i;
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  // Builds a string of one character for each byte, so that every line, prefix and line ending is
  // cut everywhere at once.
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(usage_of(bytes), (std::vector<TokenUsage>{{12, 34}}));
}

TEST(SseUsageScanner, EveryUsageEventIsAddedAndAnUnfinishedLastLineIsNot) {
  const std::string event = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n";
  // Cumulative usage on every chunk: each one counts.
  EXPECT_EQ(usage_of({event + event, event}), (std::vector<TokenUsage>{{5, 1}, {5, 1}, {5, 1}}));
  // The final event without its line feed is never completed.
  EXPECT_EQ(usage_of({event, event.substr(0, event.size() - 1)}), (std::vector<TokenUsage>{{5, 1}}));
}

// Unlike a streamed event, a body with one figure missing or invalid still counts the other: 12
// prompt tokens alone give {12, 0}. A usage that is no object gives zeroes.
TEST(UpstreamUsage, WholeAnswersCountNonNegativeIntegersAndZeroOtherwise) {
  struct Case {
    std::string body;
    TokenUsage usage;
    bool json;
  };
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", {12, 5}, true},
      {R"({"usage":{"prompt_tokens":12}})", {12, 0}, true},
      {R"({"usage":{"prompt_tokens":-3,"completion_tokens":2.5}})", {0, 0}, true},
      {R"({"usage":[1,2]})", {0, 0}, true},
      {R"({"error":{"code":500}})", {0, 0}, true},
      {R"([1,2,3])", {0, 0}, true},
      {"  {\"usage\" : {\"completion_tokens\" : 9}}\n", {0, 9}, true},
      {"<html>Bad Gateway</html>", {0, 0}, false},
      {"", {0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upstream_usage(c.body), c.usage) << c.body;
    // Zeroes alone cannot tell JSON without usage from a body that is not JSON. The optional of
    // read_usage does: it is filled for the error object and empty for the HTML page and the empty
    // body.
    EXPECT_EQ(read_usage(c.body).has_value(), c.json) << c.body;
  }
}

}  // namespace
}  // namespace quorvant
