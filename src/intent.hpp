#pragma once

// Intent classification and routing: the fast classifiers (the keyword one and the assistant
// one) that every request meets on the request path, the classifier that asks the local model,
// and the routing decision.

#include "config.hpp"
#include "llm.hpp"
#include "types.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace quorvant {

// Classifies by fixed keyword groups, tested in a fixed order on the last user message. Holds no
// state and never fails, so it may run on any thread before any network call.
class FastClassifier {
 public:
  // How the keywords are searched: by whichever way suits the text (the vectorised literal
  // matcher, or the automaton for the few texts and machines it cannot take), or by the automaton
  // alone. Both give the same classification; the second is there for the tests that say so.
  enum class Scan : std::uint8_t { Fastest, Automaton };

  // The first group (in order) with a keyword anywhere in the lower-cased last user message
  // decides; UNKNOWN with 0.3 when none does or there is no such message. `sub_intent` is never set.
  static IntentClassification classify_fast(std::span<const ChatMessage> messages, Scan how = Scan::Fastest);
};

// Classifies the requests of coding assistants by the words the user typed in the current turn
// (`users_words`), leaving out what the assistant added: a task for the remote model (a failure,
// a design, a feature, a refactoring, a review, a migration, performance work, an explanation of
// code, several steps, a long request, pasted code) outranks any shell word; short shell and git
// requests, questions about a command or the workspace (SHELL) and about the assistant (META) are
// local; anything else is UNKNOWN with 0.3. `sub_intent` holds the one-word reason ("failure",
// "shell", ...). Holds no state and never fails; logs what it read and why at debug level.
class AssistantClassifier {
 public:
  static IntentClassification classify(std::span<const ChatMessage> messages);
};

// The classifier that `routing.fast-classifier` names: the keyword one or the assistant one.
IntentClassification fast_classification(const RoutingConfig& routing, std::span<const ChatMessage> messages);

// Asks the local model for the intent of the last user message, through a fixed prompt, and
// holds the routing settings for the routing decision. Read-only after construction, so any
// number of requests may use it at once.
class IntentClassifier {
 public:
  static constexpr std::string_view kSystemMessage =
      "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";
  // Followed by "\n\nUser request:\n" and the user's text.
  static const std::string_view kClassificationPrompt;

  // Fails only when the local model client cannot be built.
  // `compat` is how the local model's answers are read (see `LlmClient`).
  static Result<IntentClassifier> create(LlmConfig llm, RoutingConfig routing,
                                         RequestCompat compat = RequestCompat::Strict);
  IntentClassifier(LlmClient llm, RoutingConfig routing) : llm_(std::move(llm)), routing_(std::move(routing)) {}

  // UNKNOWN with 0.0 and "No user message found", without asking the model, when there is no
  // user message or the last one is empty. Otherwise the model's answer, read by
  // `parse_classification_response`; the errors are the model client's and the parser's. The
  // classifier must outlive the call, and so must `messages`.
  boost::asio::awaitable<Result<IntentClassification>> classify(std::span<const ChatMessage> messages) const;

  // Cuts the JSON out of the model's answer (a ```json fence, else the outermost braces, else
  // the outermost brackets, else the trimmed answer) and reads its members, with defaults for
  // those missing or of the wrong type. Fails with an Intent error when the cut is not JSON.
  static Result<IntentClassification> parse_classification_response(std::string_view answer);

  // Explicit lists first (local before remote), then a fixed route per intent when the
  // confidence reaches the threshold, else the uncertain fallback. Logs one debug line.
  Route make_routing_decision(const IntentClassification& classification) const;

  const LlmClient& llm() const { return llm_; }
  const RoutingConfig& routing() const { return routing_; }

 private:
  LlmClient llm_;
  RoutingConfig routing_;
};

}  // namespace quorvant
