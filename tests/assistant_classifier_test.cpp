// The assistant classifier: what it reads of a request, and how it tells the shell-like and meta
// questions that a small local model can take from tasks for the remote model.

#include "intent.hpp"

#include <gtest/gtest.h>

namespace quorvant {
namespace {

ChatMessage from(MessageRole role, MessageContent content) { return {.role = role, .content = std::move(content)}; }
ChatMessage typed(MessageContent content) { return from(MessageRole::User, std::move(content)); }

// The one-word reason, or "UNKNOWN" when none was found.
std::string reason_of(const std::vector<ChatMessage>& messages) {
  const IntentClassification classification = AssistantClassifier::classify(messages);
  // Falls back to the name of the intent when there is no sub_intent. An intent other than Unknown
  // that lacked one would show up under its own name and fail the comparison.
  return classification.sub_intent.value_or(std::string(classification.intent.as_str()));
}

TEST(AssistantClassifier, TellsShellAndMetaQuestionsFromTasks) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const std::string long_request =
      "we store sessions in memory right now and when the pod restarts everybody gets logged out which is "
      "annoying for users who are in the middle of a checkout so i would like them kept somewhere that survives "
      "a restart please";
  const Case cases[] = {
      // Whole words: neither "latest" nor "contest" holds a test.
      {"the latest contest entries look empty to me", "UNKNOWN"},
      // A task outranks every shell word it holds.
      {"add unit tests for the parser", "feature"},
      {"the build fails after the merge", "failure"},
      {"run the tests and fix what fails", "failure"},
      {"why is the list so slow", "failure"},
      {"design a plugin system", "design"},
      {"review the diff before i merge", "review"},
      {"migrate the app from webpack to vite", "migration"},
      {"move the validation logic into its own module", "refactor"},
      {"make the sidebar collapsible", "feature"},
      {"build a cli that converts csv to json", "feature"},
      {"how does the scheduler pick the next job", "explanation"},
      {"first bump the version, then tag the release", "steps"},
      {long_request.c_str(), "long"},
      // Short shell and git requests, typos of a command, data in quotes.
      {"git status", "shell"},
      {"gti status", "shell"},
      {"lsit the files in src", "shell"},
      {"git commit -m \"fix the crash in the parser\"", "shell"},
      {"move config.yaml into the config dir", "shell"},
      {"make a folder called tmp", "shell"},
      {"build the project", "shell"},
      {"can you run the unit tests real quick", "shell"},
      {"tsc --noEmit", "shell"},
      // Questions about a command, about the workspace, about the assistant.
      {"what does git rebase -i do", "command"},
      {"how do i undo my last commit", "command"},
      {"how does git rebase work", "command"},
      {"whats the best git command to see who changed a line", "command"},
      {"where is the config loaded", "workspace"},
      {"which branch am i on?", "workspace"},
      {"who are you", "meta"},
      {"what can you do?", "meta"},
      {"thanks!", "meta"},
      // A code span is a command line or code: its words are no task words, the words around it
      // still count, and a backtick that no other closes on its line hides nothing.
      {"what does `go mod tidy` do", "command"},
      {"why does `ls | wc -l` count more than ls", "command"},
      {"why does `npm ci` fail on node 20", "failure"},
      {"why does `[] + {}` give 0", "failure"},
      {"the `deploy` job fails, fix it", "failure"},
      {"`git status then fix the crash", "failure"},
      // A task word that asks for no task where it stands.
      {"run pytest and list the failing tests, dont fix anything", "shell"},
      {"list the failing tests and fix them", "failure"},
      {"run npm audit and show me the high ones", "shell"},
      {"sed one liner to replace foo with bar in all .txt files", "command"},
      // What a replacement works on decides it.
      {"replace foo with bar in notes.txt", "shell"},
      {"replace moment.js with date-fns everywhere in the frontend", "refactor"},
      {"convert this repo to typescript", "refactor"},
      // Whether work is right is a review; the right flag of a command is a question about it.
      {"is my quicksort partition correct? see sort.c", "review"},
      {"whats the correct flag for tar to extract a .gz", "command"},
      // Something made that is said to do something is a program; a file that holds text is not.
      {"write a github workflow that runs the linter on every push", "feature"},
      {"create a file that contains hello world", "shell"},
      {"what does this regex do `^(a+)+$`", "explanation"},
      // Nothing it knows: the remote model's.
      {"what is a monad", "UNKNOWN"},
      {"can you do the same for the orders page", "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of({typed(c.text)}), c.reason) << c.text;
}

TEST(AssistantClassifier, ReadsOnlyWhatTheUserTypedInTheCurrentTurn) {
  // Filled with shell words on purpose: if the reminder were read, the design request below could
  // come out as shell.
  const ContentPart reminder =
      ContentPart::text_part("<system-reminder>\nrun the build and the tests\n</system-reminder>");
  const ContentPart image = ContentPart::image_part({"https://example.com/a.png", std::nullopt});
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    const char* reason;
  };
  // When the newest user message holds only reminders, the one before it is used: "git status"
  // decides, and "fix the crash" from the earlier turn stays unread. Quotes around the whole text
  // are taken off before reading, unlike quotes around an argument. A fenced block gives "pasted"
  // whatever commands it contains. With no words from the user at all, whether there is only an
  // image or only a system message, the result is UNKNOWN.
  const Case cases[] = {
      {"reminder parts before the words",
       {typed(MessageContent::Parts{reminder, ContentPart::text_part("design a cache")})},
       "design"},
      {"a reminder in the same text",
       {typed("<system-reminder>\nfix the build\n</system-reminder>\ngit status")},
       "shell"},
      {"pasted code is not read, and is work", {typed("and this one?\n```\nrm -rf build && make test\n```")}, "pasted"},
      {"a tool result is not the user's",
       {typed("list the files"), from(MessageRole::Assistant, "calling ls"), from(MessageRole::Tool, "error: crash")},
       "shell"},
      {"an earlier turn is not read",
       {typed("fix the crash"), from(MessageRole::Assistant, "done"), typed("git status"),
        typed(MessageContent::Parts{reminder})},
       "shell"},
      {"the whole text in quotes, as opencode sends it", {typed("\"git commit -m \\\"wip\\\"\"")}, "shell"},
      {"only reminders", {typed(MessageContent::Parts{reminder})}, "UNKNOWN"},
      {"only an image", {typed(MessageContent::Parts{image})}, "UNKNOWN"},
      {"no user message", {from(MessageRole::System, "ls")}, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of(c.messages), c.reason) << c.name;
}

TEST(AssistantClassifier, AnswersInTheIntentsThatRoutingKnows) {
  const auto classify = [](const char* text) { return AssistantClassifier::classify(std::vector{typed(text)}); };
  // Local questions are SHELL or META, confident enough for the default threshold.
  EXPECT_EQ(classify("git status"),
            (IntentClassification{Intent::Shell, 0.9f, "A shell or git request", std::string("shell")}));
  EXPECT_EQ(classify("who are you"),
            (IntentClassification{Intent::Meta, 0.9f, "A question about the assistant", std::string("meta")}));
  // The intent is the coarse value and sub_intent keeps the finer reason, so "failure" is reported
  // under Debug and "design" under Architecture.
  EXPECT_EQ(classify("the tests fail"),
            (IntentClassification{Intent::Debug, 0.9f, "A failure to investigate", std::string("failure")}));
  EXPECT_EQ(classify("design a cache"),
            (IntentClassification{Intent::Architecture, 0.9f, "A design question", std::string("design")}));
  EXPECT_EQ(classify("what is a monad"),
            (IntentClassification{Intent::Unknown, 0.3f, "No shell-like or meta request recognised", std::nullopt}));
  // A user message with no parts gets the same intent and confidence as an unrecognised question,
  // but its own explanation, so the two can be told apart.
  EXPECT_EQ(AssistantClassifier::classify(std::vector{typed(MessageContent::Parts{})}),
            (IntentClassification{Intent::Unknown, 0.3f, "No words of the user's found", std::nullopt}));
}

TEST(FastClassification, IsTheKeywordClassifierUnlessTheAssistantOneIsChosen) {
  // Chosen so that the two classifiers disagree; otherwise the equality checks below could pass
  // with the wrong one selected. The keyword classifier answers Shell, while the assistant one
  // passes over the skills block and answers Architecture from "design a cache".
  const std::vector<ChatMessage> messages = {typed(MessageContent::Parts{
      ContentPart::text_part("<skills>run the build</skills>"), ContentPart::text_part("design a cache")})};
  // Left at its defaults, so the first two checks also fix which classifier runs when nothing is
  // configured.
  RoutingConfig routing;
  EXPECT_EQ(fast_classification(routing, messages), FastClassifier::classify_fast(messages));
  EXPECT_EQ(fast_classification(routing, messages).intent, Intent::Shell);
  routing.fast_classifier = "assistant";
  EXPECT_EQ(fast_classification(routing, messages), AssistantClassifier::classify(messages));
  EXPECT_EQ(fast_classification(routing, messages).intent, Intent::Architecture);
}

}  // namespace
}  // namespace quorvant
