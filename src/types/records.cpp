#include "types.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <ostream>

namespace quorvant {

namespace {

constexpr std::string_view kIntentNames[] = {
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
};

// Full upper-case mapping never maps a character to nothing, so a text of more characters than
// the longest name ("ARCHITECTURE") cannot name an intent; four bytes is the longest UTF-8 character.
constexpr std::size_t kLongestIntentText = 12 * 4;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode upper-casing, locale-independent (root locale), so that ß becomes SS and the
// long s becomes S.
std::string to_upper(std::string_view text) {
  std::string upper;
  if (is_ascii(text)) {
    upper.assign(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  icu::StringByteSink<std::string> sink(&upper);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return {};
  return upper;
}

}  // namespace

std::string_view as_str(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Developer: return "developer";
    case MessageRole::Function: return "function";
  }
  return "user";
}

const ChatMessage* last_user_message(std::span<const ChatMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_tag_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_name_char(char c) {
  return is_tag_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
}

// The length of the tagged element that `text` opens with ("<name ...>...</name>" or
// "<name .../>"); none when it does not open with a whole one.
std::optional<std::size_t> tagged_element_length(std::string_view text) {
  if (text.size() < 2 || text[0] != '<' || !is_tag_name_start(text[1])) return std::nullopt;
  std::size_t name_end = 2;
  while (name_end < text.size() && is_tag_name_char(text[name_end])) ++name_end;
  if (name_end < text.size() && text[name_end] != '>' && text[name_end] != '/' && !is_blank(text[name_end])) {
    return std::nullopt;
  }
  const auto open_end = text.find('>', name_end);
  if (open_end == std::string_view::npos) return std::nullopt;
  if (text[open_end - 1] == '/') return open_end + 1;
  const std::string closing = fmt::format("</{}>", text.substr(1, name_end - 1));
  const auto close = text.find(closing, open_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return close + closing.size();
}

bool has_own_text(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_blank(c); }) && !is_only_tagged_blocks(text);
}

}  // namespace

bool is_only_tagged_blocks(std::string_view text) {
  for (;;) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    if (text.empty()) return true;
    const auto length = tagged_element_length(text);
    if (!length) return false;
    text.remove_prefix(*length);
  }
}

bool holds_own_words(const ChatMessage& message) {
  if (message.role != MessageRole::User) return false;
  const MessageContent& content = message.content;
  if (const std::string* text = content.text()) return has_own_text(*text);
  const MessageContent::Parts* parts = content.parts();
  if (!parts) return false;
  return std::any_of(parts->begin(), parts->end(), [](const ContentPart& part) {
    const std::string* text = part.text();
    return text == nullptr || has_own_text(*text);
  });
}

std::optional<std::size_t> current_turn_start(std::span<const ChatMessage> messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (holds_own_words(messages[i])) return i;
  }
  return std::nullopt;
}

namespace {

bool is_fence_mark(char c) { return c == '`' || c == '~'; }

// A fence that opens a block in `line`: a run of three or more backticks (or tildes, at the
// start of the line) followed by nothing but an info word ("python") to the line's end. A run
// with more of its mark after it on the line is inline code, which stays among the words.
struct FenceOpening {
  std::size_t at = 0;  // in the line
  char mark = '`';
  std::size_t run = 0;
};

std::optional<FenceOpening> fence_opening(std::string_view line) {
  for (const char mark : {'`', '~'}) {
    const auto at = line.find(std::string_view(mark == '`' ? "```" : "~~~"));
    if (at == std::string_view::npos) continue;
    if (mark == '~' && line.find_first_not_of(" \t") != at) continue;
    std::size_t end = at;
    while (end < line.size() && line[end] == mark) ++end;
    std::string_view info = line.substr(end);
    while (!info.empty() && is_blank(info.back())) info.remove_suffix(1);
    while (!info.empty() && is_blank(info.front())) info.remove_prefix(1);
    const bool one_word = std::none_of(info.begin(), info.end(), [](char c) { return is_blank(c) || is_fence_mark(c); });
    if (one_word) return FenceOpening{at, mark, end - at};
  }
  return std::nullopt;
}

// The end of the run of at least `run` marks that closes a block, searched from `from`; the
// text's end when the block is never closed.
std::size_t fence_closing(std::string_view text, std::size_t from, char mark, std::size_t run) {
  const std::string marks(run, mark);
  const auto at = text.find(marks, from);
  if (at == std::string_view::npos) return text.size();
  std::size_t end = at + run;
  while (end < text.size() && text[end] == mark) ++end;
  return end;
}

class WordsReader {
 public:
  explicit WordsReader(UsersWords& words) : words_(words) {}

  void read(std::string_view text) {
    if (is_only_tagged_blocks(text)) {
      words_.tagged_bytes += text.size();
      return;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const auto newline = text.find('\n', at);
      const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
      const std::size_t next_line = newline == std::string_view::npos ? text.size() : newline + 1;
      const std::string_view line = text.substr(at, line_end - at);
      if (const auto element = tagged_block_end(text, at, line_end)) {
        words_.tagged_bytes += *element - at;
        at = *element;
        continue;
      }
      if (const auto fence = fence_opening(line)) {
        keep(text, at, at + fence->at);
        const std::size_t end = fence_closing(text, next_line, fence->mark, fence->run);
        words_.fenced_bytes += end - (at + fence->at);
        at = end;
        continue;
      }
      keep(text, at, next_line);
      at = next_line;
    }
  }

 private:
  // Where a tagged element that starts the line at `at` (after blanks) ends, line feed included,
  // when nothing but blanks follows it on its last line.
  static std::optional<std::size_t> tagged_block_end(std::string_view text, std::size_t at, std::size_t line_end) {
    std::size_t first = at;
    while (first < line_end && is_blank(text[first])) ++first;
    if (first == line_end || text[first] != '<') return std::nullopt;
    const auto length = tagged_element_length(text.substr(first));
    if (!length) return std::nullopt;
    std::size_t end = first + *length;
    while (end < text.size() && text[end] != '\n' && is_blank(text[end])) ++end;
    if (end < text.size() && text[end] != '\n') return std::nullopt;
    return end < text.size() ? end + 1 : end;
  }

  // Keeps text[from, to) unless it is blank, joined to the piece it continues.
  void keep(std::string_view text, std::size_t from, std::size_t to) {
    const std::string_view kept = text.substr(from, to - from);
    if (std::all_of(kept.begin(), kept.end(), is_blank)) return;
    words_.length += kept.size();
    auto& pieces = words_.pieces;
    if (!pieces.empty() && pieces.back().data() + pieces.back().size() == kept.data()) {
      pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + kept.size());
    } else {
      pieces.push_back(kept);
    }
  }

  UsersWords& words_;
};

}  // namespace

std::string UsersWords::joined() const {
  std::string text;
  text.reserve(length + pieces.size());
  for (const std::string_view piece : pieces) {
    if (!text.empty()) text.push_back('\n');
    text.append(piece);
  }
  return text;
}

UsersWords users_words(const ChatMessage& message) {
  UsersWords words;
  WordsReader reader(words);
  if (const std::string* text = message.content.text()) {
    reader.read(*text);
  } else if (const MessageContent::Parts* parts = message.content.parts()) {
    for (const ContentPart& part : *parts) {
      if (const std::string* text = part.text()) reader.read(*text);
    }
  }
  return words;
}

UsersWords users_words(std::span<const ChatMessage> messages) {
  const std::optional<std::size_t> turn = current_turn_start(messages);
  return turn ? users_words(messages[*turn]) : UsersWords();
}

const std::string* ContentPart::text() const {
  const auto* part = std::get_if<Text>(&value);
  return part ? &part->text : nullptr;
}

const ImageUrl* ContentPart::image_url() const {
  const auto* part = std::get_if<Image>(&value);
  return part ? &part->image_url : nullptr;
}

std::string MessageContent::text_content() const {
  if (const std::string* plain = text()) return *plain;
  if (absent()) return {};
  std::size_t size = 0;
  for (const ContentPart& part : *parts()) {
    if (const std::string* t = part.text()) size += t->size() + 1;
  }
  std::string joined;
  joined.reserve(size);
  bool first = true;
  for (const ContentPart& part : *parts()) {
    const std::string* t = part.text();
    if (!t) continue;
    if (!first) joined.push_back('\n');
    joined.append(*t);
    first = false;
  }
  return joined;
}

bool MessageContent::contains(std::string_view pattern) const {
  if (pattern.empty()) return true;
  if (const std::string* plain = text()) return std::string_view(*plain).find(pattern) != std::string_view::npos;
  if (absent()) return false;
  // The texts are joined by line feeds, so a pattern without one can only occur inside one text.
  if (pattern.find('\n') == std::string_view::npos) {
    return std::any_of(parts()->begin(), parts()->end(), [&](const ContentPart& part) {
      const std::string* t = part.text();
      return t && std::string_view(*t).find(pattern) != std::string_view::npos;
    });
  }
  return std::string_view(text_content()).find(pattern) != std::string_view::npos;
}

std::ostream& operator<<(std::ostream& out, const MessageContent& content) {
  if (const std::string* plain = content.text()) return out << *plain;
  return out << content.text_content();
}

std::string ReadError::to_string() const {
  if (path.empty()) return error.to_string();
  return path + ": " + error.to_string();
}

std::string_view Intent::as_str() const { return kIntentNames[value_]; }

Intent Intent::from_str(std::string_view text) {
  if (text.size() > kLongestIntentText) return Unknown;
  const std::string upper = to_upper(text);
  for (const Value value : kAll) {
    if (upper == kIntentNames[value]) return value;
  }
  if (upper == "SIMPLECODE") return SimpleCode;
  return Unknown;
}

std::ostream& operator<<(std::ostream& out, Intent intent) { return out << intent.as_str(); }

std::string_view as_str(Route route) {
  switch (route) {
    case Route::LocalOnly: return "local_only";
    case Route::LocalThenRemote: return "local_then_remote";
    case Route::RemoteOnly: return "remote_only";
    case Route::Cached: return "cached";
  }
  return "remote_only";
}

std::ostream& operator<<(std::ostream& out, Route route) { return out << as_str(route); }

}  // namespace quorvant
