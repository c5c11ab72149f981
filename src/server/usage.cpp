#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "server.hpp"

namespace quorvant {

namespace {

// Texts up to this size are read by one parser per thread, kept warm between calls; a larger one
// gets a parser of its own, so no thread keeps the memory of one large answer for good.
constexpr std::size_t kSharedParserLimit = 64 * 1024;

std::optional<std::uint64_t> count_of(simdjson::dom::element value) {
  std::uint64_t n = 0;
  // Only integer tokens qualify: get_uint64 refuses fractions, exponents and negative numbers.
  if (value.get_uint64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

std::optional<UsageFigures> figures_of(simdjson::dom::element root) {
  UsageFigures figures;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return figures;
  // Of a repeated member the last one counts, as everywhere else the proxy reads JSON.
  std::optional<simdjson::dom::element> usage;
  for (const auto field : object) {
    if (field.key == "usage") usage = field.value;
  }
  simdjson::dom::object members;
  if (!usage || usage->get_object().get(members) != simdjson::SUCCESS) return figures;
  for (const auto field : members) {
    if (field.key == "prompt_tokens") figures.prompt_tokens = count_of(field.value);
    if (field.key == "completion_tokens") figures.completion_tokens = count_of(field.value);
  }
  return figures;
}

// The SIMD parser refuses integers beyond 64 bits, which are valid JSON; such rare texts are read
// again by a reader that takes them as floating-point numbers.
std::optional<UsageFigures> figures_by_fallback(std::string_view json) {
  const auto document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  UsageFigures figures;
  if (!document.is_object()) return figures;
  const auto usage = document.find("usage");
  if (usage == document.end() || !usage->is_object()) return figures;
  const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto value = usage->find(key);
    if (value == usage->end()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
  };
  figures.prompt_tokens = count("prompt_tokens");
  figures.completion_tokens = count("completion_tokens");
  return figures;
}

std::optional<UsageFigures> parse_with(simdjson::dom::parser& parser, std::string_view json) {
  simdjson::dom::element root;
  const auto error = parser.parse(json.data(), json.size(), true).get(root);
  if (error == simdjson::NUMBER_ERROR) return figures_by_fallback(json);
  if (error != simdjson::SUCCESS) return std::nullopt;
  return figures_of(root);
}

}  // namespace

std::optional<UsageFigures> read_usage(std::string_view json) {
  if (json.size() > kSharedParserLimit) {
    simdjson::dom::parser parser;
    return parse_with(parser, json);
  }
  thread_local simdjson::dom::parser parser;
  return parse_with(parser, json);
}

TokenUsage upstream_usage(std::string_view body) {
  const UsageFigures figures = read_usage(body).value_or(UsageFigures{});
  return {figures.prompt_tokens.value_or(0), figures.completion_tokens.value_or(0)};
}

std::optional<TokenUsage> sse_event_usage(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return std::nullopt;
  const std::string_view document = line.substr(kData.size());
  if (document == "[DONE]") return std::nullopt;
  // Most events are content deltas. One that neither spells the member name nor holds an escape
  // (through which a key could spell it) cannot carry usage, and is passed over unparsed.
  if (document.find("usage") == std::string_view::npos && document.find('\\') == std::string_view::npos) {
    return std::nullopt;
  }
  const auto figures = read_usage(document);
  if (!figures || !figures->prompt_tokens || !figures->completion_tokens) return std::nullopt;
  if (*figures->prompt_tokens == 0 && *figures->completion_tokens == 0) return std::nullopt;
  return TokenUsage{*figures->prompt_tokens, *figures->completion_tokens};
}

}  // namespace quorvant
