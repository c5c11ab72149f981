#include "intent.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace quorvant {
namespace {

ChatMessage message(MessageRole role, MessageContent content) { return {.role = role, .content = std::move(content)}; }
ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }

// Carries no text of its own. A message with just this part still ends in kNoMatch, whereas one
// with an empty part list ends in kNoUser.
const ContentPart kImage = ContentPart::image_part({"https://example.com/a.png", std::nullopt});

// The reasoning is a view, so it must refer to text that outlives the test; the constants below
// use string literals, which do.
struct Expected {
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

constexpr Expected kShell{Intent::Shell, 0.8f, "Matched shell-related keywords"};
constexpr Expected kMeta{Intent::Meta, 0.9f, "Matched meta-question keywords"};
constexpr Expected kSimpleCode{Intent::SimpleCode, 0.7f, "Matched simple code keywords"};
constexpr Expected kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords"};
constexpr Expected kVision{Intent::Vision, 0.8f, "Matched vision-related keywords"};
constexpr Expected kReview{Intent::Review, 0.7f, "Matched review/analysis keywords"};
constexpr Expected kArchitecture{Intent::Architecture, 0.7f, "Matched architecture/design keywords"};
constexpr Expected kExploration{Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"};
// Differs from kNoUser in the reasoning alone, so that comparison is what tells "a user text
// without keywords" from "no user text at all".
constexpr Expected kNoMatch{Intent::Unknown, 0.3f, "No patterns matched, using default"};
constexpr Expected kNoUser{Intent::Unknown, 0.3f, "No user message found"};

// The label names the failing row, since rows run in a loop and would otherwise all report the
// same source line.
void expect_classified(const std::vector<ChatMessage>& messages, const Expected& expected, std::string_view label) {
  const IntentClassification result = FastClassifier::classify_fast(messages);
  EXPECT_EQ(result.intent, expected.intent) << label;
  // Exactly the single-precision value: callers compare with single-precision thresholds.
  EXPECT_EQ(result.confidence, expected.confidence) << label;
  EXPECT_EQ(result.reasoning, expected.reasoning) << label;
  EXPECT_EQ(result.sub_intent, std::nullopt) << label;
}

// Several rows hold keywords of two groups to pin their order. "who are you? ls -la" matches meta
// first in the text, yet shell wins because its group is tried earlier; likewise "review the
// design" shows review ahead of architecture.
TEST(FastClassifier, FirstMatchingGroupInOrderDecides) {
  const std::pair<std::string_view, Expected> cases[] = {
      {"Please LIST THE folders", kShell},
      {"what is the latest version", kShell},  // "latest" holds "test"
      {"who are you", kMeta},
      {"who are you? ls -la", kShell},
      {"my regex fails", kSimpleCode},
      {"it crashed with an exception", kDebug},
      // No word boundaries: "fails with" holds "ls ", and the shell group comes first.
      {"it fails with an exception", kShell},
      {"a stack trace", kDebug},
      {"stacktrace", kNoMatch},
      {"please fix", kNoMatch},  // the blank belongs to "fix "
      {"fix the typo", kSimpleCode},
      {"count files with errors", kShell},
      {"run the review", kShell},
      {"what are your limitations with regex", kMeta},
      {"error in line 3", kSimpleCode},
      {"an error occurred", kDebug},
      {"the image shows a crash", kDebug},
      {"see the screenshot", kVision},
      {"review the design", kReview},
      {"explain how to implement X", kArchitecture},
      {"How does this work?", kExploration},
      {"hello there", kNoMatch},
      // Full Unicode lower-casing: the Kelvin sign is a k; a capital I with dot is an i followed
      // by a combining dot, which breaks the word.
      {"LOO\u212A FOR the file", kShell},
      {"\u00dcber-DEBUG", kDebug},
      {"\u0130MAGE", kNoMatch},
      {"caf\u00e9 \u2192 BUILD", kShell},
  };
  for (const auto& [text, expected] : cases) expect_classified({user(std::string(text))}, expected, text);
}

TEST(FastClassifier, OnlyTheLastUserMessageCounts) {
  // Both texts hold shell keywords, so reading a message of the wrong role would show up as
  // kShell.
  const auto system = message(MessageRole::System, "grep the logs");
  const auto assistant = message(MessageRole::Assistant, "ls -la");
  const auto parts = [](std::vector<ContentPart> list) { return MessageContent(std::move(list)); };
  const std::pair<std::vector<ChatMessage>, Expected> cases[] = {
      {{}, kNoUser},
      {{system, assistant}, kNoUser},
      {{user("who are you"), assistant}, kMeta},
      {{user("run the tests"), user("hello")}, kNoMatch},
      {{user("run the tests"), user("")}, kNoUser},
      {{user("run the tests"), user(parts({}))}, kNoUser},
      {{user(parts({kImage}))}, kNoMatch},
      // A line feed joins the texts, so "list the" does not match across them.
      {{user(parts({ContentPart::text_part("list"), kImage, ContentPart::text_part("the folders")}))}, kNoMatch},
      {{user(parts({ContentPart::text_part("see"), kImage, ContentPart::text_part("Crash report")}))}, kDebug},
  };
  int index = 0;
  // These rows have no text to show, so the label is the zero-based row number: "3" is the fourth
  // row.
  for (const auto& [messages, expected] : cases) expect_classified(messages, expected, std::to_string(index++));
}

// Long texts are scanned in parallel pieces; a keyword across a piece boundary, and the group
// order across pieces, must come out as for a short text.
TEST(FastClassifier, LongTextsMatchAnywhereAndKeepTheGroupOrder) {
  std::string filler;
  while (filler.size() < 4099) filler += "lorem ipsum dolor sit amet, ";
  // 4099 is not a multiple of four: a quarter rounds down to 1024, which leaves three bytes over
  // at the end.
  filler.resize(4099);
  const std::size_t quarter = filler.size() / 4;
  for (const std::size_t boundary : {quarter, 2 * quarter, 3 * quarter, filler.size() - 5}) {
    // Slides the five-byte word over the boundary. For 1024 it starts at 1019, ending just before
    // the boundary, then straddles it, and at 1024 starts right on it. The last boundary, 4094,
    // lets it end on the final byte.
    for (std::size_t at = boundary - 5; at <= boundary; ++at) {
      std::string text = filler;
      // Replacing five bytes with five keeps the length, and so the boundaries, unchanged.
      text.replace(at, 5, "GREP ");
      expect_classified({user(text)}, kShell, "grep at " + std::to_string(at));
    }
  }
  std::string mixed = filler;
  // The exploration word comes some 3000 bytes before the architecture word, so a scan that took
  // the earliest hit, or the first piece to finish, would give the wrong group.
  mixed.replace(10, 7, "explain");
  mixed.replace(3000, 6, "design");
  expect_classified({user(mixed)}, kArchitecture, "explain early, design late");
  mixed.replace(4000, 4, "test");
  expect_classified({user(mixed)}, kShell, "and test at the end");
  expect_classified({user(filler + "\u00e9 limitations")}, kMeta, "non-ASCII long text");
  // Guards the cases above: if the filler itself held a keyword, their results would prove
  // nothing.
  expect_classified({user(filler)}, kNoMatch, "nothing");
}

// The literal matcher and the automaton must agree on every text: random UTF-8 made of keywords
// in any case, near misses, plain words, characters whose lower case holds ASCII (the Kelvin sign,
// a capital I with dot) and others, a stray byte now and then, in lengths around the split into
// parallel pieces.
TEST(FastClassifier, LiteralMatcherAndAutomatonAgreeOnFuzzedText) {
  const std::string_view pieces[] = {
      "ls ", "LIST THE", "who are you", "Fix ", "stack trace", "DeSiGn", "how does", "see attached", "grep",
      "tes", "t", "lis", "t the", "ab", "out you", "lorem ipsum ", " ", "\n", "-", "?",
      "\u212a", "LOO\u212a for", "chec\u212a ", "\u0130", "\u0130mage", "caf\u00e9", "\u00dcber",
      "\u03a3\u03c2", "\u00df", "\u2192", "\U0001F600", "\xff", "\xc4",
  };
  std::mt19937 random(20260104);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 3);
  const std::size_t lengths[] = {0, 8, 60, 900, 1500, 5000};
  int agreed = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::size_t target = lengths[round % std::size(lengths)] + static_cast<std::size_t>(length(random)) * 7;
    std::string text;
    while (text.size() < target) {
      // Mostly filler, so that most texts hold only a few keywords or none.
      text += random() % 4 == 0 ? pieces[pick(random)] : std::string_view("lorem ipsum ");
    }
    const std::vector<ChatMessage> messages = {user(text)};
    const IntentClassification fastest = FastClassifier::classify_fast(messages);
    const IntentClassification automaton = FastClassifier::classify_fast(messages, FastClassifier::Scan::Automaton);
    ASSERT_EQ(fastest, automaton) << text;
    agreed += fastest.intent != Intent::Unknown;
  }
  // The texts meet every kind of outcome, not only "no match".
  EXPECT_GT(agreed, 300);
  EXPECT_LT(agreed, 1400);
}

// The whole string must match after upper-casing; blanks are not trimmed. Unknown is both a valid
// name and the fallback, so a failed parse cannot be told from "UNKNOWN".
TEST(Intent, FromStrUpperCasesFullyAndNeverFails) {
  const std::pair<std::string_view, Intent> cases[] = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"Meta", Intent::Meta},
      {"UNKNOWN", Intent::Unknown},
      {"", Intent::Unknown},
      {"SHELL ", Intent::Unknown},
      {" shell", Intent::Unknown},
      {"CODE", Intent::Unknown},
      {"\u017fhell", Intent::Shell},    // the long s upper-cases to S
      {"rev\u0131ew", Intent::Review},  // the dotless i upper-cases to I
      {"vi\u0307sion", Intent::Unknown},
  };
  for (const auto& [text, intent] : cases) EXPECT_EQ(Intent::from_str(text), intent) << text;
}

TEST(Intent, TextFormsRoundTrip) {
  // Paired with Intent::kAll by index, so the order must be the same. The loop takes its bound
  // from kAll, so a value added there needs a name here too.
  const std::string_view names[] = {
      "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
  };
  for (std::size_t i = 0; i < std::size(Intent::kAll); ++i) {
    const Intent intent = Intent::kAll[i];
    EXPECT_EQ(intent.as_str(), names[i]);
    EXPECT_EQ(Intent::from_str(intent.as_str()), intent);
    EXPECT_EQ(fmt::format("{}", intent), names[i]);
    // Stream output is checked apart from fmt, as each has its own hook for a type.
    std::ostringstream shown;
    shown << intent;
    EXPECT_EQ(shown.str(), names[i]);
  }
}

TEST(Route, TextForms) {
  // Routes are checked in one direction, value to text; unlike intents, they are not parsed back
  // here.
  const std::pair<Route, std::string_view> cases[] = {
      {Route::LocalOnly, "local_only"},
      {Route::LocalThenRemote, "local_then_remote"},
      {Route::RemoteOnly, "remote_only"},
      {Route::Cached, "cached"},
  };
  for (const auto& [route, text] : cases) {
    EXPECT_EQ(as_str(route), text);
    EXPECT_EQ(fmt::format("{}", route), text);
  }
}

}  // namespace
}  // namespace quorvant
