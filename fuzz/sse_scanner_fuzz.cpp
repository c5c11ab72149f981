// The usage tap's scanning of an event stream, on arbitrary bytes split into arbitrary pieces.
//
// The same bytes must give the same usage events however the upstream happens to cut them: whole,
// one byte at a time, or in pieces of random sizes (`pieces.hpp`). The events must be those of the stream's complete lines read
// one by one, and the usage of each line must agree with a second, independent JSON reader.
//
// The tap relays each piece as it came and only reads it through a view, so the bytes relayed
// are the bytes received by construction; what can go wrong is the counting, checked here.
//
// The line splitter keeps at most 65,536 bytes of an unfinished line; a longer line is read or
// dropped depending on where the pieces end, so inputs holding one are not compared.

#include "fuzz_check.hpp"
#include "pieces.hpp"
#include "platform/sse_lines.hpp"
#include "server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvant::SseUsageScanner;
using quorvant::TokenUsage;

std::string describe(const std::vector<TokenUsage>& events) {
  std::string text;
  for (const TokenUsage& usage : events) text += fmt::format("({}, {}) ", usage.prompt_tokens, usage.completion_tokens);
  return text.empty() ? "none" : text;
}

// The complete lines of the whole stream: what lies before each line feed, less one carriage
// return right before it. The bytes after the last line feed are no line.
std::vector<std::string_view> complete_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  for (std::size_t end = stream.find('\n'); end != std::string_view::npos; end = stream.find('\n')) {
    lines.push_back(stream.substr(0, end));
    stream.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The simdjson reader nests at most 1024 levels deep; deeper documents are refused there.
constexpr int kDeepestCompared = 1000;

// The usage of one line by nlohmann-json, or nothing when that reader cannot tell: the document
// nests deeper than the main reader goes, or starts with a byte-order mark, which nlohmann-json
// passes over and JSON itself does not allow, or holds a NUL byte, which nlohmann-json takes for the
// end of its input.
std::optional<std::optional<TokenUsage>> independent_usage(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return std::optional<TokenUsage>();
  const std::string_view document = line.substr(kData.size());
  if (document == "[DONE]") return std::optional<TokenUsage>();
  if (document.starts_with("\xEF\xBB\xBF") || document.find('\0') != std::string_view::npos) return std::nullopt;
  int deepest = 0;
  const auto track_depth = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    deepest = std::max(deepest, depth);
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(document, track_depth, false);
  if (deepest >= kDeepestCompared) return std::nullopt;
  if (value.is_discarded() || !value.is_object()) return std::optional<TokenUsage>();
  const auto usage = value.find("usage");
  if (usage == value.end() || !usage->is_object()) return std::optional<TokenUsage>();
  const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto figure = usage->find(key);
    if (figure == usage->end()) return std::nullopt;
    if (figure->is_number_unsigned()) return figure->get<std::uint64_t>();
    if (figure->is_number_integer() && figure->get<std::int64_t>() >= 0) return figure->get<std::uint64_t>();
    return std::nullopt;
  };
  const auto prompt = count("prompt_tokens");
  const auto completion = count("completion_tokens");
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::optional<TokenUsage>();
  return std::optional<TokenUsage>(TokenUsage{*prompt, *completion});
}

std::vector<TokenUsage> scan(const std::vector<std::string_view>& pieces) {
  SseUsageScanner scanner;
  std::vector<TokenUsage> events;
  for (const std::string_view piece : pieces) scanner.feed(piece, [&](TokenUsage usage) { events.push_back(usage); });
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = complete_lines(stream);

  bool all_lines_short = true;
  std::vector<TokenUsage> expected;
  for (const std::string_view raw : lines) {
    all_lines_short = all_lines_short && raw.size() <= quorvant::net::SseLineSplitter::kCarryLimit;
    const std::string_view line = without_cr(raw);
    const std::optional<TokenUsage> usage = quorvant::sse_event_usage(line);
    if (usage) expected.push_back(*usage);
    if (const auto independent = independent_usage(line)) {
      FUZZ_CHECK(*independent == usage, fmt::format("line {:?}: usage {} here, {} by nlohmann-json", std::string(line),
                                                    describe(usage ? std::vector{*usage} : std::vector<TokenUsage>()),
                                                    describe(*independent ? std::vector{**independent}
                                                                          : std::vector<TokenUsage>())));
    }
  }
  if (!all_lines_short) return 0;

  const auto whole = scan({stream});
  FUZZ_CHECK(whole == expected, "whole stream: " + describe(whole) + "; line by line: " + describe(expected));

  const auto byte_by_byte = scan(quorvant::fuzz::single_bytes(stream));
  FUZZ_CHECK(byte_by_byte == expected, "byte by byte: " + describe(byte_by_byte) + "; whole: " + describe(expected));

  const auto in_pieces = scan(quorvant::fuzz::random_pieces(stream));
  FUZZ_CHECK(in_pieces == expected, "random pieces: " + describe(in_pieces) + "; whole: " + describe(expected));
  return 0;
}
