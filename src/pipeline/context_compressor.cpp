// Context compression: long user messages cut to their first lines behind a notice.

#include "pipeline.hpp"

#include <algorithm>

namespace quorvant {

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t limit = config_.max_files_in_listing;
  // A final line feed ends the last line rather than starting an empty one.
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  const std::uint64_t lines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
  if (lines <= limit) return std::string(text);

  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  std::size_t start = 0;
  for (std::uint64_t kept = 0; kept < limit; ++kept) {
    // More lines than the limit, so each kept line has a line feed after it.
    const std::size_t feed = text.find('\n', start);
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    out.append(text.substr(start, end - start)).push_back('\n');
    start = feed + 1;
  }
  return out;
}

Result<std::vector<ChatMessage>> Pipeline::compress_context(std::span<const ChatMessage> messages) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    if (message.role != MessageRole::User) {
      out.push_back(message);
      continue;
    }
    // Every user message goes on as one text, shortened or not; its image parts stay behind, its
    // other members (those the client sent beyond the records' own included) go on unchanged.
    ChatMessage& compressed = out.emplace_back(message);
    compressed.content = MessageContent(compressor_.compress(message.content.text_content()));
  }
  return out;
}

}  // namespace quorvant
