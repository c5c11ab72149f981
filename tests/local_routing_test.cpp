/*
 * Checks the decisions around sending a chat to the local model: how a conversation is cut to a
 * token budget, where the current turn begins, which of the user's words the assistant classifier
 * reads, which classifications run locally, and how the upstream is probed. The trimming tests
 * share one arithmetic: a token allows two characters, a system or developer message costs its
 * text, and another message costs its text plus 200. The message and said helpers build the
 * inputs. The two tests that read the log clear the shared capture first.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <limits>

#include "server.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace quorvant {
namespace {

// Messages of equal role, length and fill compare equal, so a table cannot tell them apart. Give a
// different fill where the expected result has to show which one was kept or where it went.
ChatMessage message(MessageRole role, std::size_t length, char fill = 'x') {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::string(length, fill));
  return m;
}

constexpr auto S = MessageRole::System;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;
constexpr auto D = MessageRole::Developer;

TEST(TruncateForLocal, KeepsSystemMessagesAndTheNewestThatFitFromAUserMessageOn) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // In tokens, while the lengths in the messages are characters: 300 here allows 600 of them.
    std::size_t budget;
    std::vector<std::size_t> kept;  // indexes into `messages`, in result order
  };
  // System messages are charged first, then the others from the newest back, and the walk ends at
  // the first that does not fit. With 600 characters, messages of 5, 101 and 100 cost 205, 301 and
  // 300: the last two make 601, so the middle one goes, and the oldest goes with it although 505
  // would fit. A system message of 300 and a user message of 100 cost 300 + 300, exactly 600;
  // another 300 for the older user message is too much.
  const std::vector<Case> cases = {
      // 12,288 characters: the walk keeps 1,200 then 2,400 and stops at 12,600; the window opens
      // with the assistant message, which goes.
      {"window cut to its first user message", {message(U, 10000), message(A, 1000), message(U, 1000)}, 6144, {2}},
      {"everything fits", {message(U, 10), message(A, 10), message(U, 10)}, 6144, {0, 1, 2}},
      // Two messages of 100 + 200 each make exactly the 600-character budget of 300 tokens.
      {"a total equal to the budget is kept", {message(U, 100), message(U, 100)}, 300, {0, 1}},
      {"one byte more drops it and everything older", {message(U, 5), message(U, 101), message(U, 100)}, 300, {2}},
      {"newest alone too long, no system message", {message(U, 10), message(U, 20000)}, 6144, {}},
      // A window without the user's question is no request: the system messages never go alone.
      {"newest alone too long, nothing fits beside system messages",
       {message(S, 5), message(U, 10), message(U, 20000)},
       6144,
       {}},
      {"system messages longer than the budget leave nothing", {message(S, 700), message(U, 1)}, 300, {}},
      {"no user message in the window drops the window", {message(U, 5000), message(A, 10), message(T, 10)}, 300, {}},
      {"a system message in the middle comes first",
       {message(U, 10), message(A, 10), message(S, 10, 's'), message(U, 10)},
       6144,
       {2, 0, 1, 3}},
      {"system messages count against the budget", {message(S, 300), message(U, 100), message(U, 100)}, 300, {0, 2}},
      {"nothing at all", {}, 6144, {}},
      // A developer message is a system message under its newer name.
      {"developer messages are kept first like system messages",
       {message(U, 10), message(D, 700, 'd'), message(S, 10, 's'), message(U, 1)},
       1000,
       {1, 2, 0, 3}},
  };
  for (const Case& c : cases) {
    std::vector<ChatMessage> expected;
    // Turns the indexes into the messages themselves, so the comparison covers content as well as
    // order.
    for (std::size_t i : c.kept) expected.push_back(c.messages[i]);
    EXPECT_EQ(truncate_for_local(c.messages, c.budget), expected) << c.name;
  }
}

ChatMessage said(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

TEST(TruncateForLocal, TheCurrentTurnFitsWholeOrNothingDoes) {
  // 18 + 300 + 19 = 337 characters, the figure in the sum below. Since all of it sits in a tagged
  // element, this message cannot open a turn though its role is user.
  const std::string reminder = "<system-reminder>\n" + std::string(300, 'r') + "\n</system-reminder>";
  // The user asked, the assistant called a tool, the tool answered, the assistant added a reminder
  // as a user message of its own: the turn begins with the question.
  const std::vector<ChatMessage> turn = {said(U, "old question"), said(A, "old answer"),
                                         said(U, "list the files"), said(A, std::string(100, 'c')),
                                         said(T, std::string(100, 't')),  said(U, reminder)};
  // The last four cost 14 + 100 + 100 + 337 + 4 * 200 = 1,351 characters.
  EXPECT_EQ(truncate_for_local(turn, 676), std::vector(turn.begin() + 2, turn.end()));
  // 675 tokens allow 1,350 characters, one short of the turn's 1,351. The turn is not shortened to
  // its newest messages; the result is empty.
  EXPECT_EQ(truncate_for_local(turn, 675), std::vector<ChatMessage>());
  // What goes beside the messages (the tool definitions) takes its share of the same budget.
  EXPECT_EQ(truncate_for_local(turn, 676 + 50, 100), std::vector(turn.begin() + 2, turn.end()));
  // 725 tokens allow 1,450 characters; less the 100 set aside, 1,350 remain, again one short. The
  // 726 tokens above leave 1,352.
  EXPECT_EQ(truncate_for_local(turn, 676 + 49, 100), std::vector<ChatMessage>());
  // No message in which the user wrote: no turn at all.
  EXPECT_EQ(truncate_for_local(std::vector{said(S, "sys"), said(U, reminder), said(T, "out")}, 100000),
            std::vector<ChatMessage>());
}

TEST(TruncateForLocal, ToolDefinitionsCountTheirNamesDescriptionsAndSchemas) {
  ChatCompletionRequest request;
  request.messages = {said(U, std::string(100, 'q'))};
  EXPECT_EQ(tool_definitions_length(request), 0u);
  Tool tool{.type = "function",
            .function = ToolFunction{.name = "bash", .description = std::string(1000, 'd'),
                                     .parameters = JsonValue{std::string(2000, 'p')}}};
  request.tools = std::vector{tool, tool};
  // "function" has 8 characters and "bash" 4, so one tool comes to 3,012 and the two to 6,024.
  EXPECT_EQ(tool_definitions_length(request), 2u * (8 + 4 + 1000 + 2000));
  // 100 + 200 characters of messages and 6,024 of tools: 3,162 tokens, just.
  LlmConfig llm;
  // This is 4,216. Three quarters of it are the 3,162 tokens, which allow 6,324 characters:
  // exactly 300 for the message and 6,024 for the tools.
  llm.max_context = 3162 * 4 / 3;
  EXPECT_EQ(trim_for_local(request, llm), request.messages);
  // 4,214 leaves 3,160 tokens or 6,320 characters, four too few.
  llm.max_context -= 2;
  EXPECT_EQ(trim_for_local(request, llm), std::vector<ChatMessage>());
}

TEST(CurrentTurn, BeginsAtTheNewestMessageTheUserWroteIn) {
  struct Case {
    const char* text;
    // False when nothing but tagged elements and white space makes up the text. An unclosed tag, a
    // lone < or a tag name that starts with a digit forms no element, so such text counts as the
    // user's.
    bool own_words;
  };
  const Case cases[] = {
      {"list the files", true},
      {"<system-reminder>\nthe date is today\n</system-reminder>", false},
      {"<system-reminder>a</system-reminder>\n\n<env cwd=\"/tmp\">b</env>\n", false},
      {"<system-reminder>a</system-reminder>\nwhat is a good design for a cache?", true},
      {"<context/>", false},
      {"   \n", false},
      {"", false},
      {"<b>bold</b> words", true},
      {"<unclosed>never ends", true},
      {"a < b and c > d", true},
      {"<1>numbers are no tag</1>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_own_words(said(U, c.text)), c.own_words) << c.text;
  // The same text that counted for a user message does not count here: the role is a condition of
  // its own.
  EXPECT_FALSE(holds_own_words(said(A, "list the files")));
  EXPECT_FALSE(holds_own_words(said(T, "list the files")));

  // Parts: a text of the user's or anything that is no text (an image) counts.
  ChatMessage parts = said(U, "");
  parts.content = MessageContent(MessageContent::Parts{ContentPart::text_part("<skills>x</skills>"),
                                                       ContentPart::text_part("git status")});
  EXPECT_TRUE(holds_own_words(parts));
  parts.content = MessageContent(MessageContent::Parts{ContentPart::text_part("<skills>x</skills>")});
  EXPECT_FALSE(holds_own_words(parts));
  parts.content = MessageContent(MessageContent::Parts{ContentPart::text_part("<skills>x</skills>"),
                                                       ContentPart::image_part({.url = "data:", .detail = {}})});
  EXPECT_TRUE(holds_own_words(parts));

  const std::vector<ChatMessage> conversation = {said(S, "sys"), said(U, "first"), said(A, "a"), said(U, "second"),
                                                 said(A, "call"), said(T, "result"), said(U, "<r>reminder</r>")};
  // Index 6 has the user's role but holds just a reminder, so the search goes on back to "second"
  // at 3. The shorter spans below end before that: the first finds "first" at 1, the other has a
  // system message alone and finds no turn.
  EXPECT_EQ(current_turn_start(conversation), 3u);
  EXPECT_EQ(current_turn_start(std::span(conversation).first(3)), 1u);
  EXPECT_EQ(current_turn_start(std::span(conversation).first(1)), std::nullopt);
}

TEST(UsersWords, LeaveOutTaggedElementsAndFencedBlocksByTheirShape) {
  struct Case {
    const char* name;
    std::string text;
    // The join puts a line feed between pieces. A piece that already ends in one therefore shows
    // two in a row, as in "design a cache\n\nfor sessions".
    std::string words;  // the pieces joined
    // Bytes of the elements left out, with the blanks and the line feed after the closing tag: the
    // env element is 27 bytes long and counts 28.
    std::size_t tagged;
    // Bytes from the opening fence to the end of the closing one, without the line feed after it.
    // An unclosed fence counts to the end of the text: 3 + 1 + 8 + 1 + 4 = 17 for the ~~~ case.
    std::size_t fenced;
  };
  const std::string reminder = "<system-reminder>\nrun the build and test\n</system-reminder>\n";
  const std::string fence = "```python\nprint('ls')\n```";
  const Case cases[] = {
      {"plain words", "list the files", "list the files", 0, 0},
      {"a reminder before the words", reminder + "git status", "git status", reminder.size(), 0},
      {"any tag name, attributes too", "<env cwd=\"/tmp\">linux</env>\nwho are you", "who are you", 28, 0},
      {"an element that closes on a later line", "design a cache\n<context>\na\nb\n</context>  \nfor sessions",
       "design a cache\n\nfor sessions", 27, 0},
      {"a tag inside a line stays", "why does <div> break the layout", "why does <div> break the layout", 0, 0},
      {"an element followed by words on its line stays", "<b>x</b> is bold?", "<b>x</b> is bold?", 0, 0},
      {"a fence on lines of its own", "simplify this:\n" + fence + "\nplease", "simplify this:\n\nplease", 0,
       fence.size()},
      {"a fence opened at the end of a line", "is this safe? ```\nq = a + b\n```", "is this safe? ", 0, 17},
      {"a fence never closed runs to the end", "look:\n~~~\nlog line\nmore", "look:\n", 0, 17},
      {"inline code stays", "what does ```ls -la``` print", "what does ```ls -la``` print", 0, 0},
  };
  for (const Case& c : cases) {
    // The pieces are string views, so the message is held in a variable that outlives them.
    const ChatMessage message = said(U, c.text);
    const UsersWords words = users_words(message);
    EXPECT_EQ(words.joined(), c.words) << c.name;
    EXPECT_EQ(words.tagged_bytes, c.tagged) << c.name;
    EXPECT_EQ(words.fenced_bytes, c.fenced) << c.name;
  }
  // The words after a fence make a piece of their own.
  const ChatMessage message = said(U, "simplify this:\n" + fence + "\nplease");
  EXPECT_EQ(users_words(message).pieces, (std::vector<std::string_view>{"simplify this:\n", "please"}));
}

TEST(UsersWords, AreThoseOfTheMessageThatOpensTheCurrentTurn) {
  ChatMessage parts = said(U, "");
  parts.content = MessageContent(MessageContent::Parts{
      ContentPart::text_part("<skills>\nrun tests\n</skills>"), ContentPart::text_part("<date>today</date>"),
      ContentPart::image_part({.url = "data:", .detail = {}}), ContentPart::text_part("what is in this folder")});
  // The newest message is a bare reminder, so the turn opens at the message made of parts, and
  // words are taken from that one alone. The system text and the tool result add nothing.
  const std::vector<ChatMessage> conversation = {said(S, "list everything"), parts, said(A, "calls ls"),
                                                 said(T, "a.txt\nb.txt"), said(U, "<r>reminder</r>")};
  const UsersWords words = users_words(conversation);
  EXPECT_EQ(words.pieces, std::vector<std::string_view>{"what is in this folder"});
  EXPECT_EQ(words.length, 22u);
  // 28 bytes for the skills element and 18 for the date element. The reminder that ends the
  // conversation is not counted, as it lies outside the opening message.
  EXPECT_EQ(words.tagged_bytes, 46u);
  // No message in which the user wrote: no words.
  EXPECT_TRUE(users_words(std::vector{said(S, "sys"), said(U, "<r>x</r>"), said(T, "out")}).pieces.empty());
}

// What the assistant classifier read and why it decided shows at debug level; the words do not.
TEST(AssistantClassifierLog, TellsTheLengthReadAndTheReasonNotTheWords) {
  auto& log = test::LogCapture::instance();
  log.clear();
  ChatMessage turn = said(U, "");
  // Source of the figures in the log line: the skills element has 28 bytes, "git status" with its
  // line feed 11, and the fence with its content 22.
  turn.content = MessageContent(MessageContent::Parts{ContentPart::text_part("<skills>\nrun tests\n</skills>"),
                                                      ContentPart::text_part("git status\n```\nmerge conflict\n```")});
  Config config;
  config.routing.fast_classifier = "assistant";
  ChatCompletionRequest request;
  request.messages = {turn};
  const ChatPlan plan = plan_request(config, context_of(request, std::nullopt, false), request);
  EXPECT_EQ(plan.classification->intent, Intent::Architecture);
  EXPECT_EQ(log.messages("debug", "quorvant::intent"),
            std::vector<std::string>{"Assistant classifier: 11 bytes of the user's words (28 tagged, 22 fenced left "
                                     "out) -> ARCHITECTURE (Pasted code or output to work on)"});
  // Searches without a level or target, unlike the check above, so the words must not turn up in a
  // line from elsewhere either.
  EXPECT_TRUE(log.containing("git status").empty());
}

TEST(TruncateForLocal, LengthIsTheTextOfTheContentAndImagesCostNothing) {
  ChatMessage with_image;
  with_image.role = U;
  // The image's 5,000-byte url would exceed both budgets below on its own, so a result that keeps
  // the message shows that it was not charged.
  with_image.content =
      MessageContent(MessageContent::Parts{ContentPart::text_part(std::string(100, 'a')),
                                           ContentPart::image_part({.url = std::string(5000, 'i'), .detail = {}}),
                                           ContentPart::text_part(std::string(99, 'b'))});
  // 100 + 1 (the joining line feed) + 99 + 200 = 400 characters: fits 200 tokens exactly.
  EXPECT_EQ(truncate_for_local(std::vector{with_image}, 200).size(), 1u);
  EXPECT_EQ(truncate_for_local(std::vector{with_image}, 199).size(), 0u);
}

TEST(LocalRouting, BudgetAndFastIntentDecision) {
  LlmConfig llm;
  EXPECT_EQ(local_token_budget(llm), 6144u);
  llm.max_context = 5;
  // Three quarters of 5 are 3.75, rounded down.
  EXPECT_EQ(local_token_budget(llm), 3u);
  llm.max_context = std::numeric_limits<std::uint64_t>::max();
  // Tripling the largest 64-bit value first would overflow, so the expected figure divides first.
  // The division by 4 leaves a remainder of 3, whose three quarters, 2.25 rounded down, are the 2
  // added at the end.
  EXPECT_EQ(local_token_budget(llm), std::numeric_limits<std::uint64_t>::max() / 4 * 3 + 2);

  struct Case {
    std::vector<std::string> intents;
    float threshold;
    Intent intent;
    float confidence;
    bool local;
  };
  // Ordered comparisons with NaN are false. A check that confidence is at least the threshold
  // therefore refuses, as the table demands, while one that refuses only a confidence below the
  // threshold would let NaN pass.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A confidence equal to the threshold is enough. Intent names match regardless of case but are
  // not trimmed, so "SHELL " matches nothing, and an empty list admits nothing even at threshold
  // 0.
  const std::vector<Case> cases = {
      {{"SHELL", "META"}, 0.8f, Intent::Shell, 0.8f, true},
      {{"SHELL", "META"}, 0.8f, Intent::Shell, 0.79f, false},
      {{"shell"}, 0.8f, Intent::Shell, 0.8f, true},
      {{"Simple_Code"}, 0.5f, Intent::SimpleCode, 0.7f, true},
      {{"SHELL"}, 0.5f, Intent::Meta, 0.9f, false},
      {{"SHELL "}, 0.5f, Intent::Shell, 0.9f, false},
      {{}, 0.0f, Intent::Shell, 0.9f, false},
      {{"SHELL"}, nan, Intent::Shell, 0.9f, false},
      {{"SHELL"}, 0.5f, Intent::Shell, nan, false},
  };
  for (const Case& c : cases) {
    RoutingConfig routing;
    routing.fast_local_intents = c.intents;
    routing.confidence_threshold = c.threshold;
    const IntentClassification classification{
        .intent = c.intent, .confidence = c.confidence, .reasoning = "", .sub_intent = {}};
    EXPECT_EQ(is_fast_local(routing, classification), c.local)
        << c.intent.as_str() << " " << c.confidence << " against " << c.threshold;
  }
  // An empty name stays empty, and a trailing blank is kept.
  EXPECT_EQ(modified_model_name(""), "");
  EXPECT_EQ(modified_model_name("gpt-4o "), "gpt-4o ");
}

TEST(ProbeTarget, HostOfTheUpstreamUrlOnPort443) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.openai.com/v1", "api.openai.com:443"},
      {"http://api.example.com/v1/", "api.example.com:443"},
      {"https://host.example:8443/v1", "host.example:8443:443"},
      {"api.example.com", "api.example.com:443"},
      {"https://https://http://h/x", "h:443"},
      {"http://https://h", "https::443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"", ":443"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(probe_target(url), target) << url;
}

TEST(ProbeUpstream, LogsOneLinePerOutcome) {
  auto& log = test::LogCapture::instance();
  log.clear();
  std::string listening, refused;
  test::run_async([&]() -> boost::asio::awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose a free port. Nothing here calls accept: the system completes
    // connections to a listening socket by itself. The acceptor must stay alive until the wait
    // below ends, or the first probe could be refused.
    boost::asio::ip::tcp::acceptor acceptor(executor, {boost::asio::ip::make_address("127.0.0.1"), 0});
    listening = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
    // A port nothing listens on: bound, then closed again.
    boost::asio::ip::tcp::acceptor closed(executor, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The port has to be read before close(), since a closed acceptor has no local endpoint.
    refused = fmt::format("127.0.0.1:{}", closed.local_endpoint().port());
    closed.close();

    // The probes are started, not awaited, and their results show up only as log lines. The wait
    // below keeps the coroutine, and with it the listening socket, alive until three such lines
    // exist.
    probe_upstream(executor, listening);
    probe_upstream(executor, refused);
    // A port left in the host part cannot be looked up.
    probe_upstream(executor, "127.0.0.1:8080:443");
    co_await test::wait_until([&] { return log.containing("TCP probe").size() >= 3; });
  });
  // The wait ends at three or more lines; this demands exactly one for each probe.
  EXPECT_EQ(log.containing("TCP probe").size(), 3u);
  EXPECT_EQ(log.containing(fmt::format("info quorvant::server: TCP probe {} → reachable", listening)).size(), 1u);
  EXPECT_EQ(log
                .containing(fmt::format(
                    "error quorvant::server: TCP probe {} → unreachable: Connection refused (os error 111)", refused))
                .size(),
            1u);
  // The text after the colon is left open because it is the lookup's own error message.
  EXPECT_EQ(log.containing("error quorvant::server: TCP probe 127.0.0.1:8080:443 → unreachable: ").size(), 1u);
}

}  // namespace
}  // namespace quorvant
