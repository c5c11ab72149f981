// The keyword classifier.
//
// Testing 74 keywords one by one against a long message is far too slow for the request path.
// Vectorscan (Hyperscan's portable fork) searches all of them at once, caseless, with SIMD
// literal matchers that skip most bytes unread; its caseless matching folds ASCII only, which is
// the same as the automaton below for every text that holds no character whose lower case spells
// ASCII (the Kelvin sign is a k). Those texts, and every text on a machine Vectorscan does not
// run on, go to the automaton.
//
// The automaton: all keywords compiled (at build time) into one automaton that finds the earliest
// group with a match in a single pass, in four interleaved streams over a long text so that the
// processor overlaps their table lookups. ASCII is read as it is, its capitals folding to small letters in
// the automaton's alphabet, so no lower-cased copy is made. Other characters matter only through
// the ASCII letters their lower case may hold (the Kelvin sign is a k): those that do not change
// when lower-cased stop every keyword, the others go through ICU's full mapping one at a time.
// Mapping character by character gives the same ASCII as mapping the whole text: the one
// context-dependent mapping of the root locale, the final sigma, yields a sigma either way.

#include "intent.hpp"

#include <hs.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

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
// keywords that end there. The states where some keyword ends are numbered last, so a scan
// needs one comparison per byte and looks up the group only when it reaches one.
struct Automaton {
  std::array<std::uint16_t, kMaxStates * kClasses> next{};
  std::array<std::uint8_t, kMaxStates> group{};
  std::uint32_t first_match_row = 0;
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
  // Renumber: the root stays first, the states that end a keyword go last.
  std::array<std::uint16_t, kMaxStates> renumbered{};
  std::size_t count = 0;
  for (const bool ends_keyword : {false, true}) {
    for (std::size_t state = 0; state < states; ++state) {
      if ((group[state] != kNoGroup) == ends_keyword) renumbered[state] = static_cast<std::uint16_t>(count++);
    }
    if (!ends_keyword) automaton.first_match_row = static_cast<std::uint32_t>(count << kClassBits);
  }
  Automaton result;
  result.first_match_row = automaton.first_match_row;
  result.group.fill(kNoGroup);
  for (std::size_t state = 0; state < states; ++state) {
    result.group[renumbered[state]] = group[state];
    for (std::size_t c = 0; c < kClasses; ++c) {
      result.next[renumbered[state] * kClasses + c] =
          static_cast<std::uint16_t>(renumbered[next[state * kClasses + c]] << kClassBits);
    }
  }
  return result;
}

constexpr Automaton kAutomaton = build_automaton();
static_assert(kMaxStates << kClassBits <= 0x10000, "states must fit 16 bits as row offsets");

struct Cursor {
  std::uint32_t row = 0;
  std::uint8_t best = kNoGroup;

  void step(unsigned char byte) {
    row = kAutomaton.next[row + kClassOf[byte]];
    if (row >= kAutomaton.first_match_row) [[unlikely]] {
      best = std::min(best, kAutomaton.group[row >> kClassBits]);
    }
  }
  // A character outside every keyword: every byte outside the alphabet leads back to the root.
  void stop() { row = 0; }
};

// One stream over a stretch of the text.
struct Stream {
  const unsigned char* at = nullptr;
  const unsigned char* end = nullptr;  // a character that starts before it is read whole
  Cursor cursor;
};

// Feeds the lower case of the (non-ASCII) character at `at` of `length` bytes.
void step_lowered(Cursor& cursor, const unsigned char* at, std::int32_t length) {
  char lowered[32];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t size = icu::CaseMap::utf8ToLower("", 0, reinterpret_cast<const char*>(at), length, lowered,
                                                      sizeof lowered, nullptr, status);
  if (U_FAILURE(status)) {
    cursor.stop();
    return;
  }
  for (std::int32_t i = 0; i < size; ++i) cursor.step(static_cast<unsigned char>(lowered[i]));
}

// Reads the stream up to `limit`, finishing a character that runs past it (but not past
// `text_end`).
void read_any(Stream& stream, const unsigned char* limit, const unsigned char* text_end) {
  while (stream.at < limit) {
    const unsigned char byte = *stream.at;
    if (byte < 0x80) {
      stream.cursor.step(byte);
      ++stream.at;
      continue;
    }
    const auto available = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(text_end - stream.at, 16));
    std::int32_t length = 0;
    UChar32 character = 0;
    U8_NEXT(stream.at, length, available, character);
    if (character >= 0 && u_hasBinaryProperty(character, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      step_lowered(stream.cursor, stream.at, length);
    } else {
      stream.cursor.stop();
    }
    stream.at += length;
  }
}

// Eight bytes at a time, the tail included.
bool is_ascii(std::string_view text) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    bits |= word;
  }
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

bool all_ascii(const unsigned char* at, std::size_t size) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, at + i, 8);
    bits |= word;
  }
  return (bits & 0x8080808080808080ULL) == 0;
}

// Below this, splitting the text gains nothing.
constexpr std::size_t kSplitThreshold = 1024;
// Bytes per stream between checks; a multiple of eight.
constexpr std::size_t kBlock = 128;

// Four streams over four quarters of the text. Each runs on past the start of the next quarter
// by more than any keyword can span (four bytes a character), so every occurrence lies wholly in
// one stream; the group found first in order wins whichever stream finds it.
std::uint8_t scan_by_automaton(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  if (text.size() < kSplitThreshold) {
    Stream stream{begin, end, {}};
    read_any(stream, end, end);
    return stream.cursor.best;
  }
  constexpr std::size_t kOverlap = 4 * longest_keyword();
  const std::size_t quarter = text.size() / 4;
  std::array<Stream, 4> streams;
  for (std::size_t k = 0; k < 4; ++k) {
    const unsigned char* start = begin + k * quarter;
    while (k != 0 && start < end && (*start & 0xC0) == 0x80) ++start;  // not inside a character
    streams[k] = {start, k == 3 ? end : std::min(end, begin + (k + 1) * quarter + kOverlap), {}};
  }
  const auto best = [&] {
    return std::min({streams[0].cursor.best, streams[1].cursor.best, streams[2].cursor.best, streams[3].cursor.best});
  };
  for (;;) {
    const auto near_end = [](const Stream& s) { return s.end - s.at < std::ptrdiff_t{kBlock}; };
    if (std::any_of(streams.begin(), streams.end(), near_end)) break;
    if (std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return all_ascii(s.at, kBlock); })) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        streams[0].cursor.step(streams[0].at[i]);
        streams[1].cursor.step(streams[1].at[i]);
        streams[2].cursor.step(streams[2].at[i]);
        streams[3].cursor.step(streams[3].at[i]);
      }
      for (Stream& stream : streams) stream.at += kBlock;
    } else {
      for (Stream& stream : streams) read_any(stream, stream.at + kBlock, end);
    }
    if (best() == 0) return 0;
  }
  for (Stream& stream : streams) read_any(stream, stream.end, end);
  return best();
}

// Whether the text holds a character beyond ASCII whose full lower case holds an ASCII byte (the
// Kelvin sign, a capital I with dot): where ASCII-only case folding and ICU's mapping part ways.
// Asked the way `read_any` asks, character by character, of the characters beyond ASCII only.
bool holds_lowering_to_ascii(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < size;) {
    if (begin[at] < 0x80) {
      ++at;
      continue;
    }
    const std::int32_t start = at;
    UChar32 character = 0;
    U8_NEXT(begin, at, size, character);
    if (character < 0 || !u_hasBinaryProperty(character, UCHAR_CHANGES_WHEN_LOWERCASED)) continue;
    char lowered[32];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = icu::CaseMap::utf8ToLower("", 0, text.data() + start, at - start, lowered,
                                                          sizeof lowered, nullptr, status);
    if (U_FAILURE(status)) continue;
    if (std::any_of(lowered, lowered + length, [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
      return true;
    }
  }
  return false;
}

// Every keyword as a caseless literal, its group as its id, reported once per group: the scan
// wants only the smallest group that matches. Compiled once, on first use; null where Vectorscan
// cannot run.
struct LiteralDatabase {
  hs_database_t* database = nullptr;

  LiteralDatabase() {
    if (hs_valid_platform() != HS_SUCCESS) return;
    std::vector<const char*> literals;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
      for (const std::string_view keyword : kGroups[g].keywords) {
        literals.push_back(keyword.data());
        lengths.push_back(keyword.size());
        flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
        ids.push_back(static_cast<unsigned>(g));
      }
    }
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(literals.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &database,
                             &error) != HS_SUCCESS) {
      hs_free_compile_error(error);
      database = nullptr;
    }
  }
  ~LiteralDatabase() { hs_free_database(database); }
  LiteralDatabase(const LiteralDatabase&) = delete;
  LiteralDatabase& operator=(const LiteralDatabase&) = delete;

  static const LiteralDatabase& get() {
    static const LiteralDatabase instance;
    return instance;
  }

  // Whether the text holds a character whose lower case Vectorscan's folding would not see.
  static bool needs_automaton(std::string_view text) { return !is_ascii(text) && holds_lowering_to_ascii(text); }
};

// Each thread's scratch space for the database, made on its first scan.
hs_scratch_t* thread_scratch(const hs_database_t* database) {
  struct Scratch {
    hs_scratch_t* space = nullptr;
    ~Scratch() { hs_free_scratch(space); }
  };
  thread_local Scratch scratch;
  if (!scratch.space && hs_alloc_scratch(database, &scratch.space) != HS_SUCCESS) scratch.space = nullptr;
  return scratch.space;
}

std::uint8_t scan(std::string_view text, FastClassifier::Scan how) {
  const LiteralDatabase& literals = LiteralDatabase::get();
  if (how == FastClassifier::Scan::Automaton || !literals.database || literals.needs_automaton(text)) {
    return scan_by_automaton(text);
  }
  hs_scratch_t* scratch = thread_scratch(literals.database);
  if (!scratch) return scan_by_automaton(text);
  std::uint8_t best = kNoGroup;
  const auto on_match = [](unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    auto& smallest = *static_cast<std::uint8_t*>(context);
    smallest = std::min(smallest, static_cast<std::uint8_t>(id));
    return smallest == 0 ? 1 : 0;  // the first group can be beaten by none: stop
  };
  const hs_error_t result = hs_scan(literals.database, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
                                    on_match, &best);
  if (result != HS_SUCCESS && result != HS_SCAN_TERMINATED) return scan_by_automaton(text);
  return best;
}

IntentClassification outcome(Intent intent, float confidence, std::string_view reasoning) {
  return IntentClassification{intent, confidence, std::string(reasoning), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages, Scan how) {
  const ChatMessage* user = last_user_message(messages);
  const auto no_user_message = [] { return outcome(Intent::Unknown, 0.3f, "No user message found"); };
  if (user == nullptr) return no_user_message();

  const MessageContent& content = user->content;
  std::uint8_t best = kNoGroup;
  if (const std::string* text = content.text()) {
    if (text->empty()) return no_user_message();
    best = scan(*text, how);
  } else {
    if (!content.parts() || content.parts()->empty()) return no_user_message();
    // No keyword holds a line feed, so none can match across the one that joins two texts:
    // scanning each text on its own is the same as scanning the joined text.
    for (const ContentPart& part : *content.parts()) {
      const std::string* text = part.text();
      if (!text) continue;
      best = std::min(best, scan(*text, how));
      if (best == 0) break;
    }
  }
  if (best == kNoGroup) return outcome(Intent::Unknown, 0.3f, "No patterns matched, using default");
  const KeywordGroup& group = kGroups[best];
  return outcome(group.intent, group.confidence, group.reasoning);
}

}  // namespace quorvant
