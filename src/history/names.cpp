// The fixed names of a row's codes, the bounds of its texts, and the summary's window.

#include "history.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvant::history {

namespace {

// Turns the codes of a row into fixed names and back, cuts texts to a byte limit, and parses the
// summary's window. Each name table is indexed by the enum's numeric value, so `as_str` and the
// `*_named` lookups are inverses as long as table and enum keep the same order. Model names and
// `Name` share one cutting helper, which shortens a long text instead of refusing it.
constexpr std::array<std::string_view, 2> kFronts = {"chat", "messages"};
constexpr std::array<std::string_view, 2> kDestinations = {"local", "remote"};
// In declaration order of Reason.
constexpr std::array<std::string_view, 16> kReasons = {
    "bypass",           "local_model_named",  "keyword_match",    "budget_exceeded",
    "no_local_match",   "intent_rule",        "model_classifier", "keyword_fallback",
    "low_confidence",   "local_overflow",     "pipeline_fallback", "assistant_match",
    "assistant_fallback", "background_model", "stalled_turn",     "local_unreachable",
};
// Catches a reason added at the end without a name; it compares only the count, so two swapped
// names would still compile.
static_assert(kReasons.size() == static_cast<std::size_t>(Reason::LocalUnreachable) + 1);

template <class Code, std::size_t N>
std::optional<Code> code_named(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<Code>(found - names.begin());
}

// The length of the longest prefix of `text` within `limit` bytes that ends on a character
// boundary (a UTF-8 continuation byte never starts the part cut off).
std::size_t boundary_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // `text[end]` is the first byte cut off, in range because the text is longer than the limit.
  // With "aé" (61 C3 A9) and limit 2, A9 is a continuation byte, so the cut moves back to 1 and
  // keeps "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string_view as_str(Front front) { return kFronts[static_cast<std::size_t>(front)]; }
std::string_view as_str(Destination destination) { return kDestinations[static_cast<std::size_t>(destination)]; }
std::string_view as_str(Reason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

std::optional<Front> front_named(std::string_view name) { return code_named<Front>(kFronts, name); }
std::optional<Destination> destination_named(std::string_view name) {
  return code_named<Destination>(kDestinations, name);
}
std::optional<Reason> reason_named(std::string_view name) { return code_named<Reason>(kReasons, name); }

void bound_model_name(std::string& name) { name.resize(boundary_within(name, kModelNameLimit)); }

Name::Name(std::string_view text) {
  size_ = static_cast<std::uint8_t>(boundary_within(text, kCapacity));
  std::copy_n(text.data(), size_, bytes_.data());
}

std::optional<Window> parse_window(std::string_view text) {
  // Needs at least one digit and a unit; refusing a leading zero also rules out an empty window
  // such as "0h".
  if (text.size() < 2 || text.front() == '0') return std::nullopt;
  std::uint64_t count = 0;
  const std::string_view digits = text.substr(0, text.size() - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Refuses a number too large for 64 bits, and digits followed by anything else, as in "1x5h".
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  std::uint64_t minutes_per_unit = 0;
  switch (text.back()) {
    case 'm': minutes_per_unit = 1; break;
    case 'h': minutes_per_unit = 60; break;
    case 'd': minutes_per_unit = 24 * 60; break;
    default: return std::nullopt;
  }
  constexpr std::uint64_t kMostMinutes = kMaxHistoryDays * 24 * 60;
  // Dividing the limit keeps a huge count from overflowing the multiplication below.
  if (count > kMostMinutes / minutes_per_unit) return std::nullopt;
  return Window{std::string(text), std::chrono::minutes(count * minutes_per_unit)};
}

}  // namespace quorvant::history
