// The reading of the local model's classification answer, on arbitrary text.
//
// Any answer gives a classification or an Intent error with its fixed lead, never a crash.
//
// The JSON cut out of an answer is read by the project's generic JSON reader, whose normal form
// is then read again by nlohmann-json for the members. So the same bytes are also given to both
// readers whole: they must agree on whether the text is JSON and, when it is, on its value, and
// the normal form must read back as itself.

#include "fuzz_check.hpp"
#include "intent.hpp"
#include "types.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The project's reader refuses values nested deeper than 128 levels; nlohmann-json goes on.
constexpr int kDeepestCompared = 120;

void check_classification(std::string_view answer) {
  const auto classification = quorvant::IntentClassifier::parse_classification_response(answer);
  if (classification) return;
  const quorvant::Error& error = classification.error();
  FUZZ_CHECK(error.kind() == quorvant::ErrorKind::Intent, "failed as " + error.debug());
  FUZZ_CHECK(error.message().starts_with("Failed to parse intent classification: "), error.message());
}

void check_json_value(std::string_view text) {
  // nlohmann-json passes over a leading byte-order mark, which JSON itself does not allow, and
  // takes a NUL byte for the end of its input.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return;
  int deepest = 0;
  const auto track_depth = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    deepest = std::max(deepest, depth);
    return true;
  };
  const nlohmann::json independent = nlohmann::json::parse(text, track_depth, false);
  if (deepest >= kDeepestCompared) return;

  const auto value = quorvant::JsonValue::parse(text);
  FUZZ_CHECK(value.has_value() != independent.is_discarded(),
             value ? "read as JSON here only: " + value.value().text
                   : "read as JSON by nlohmann-json only; here: " + value.error().to_string());
  if (!value) return;
  const std::string& normal = value.value().text;
  FUZZ_CHECK(nlohmann::json::parse(normal, nullptr, false) == independent,
             "the normal form " + normal + " is another value than nlohmann-json's " + independent.dump());
  const auto again = quorvant::JsonValue::parse(normal);
  FUZZ_CHECK(again.has_value() && again.value().text == normal, "the normal form " + normal + " is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  check_classification(answer);
  check_json_value(answer);
  return 0;
}
