// The keyword classifier.
//
// Testing 74 keywords one by one against a long message is far too slow for the request path, so
// all keywords are compiled (at build time) into one automaton that finds the earliest group with
// a match in a single pass. ASCII text is read as it is, its capitals folding to small letters in
// the automaton's alphabet; only runs of other characters go through the full Unicode lower-case
// mapping, whose result for a character does not depend on its neighbours as far as ASCII letters
// are concerned (only the final sigma does, and both sigmas are non-ASCII).

#include "intent.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvant {

namespace {

struct KeywordGroup {
  Intent::Value intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// A blank at the end of a keyword belongs to it.
constexpr std::string_view kShell[] = {
    "list the", "show files", "ls ",        "dir ", "find ",    "grep ",  "count files", "how many",
    "search for", "look for", "run ", "execute ", "build", "compile", "test",
};
constexpr std::string_view kMeta[] = {
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
};
constexpr std::string_view kSimpleCode[] = {
    "fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner", "shorten",
    "simplify",
};
constexpr std::string_view kDebug[] = {
    "error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug",
};
constexpr std::string_view kVision[] = {
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
};
constexpr std::string_view kReview[] = {
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
};
constexpr std::string_view kArchitecture[] = {
    "design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement", "plan ",
};
constexpr std::string_view kExploration[] = {
    "how does", "how does this work", "where is", "find where", "understand", "explain", "document", "show me the",
};

// In the order of testing: the first group with a match decides.
constexpr KeywordGroup kGroups[] = {
    {Intent::Shell, 0.8f, "Matched shell-related keywords", kShell},
    {Intent::Meta, 0.9f, "Matched meta-question keywords", kMeta},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::Debug, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::Vision, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::Review, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords", kExploration},
};

constexpr std::uint8_t kNoGroup = 0xff;

constexpr std::size_t total_keyword_bytes() {
  std::size_t total = 0;
  for (const KeywordGroup& group : kGroups) {
    for (const std::string_view keyword : group.keywords) total += keyword.size();
  }
  return total;
}

constexpr std::size_t longest_keyword() {
  std::size_t longest = 0;
  for (const KeywordGroup& group : kGroups) {
    for (const std::string_view keyword : group.keywords) longest = std::max(longest, keyword.size());
  }
  return longest;
}

// The automaton's alphabet: one class per character that occurs in a keyword, class 0 for every
// other byte. A power of two, so a state's row starts at state << kClassBits.
constexpr std::size_t kClassBits = 5;
constexpr std::size_t kClasses = std::size_t{1} << kClassBits;

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  std::uint8_t count = 1;
  for (const KeywordGroup& group : kGroups) {
    for (const std::string_view keyword : group.keywords) {
      for (const char c : keyword) {
        auto& slot = classes[static_cast<unsigned char>(c)];
        if (slot == 0) slot = count++;
      }
    }
  }
  if (count > kClasses) throw "keyword alphabet too large";
  for (char c = 'A'; c <= 'Z'; ++c) {
    classes[static_cast<unsigned char>(c)] = classes[static_cast<unsigned char>(c - 'A' + 'a')];
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kClassOf = make_classes();
constexpr std::size_t kMaxStates = total_keyword_bytes() + 1;

// An Aho-Corasick automaton with every transition filled in. A state is held as the offset of
// its row (state << kClassBits); `group` gives, per state, the smallest group index of the
// keywords that end there.
struct Automaton {
  std::array<std::uint16_t, kMaxStates * kClasses> next{};
  std::array<std::uint8_t, kMaxStates> group{};
};

constexpr Automaton build_automaton() {
  Automaton automaton;
  auto& next = automaton.next;
  auto& group = automaton.group;
  group.fill(kNoGroup);
  // The trie, with row numbers; 0 means "no edge" because no edge leads back to the root.
  std::size_t states = 1;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    for (const std::string_view keyword : kGroups[g].keywords) {
      std::size_t state = 0;
      for (const char c : keyword) {
        auto& edge = next[state * kClasses + kClassOf[static_cast<unsigned char>(c)]];
        if (edge == 0) edge = static_cast<std::uint16_t>(states++);
        state = edge;
      }
      group[state] = std::min(group[state], static_cast<std::uint8_t>(g));
    }
  }
  // Breadth first: each state's fallback is complete before its children need it.
  std::array<std::uint16_t, kMaxStates> fallback{};
  std::array<std::uint16_t, kMaxStates> queue{};
  std::size_t head = 0;
  std::size_t tail = 0;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (next[c] != 0) queue[tail++] = next[c];
  }
  while (head < tail) {
    const std::size_t state = queue[head++];
    group[state] = std::min(group[state], group[fallback[state]]);
    for (std::size_t c = 0; c < kClasses; ++c) {
      auto& edge = next[state * kClasses + c];
      const std::uint16_t via_fallback = next[fallback[state] * kClasses + c];
      if (edge != 0) {
        fallback[edge] = via_fallback;
        queue[tail++] = edge;
      } else {
        edge = via_fallback;
      }
    }
  }
  for (auto& edge : next) edge = static_cast<std::uint16_t>(edge << kClassBits);
  return automaton;
}

constexpr Automaton kAutomaton = build_automaton();
static_assert(kMaxStates << kClassBits <= 0x10000, "states must fit 16 bits as row offsets");

struct Cursor {
  std::uint32_t row = 0;
  std::uint8_t best = kNoGroup;

  void step(unsigned char byte) {
    row = kAutomaton.next[row + kClassOf[byte]];
    best = std::min(best, kAutomaton.group[row >> kClassBits]);
  }
};

bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Below this, splitting the text gains nothing.
constexpr std::size_t kSplitThreshold = 1024;
// Steps between checks for the first group, which ends the search.
constexpr std::size_t kBlock = 256;

// Four cursors over four quarters of the text in lockstep, so the processor overlaps their
// table lookups. Each runs on past the start of the next quarter by a keyword's length, so every
// occurrence lies wholly in some cursor's range.
std::uint8_t scan_ascii(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size < kSplitThreshold) {
    Cursor cursor;
    for (std::size_t i = 0; i < size && cursor.best != 0; ++i) cursor.step(bytes[i]);
    return cursor.best;
  }
  const std::size_t quarter = size / 4;
  const unsigned char* starts[4] = {bytes, bytes + quarter, bytes + 2 * quarter, bytes + 3 * quarter};
  Cursor cursors[4];
  for (std::size_t offset = 0; offset < quarter; offset += kBlock) {
    const std::size_t end = std::min(quarter, offset + kBlock);
    for (std::size_t i = offset; i < end; ++i) {
      cursors[0].step(starts[0][i]);
      cursors[1].step(starts[1][i]);
      cursors[2].step(starts[2][i]);
      cursors[3].step(starts[3][i]);
    }
    if (std::min({cursors[0].best, cursors[1].best, cursors[2].best, cursors[3].best}) == 0) return 0;
  }
  constexpr std::size_t kOverlap = longest_keyword() - 1;
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = quarter; i < quarter + kOverlap; ++i) cursors[k].step(starts[k][i]);
  }
  for (const unsigned char* p = starts[3] + quarter; p < bytes + size; ++p) cursors[3].step(*p);
  return std::min({cursors[0].best, cursors[1].best, cursors[2].best, cursors[3].best});
}

// One cursor; ASCII bytes go in as they are, each run of other bytes lower-cased first.
std::uint8_t scan_mixed(std::string_view text) {
  Cursor cursor;
  std::string lowered;
  std::size_t i = 0;
  while (i < text.size() && cursor.best != 0) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      cursor.step(byte);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    lowered.clear();
    icu::StringByteSink<std::string> sink(&lowered);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data() + i, static_cast<int32_t>(end - i)), sink, nullptr,
                              status);
    for (const char c : lowered) cursor.step(static_cast<unsigned char>(c));
    i = end;
  }
  return cursor.best;
}

std::uint8_t scan(std::string_view text) { return is_ascii(text) ? scan_ascii(text) : scan_mixed(text); }

IntentClassification outcome(Intent intent, float confidence, std::string_view reasoning) {
  return IntentClassification{intent, confidence, std::string(reasoning), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const auto user = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const ChatMessage& message) { return message.role == MessageRole::User; });
  const auto no_user_message = [] { return outcome(Intent::Unknown, 0.3f, "No user message found"); };
  if (user == messages.rend()) return no_user_message();

  const MessageContent& content = user->content;
  std::uint8_t best = kNoGroup;
  if (const std::string* text = content.text()) {
    if (text->empty()) return no_user_message();
    best = scan(*text);
  } else {
    if (content.parts()->empty()) return no_user_message();
    // No keyword holds a line feed, so none can match across the one that joins two texts:
    // scanning each text on its own is the same as scanning the joined text.
    for (const ContentPart& part : *content.parts()) {
      const std::string* text = part.text();
      if (!text) continue;
      best = std::min(best, scan(*text));
      if (best == 0) break;
    }
  }
  if (best == kNoGroup) return outcome(Intent::Unknown, 0.3f, "No patterns matched, using default");
  const KeywordGroup& group = kGroups[best];
  return outcome(group.intent, group.confidence, group.reasoning);
}

}  // namespace quorvant
