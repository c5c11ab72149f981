// The classifier that asks the local model, and the reading of its answer.

#include "intent.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvant {

namespace asio = boost::asio;

// Sixteen lines joined by line feeds, none after the last.
const std::string_view IntentClassifier::kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", \"sub_intent\": "
    "optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

namespace {

constexpr std::string_view kUserRequestLead = "\n\nUser request:\n";
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

bool is_empty(const MessageContent& content) {
  if (const std::string* text = content.text()) return text->empty();
  const MessageContent::Parts* parts = content.parts();
  return !parts || parts->empty();
}

// Leading and trailing characters with the Unicode White_Space property removed. Stops at a byte
// sequence that is not UTF-8.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// From the first `open` to the last `close`, both included, when the last `close` is not before
// the first `open`.
std::optional<std::string_view> outermost(std::string_view text, char open, char close) {
  const auto first = text.find(open);
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.rfind(close);
  if (last == std::string_view::npos || last < first) return std::nullopt;
  return text.substr(first, last - first + 1);
}

// Where the JSON of a model's answer is expected. After a ```json fence the first "[" is taken
// before any "{", even a "[" inside the object; such an answer then does not parse, and the
// caller falls back to the keyword classifier.
std::string_view json_candidate(std::string_view answer) {
  if (const auto fence = answer.find(kJsonFence); fence != std::string_view::npos) {
    auto start = answer.find('[', fence);
    if (start == std::string_view::npos) start = answer.find('{', fence);
    if (start != std::string_view::npos) {
      const auto end = answer.find(kFence, start);
      return answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
  }
  if (auto object = outermost(answer, '{', '}')) return *object;
  if (auto array = outermost(answer, '[', ']')) return *array;
  return trim_white_space(answer);
}

// Rounds to the nearest single-precision value, beyond the largest one to infinity, as the
// hardware does; done by hand because the language leaves out-of-range conversions undefined.
float to_single(double value) {
  // Halfway between the largest single-precision value and 2^128: from here on ties and beyond
  // round to infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  constexpr float kLargest = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= kOverflow) return value > 0 ? kInfinity : -kInfinity;
  if (std::fabs(value) > kLargest) return value > 0 ? kLargest : -kLargest;
  return static_cast<float>(value);
}

}  // namespace

Result<IntentClassifier> IntentClassifier::create(LlmConfig llm, RoutingConfig routing, RequestCompat compat) {
  auto client = LlmClient::create(std::move(llm), compat);
  if (!client) return std::move(client).error();
  return IntentClassifier(std::move(client).value(), std::move(routing));
}

asio::awaitable<Result<IntentClassification>> IntentClassifier::classify(std::span<const ChatMessage> messages) const {
  // The user's text goes in verbatim: the model reads it as text, nothing here interprets it.
  std::string text;
  if (routing_.fast_classifier_kind() == FastClassifierKind::Assistant) {
    // Asked about the words the assistant classifier reads, not about an assistant's reminders.
    const UsersWords words = users_words(messages);
    if (words.pieces.empty()) co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
    text = words.joined();
  } else {
    const ChatMessage* user = last_user_message(messages);
    if (user == nullptr || is_empty(user->content)) {
      co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
    }
    text = user->content.text_content();
  }
  std::string prompt;
  prompt.reserve(kClassificationPrompt.size() + kUserRequestLead.size() + text.size());
  prompt.append(kClassificationPrompt).append(kUserRequestLead).append(text);

  std::vector<ChatMessage> question(2);
  question[0].role = MessageRole::System;
  question[0].content = MessageContent(std::string(kSystemMessage));
  question[1].role = MessageRole::User;
  question[1].content = MessageContent(std::move(prompt));

  auto answer = co_await llm_.chat_completion(std::move(question));
  if (!answer) co_return std::move(answer).error();
  const auto& choices = answer.value().choices;
  const std::string answer_text = choices.empty() ? std::string() : choices.front().message.content.text_content();
  co_return parse_classification_response(answer_text);
}

Result<IntentClassification> IntentClassifier::parse_classification_response(std::string_view answer) {
  // The project's reader gives the error texts; its normal form is then read for the members.
  auto document = JsonValue::parse(json_candidate(answer));
  if (!document) {
    return Error::intent(fmt::format("Failed to parse intent classification: {}", document.error().to_string()));
  }
  const nlohmann::json value = nlohmann::json::parse(document.value().text, nullptr, false);

  IntentClassification classification{Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt};
  if (!value.is_object()) return classification;
  const auto member = [&](const char* name) -> const nlohmann::json* {
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
  };
  if (const auto* intent = member("intent"); intent && intent->is_string()) {
    classification.intent = Intent::from_str(intent->get_ref<const std::string&>());
  }
  if (const auto* confidence = member("confidence"); confidence && confidence->is_number()) {
    classification.confidence = to_single(confidence->get<double>());
  }
  if (const auto* reasoning = member("reasoning"); reasoning && reasoning->is_string()) {
    classification.reasoning = reasoning->get<std::string>();
  }
  if (const auto* sub_intent = member("sub_intent"); sub_intent && sub_intent->is_string()) {
    classification.sub_intent = sub_intent->get<std::string>();
  }
  return classification;
}

}  // namespace quorvant
