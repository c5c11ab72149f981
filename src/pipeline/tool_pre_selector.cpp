// Tool pre-selection: commands proposed for requests that stay local.

#include "pipeline.hpp"

#include "pipeline/text.hpp"

#include <algorithm>

namespace quorvant {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return text.find(pattern) != std::string_view::npos; });
}

}  // namespace

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  std::span<const ChatMessage> messages) const {
  if (!config_.enabled) return {};
  // Single precision on both sides: a confidence of exactly 0.8 does not qualify.
  const bool confident_code = classification.intent == Intent::SimpleCode && classification.confidence > 0.8f;
  if (classification.intent == Intent::Shell || confident_code) return extract_commands(messages);
  return {};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(std::span<const ChatMessage> messages) {
  const ChatMessage* user = last_user_message(messages);
  if (user == nullptr) return {};
  // No pattern holds a line feed, so none can match across the one that joins two text parts:
  // the joined text serves as well as the parts one by one.
  const std::string text = detail::to_lower(user->content.text_content());

  std::vector<LocalCommand> commands;
  if (contains_any(text, {"list", "show", "what's in"})) {
    if (contains_any(text, {"src"})) {
      commands.push_back({"ls", {"-la", "src"}});
    } else if (contains_any(text, {"test"})) {
      commands.push_back({"ls", {"-la", "tests"}});
    }
  }
  if (contains_any(text, {"count", "how many"}) && contains_any(text, {"file"})) {
    commands.push_back({"find", {".", "-type", "f"}});
  }
  return commands;
}

}  // namespace quorvant
