#include "platform/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quorvant::json {
namespace {

template <class T>
std::string written(void (*append)(std::string&, T), T value) {
  std::string out = "<";  // text already in the buffer stays in front
  append(out, value);
  return out.substr(1);
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f stays, so does \xc3\xa9 and \xf0\x9f\x98\x80", "\"\x7f stays, so does \xc3\xa9 and \xf0\x9f\x98\x80\""},
      // Long enough for the eight-byte steps, with escapes inside and at the ends of words.
      {"0123456\"89abcdef\nhijklmnopqrstuv\\", R"("0123456\"89abcdef\nhijklmnopqrstuv\\")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(written(append_string, std::string_view(text)), json) << json;
  // A text that was never given any bytes (a default view points nowhere) is the empty string too.
  EXPECT_EQ(written(append_string, std::string_view()), R"("")");
}

// Every byte at every position of a string longer than two sixteen-byte blocks reads back the
// same, also next to a second escaped byte anywhere after it.
TEST(JsonWriter, StringsReadBackUnchanged) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (std::size_t second = at; second < base.size(); ++second) {
        std::string text = base;
        text[second] = '"';
        text[at] = static_cast<char>(byte);
        const std::string json = written(append_string, std::string_view(text));
        ASSERT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << "byte " << byte << " at " << at;
      }
    }
  }
  // Long texts pass through the writer's buffer in several pieces.
  std::string long_text;
  for (int i = 0; long_text.size() < 20000; ++i) long_text += (i % 3 == 0) ? "plain text \x01\n" : "\"quoted\"\t\u00e9";
  EXPECT_EQ(nlohmann::json::parse(written(append_string, std::string_view(long_text))).get<std::string>(), long_text);
  // Text that grows sixfold, every byte escaped in the longest form, fills the buffer fastest.
  const std::string controls(10000, '\x01');
  std::string expected = "\"";
  for (std::size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
  EXPECT_EQ(written(append_string, std::string_view(controls)), expected + "\"");
}

// What append_string writes is the written form and reads back as the text, for every byte below
// 0x80 at every position of a string long enough for the reader's blocks of sixty-four and their
// tail, next to an escaped quote; every other spelling of the same text is not the written form
// (raw control characters only where they may stand).
void check_written_form(RawControls controls) {
  std::string base;
  while (base.size() < 150) base += "abcdefghijklmnopqrstuvwxyz0123456789";
  base.resize(150);
  for (int byte = 0; byte < 0x80; ++byte) {
    for (const std::size_t at : {0, 1, 15, 16, 62, 63, 64, 65, 86, 87, 120, 127, 128, 149}) {
      // Whole, and cut short enough to be read from the padded tail alone.
      for (const std::size_t size : {base.size(), at + 1, at + 9}) {
        std::string text = base.substr(0, std::min(size, base.size()));
        text[(at + 7) % text.size()] = '"';
        text[at] = static_cast<char>(byte);
        const std::string json = written(append_string, std::string_view(text));
        const std::string_view inner = std::string_view(json).substr(1, json.size() - 2);
        ASSERT_TRUE(is_written_form(inner, controls)) << json;
        std::string read = "<";
        ASSERT_TRUE(append_written_form(read, inner, controls)) << json;
        ASSERT_EQ(read, "<" + text) << json;
      }
    }
  }
  const std::string_view others[] = {
      "\\/",      "\\u00e9", "\\u00E9", "\\u001F", "\\u000a", "\\u0022", "\\u005c", "\\u0041",
      "\\ud83d\\ude00", "\\u01",   "\\x",     "\t",       "\x01",     "\x1f",     "\\",
  };
  for (const std::string_view other : others) {
    if (controls == RawControls::Refused && static_cast<unsigned char>(other[0]) < 0x20) continue;
    for (const std::size_t at : {0, 40, 63, 64, 100, 146}) {
      const std::string json = base.substr(0, at) + std::string(other) + base.substr(at);
      EXPECT_FALSE(is_written_form(json, controls)) << json;
      std::string read;
      EXPECT_FALSE(append_written_form(read, json, controls)) << json;
    }
    EXPECT_FALSE(is_written_form("ab" + std::string(other), controls)) << other;
  }
}

TEST(JsonWriter, WrittenFormIsWhatAppendStringWritesAndNothingElse) { check_written_form(RawControls::Possible); }

// The same when only the escapes are looked at, of texts a reader has checked for raw control
// characters.
TEST(JsonWriter, WrittenFormOfCheckedTextsIsWhatAppendStringWritesAndNothingElse) {
  check_written_form(RawControls::Refused);
}

TEST(JsonWriter, SinglePrecisionShortestNotation) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {0.8f, "0.8"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {0.000001f, "0.000001"},
      {0.0000025f, "0.0000025"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(written(append_float, value), text);
}

TEST(JsonWriter, DoublePrecisionShortestNotation) {
  const std::pair<double, const char*> cases[] = {
      {1e3, "1000.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {-0.0, "-0.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(written(append_double, value), text);
}

TEST(JsonWriter, Integers) {
  EXPECT_EQ(written(append_uint, std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(written(append_int, std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(written(append_uint, std::uint64_t{0}), "0");
}

}  // namespace
}  // namespace quorvant::json
