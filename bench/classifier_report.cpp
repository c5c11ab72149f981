// Where the labelled asks go, per assistant and per fast classifier: each ask of
// tests/data/labelled_asks.tsv is put into the first request of each captured assistant and
// decided by the proxy's own decision functions (`plan_request` for chat requests,
// `read_facts` and `plan_messages` for Messages requests) at llm.max-context 32768 and the
// routing defaults, so the local budget counts as it does in the proxy. Prints, per envelope and
// classifier: the local-labelled asks sent local, the remote-labelled asks sent local, the asks
// the classification asked to send local (whatever the budget then allowed), the local windows
// without the user's words (must be none), and the time per decision from the parsed request
// (JSON parsing excluded; a Messages request sent local includes its translation, which the
// front makes only then).
//
//   classifier-report [--asks FILE] [--max-context N] [--slice dev|held|late|fresh] [--misses]

#include "intent.hpp"
#include "labelled_asks.hpp"
#include "server.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace quorvant;
using Clock = std::chrono::steady_clock;

// Each decision is timed in batches of this many, and the fastest batch's mean taken: the clock's
// grain and the other work of a shared machine then count for little.
constexpr int kRepeats = 10;
constexpr int kBatches = 5;

struct Decided {
  bool asked_local = false;  // the classification asked for the local model
  bool local = false;        // and the request went there
  bool window_has_words = true;
  double classify_micros = 0;  // the classifier alone
  double micros = 0;           // the whole decision
  std::string reason;
};

struct Counts {
  std::size_t local_asks = 0, remote_asks = 0;
  std::size_t local_sent_local = 0, remote_sent_local = 0;
  std::size_t local_asked_local = 0, remote_asked_local = 0;
  std::size_t windows_without_words = 0;
  double classify_micros = 0;
  double micros = 0;
  double slowest = 0;
  std::vector<std::string> misses;
};

// Whether a user message of the window holds the ask.
bool holds_ask(std::span<const ChatMessage> window, std::string_view ask) {
  return std::any_of(window.begin(), window.end(), [&](const ChatMessage& message) {
    return message.role == MessageRole::User && message.content.text_content().find(ask) != std::string::npos;
  });
}

template <class Decide>
double mean_micros(Decide&& decide) {
  double fastest = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < kRepeats; ++i) decide();
    const double mean = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRepeats;
    fastest = batch == 0 ? mean : std::min(fastest, mean);
  }
  return fastest;
}

Decided decide_chat(const Config& config, std::string body, std::string_view ask) {
  auto request = read_chat_completion_request(body, RequestCompat::OpenAi);
  if (!request) throw std::runtime_error(request.error().to_string());
  const RequestContext context = context_of(request.value(), std::nullopt, false);
  ChatPlan plan;
  Decided decided;
  decided.classify_micros = mean_micros([&] { fast_classification(config.routing, request.value().messages); });
  decided.micros = mean_micros([&] { plan = plan_request(config, context, request.value()); });
  decided.asked_local = plan.fast_local;
  decided.local = plan.local;
  decided.window_has_words = !plan.local || holds_ask(plan.local_messages, ask);
  decided.reason = plan.classification->sub_intent.value_or(std::string(plan.classification->intent.as_str()));
  return decided;
}

Decided decide_messages(const Config& config, std::string_view text, std::string_view ask) {
  const PaddedBytes body(text);
  auto facts = anthropic::read_facts(body);
  if (!facts) throw std::runtime_error(facts.error().message);
  anthropic::MessagesPlan plan;
  Decided decided;
  // What `plan_messages` classifies: the last user text for the keywords, the user's own words
  // of the turn for the assistant classifier.
  const ChatMessage last_user{.role = MessageRole::User, .content = MessageContent(facts.value().last_user_text)};
  const bool by_keywords = config.routing.fast_classifier_kind() == FastClassifierKind::Keywords;
  const ChatMessage& user = by_keywords ? last_user : facts.value().users_message;
  decided.classify_micros = mean_micros([&] { fast_classification(config.routing, std::span(&user, 1)); });
  decided.micros = mean_micros([&] { plan = anthropic::plan_messages(config, false, facts.value(), body); });
  decided.asked_local = plan.fast_local;
  decided.local = plan.local;
  decided.window_has_words = !plan.local || holds_ask(plan.local_request->messages, ask);
  decided.reason = plan.classification->sub_intent.value_or(std::string(plan.classification->intent.as_str()));
  return decided;
}

std::string share(std::size_t part, std::size_t whole) {
  return fmt::format("{}/{} {:.1f}%", part, whole, whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Where the labelled asks go, per assistant and fast classifier"};
  std::string asks_path = QUORVANT_SOURCE_DIR "/tests/data/labelled_asks.tsv";
  std::uint64_t max_context = 32768;
  std::string slice;
  bool misses = false;
  app.add_option("--asks", asks_path, "Labelled asks (label, reason, slice, ask; tab-separated)");
  app.add_option("--max-context", max_context, "llm.max-context of the decisions");
  app.add_option("--slice", slice, "Only the asks of this slice (dev, held, late or fresh)");
  app.add_flag("--misses", misses, "List the asks that went the wrong way");
  CLI11_PARSE(app, argc, argv);

  auto text = asks::read_file(asks_path);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    return 1;
  }
  auto read = asks::read_labelled_asks(text.value());
  if (!read) {
    std::fprintf(stderr, "%s: %s\n", asks_path.c_str(), read.error().message.c_str());
    return 1;
  }
  std::vector<asks::LabelledAsk> labelled = std::move(read).value();
  if (!slice.empty()) std::erase_if(labelled, [&](const asks::LabelledAsk& ask) { return ask.slice != slice; });

  // Routing at its defaults; the local model under a name no assistant uses.
  Config config;
  config.llm.model = "local-model";
  config.llm.max_context = max_context;
  config.compat.requests = "openai";
  config.anthropic.enabled = true;

  fmt::print("{} asks{} ({} labelled local, {} remote), llm.max-context {}, routing defaults\n\n", labelled.size(),
             slice.empty() ? "" : fmt::format(" of the {} slice", slice),
             std::count_if(labelled.begin(), labelled.end(), [](const auto& ask) { return ask.local; }),
             std::count_if(labelled.begin(), labelled.end(), [](const auto& ask) { return !ask.local; }), max_context);
  fmt::print("{:<17} {:<10} {:>16} {:>16} {:>13} {:>13} {:>8} {:>11} {:>11} {:>10}\n", "envelope", "classifier",
             "local→local", "remote→local", "asked local", "asked local", "no", "classify µs", "decision µs",
             "decision");
  fmt::print("{:<17} {:<10} {:>16} {:>16} {:>13} {:>13} {:>8} {:>11} {:>11} {:>10}\n", "", "", "", "", "(local asks)",
             "(remote asks)", "words", "mean", "mean", "µs max");
  for (const asks::Envelope& envelope : asks::kEnvelopes) {
    auto capture = asks::read_file(fmt::format("{}/tests/data/{}", QUORVANT_SOURCE_DIR, envelope.file));
    if (!capture) {
      std::fprintf(stderr, "%s\n", capture.error().message.c_str());
      return 1;
    }
    for (const std::string_view classifier : {"keywords", "assistant"}) {
      config.routing.fast_classifier = std::string(classifier);
      Counts tally;
      for (const asks::LabelledAsk& ask : labelled) {
        auto body = asks::envelope_asking(capture.value(), envelope, ask.text);
        if (!body) {
          std::fprintf(stderr, "%s\n", body.error().message.c_str());
          return 1;
        }
        const Decided decided = envelope.messages_api ? decide_messages(config, std::move(body).value(), ask.text)
                                                      : decide_chat(config, std::move(body).value(), ask.text);
        (ask.local ? tally.local_asks : tally.remote_asks)++;
        if (decided.local) (ask.local ? tally.local_sent_local : tally.remote_sent_local)++;
        if (decided.asked_local) (ask.local ? tally.local_asked_local : tally.remote_asked_local)++;
        if (!decided.window_has_words) tally.windows_without_words++;
        tally.classify_micros += decided.classify_micros;
        tally.micros += decided.micros;
        tally.slowest = std::max(tally.slowest, decided.micros);
        if (decided.asked_local != ask.local) {
          tally.misses.push_back(fmt::format("  {:<6} {:<4} {:<12} -> {:<11} {:?}", ask.local ? "local" : "remote",
                                             ask.slice, ask.reason, decided.reason, ask.text));
        }
      }
      const double asks = labelled.empty() ? 1.0 : static_cast<double>(labelled.size());
      fmt::print("{:<17} {:<10} {:>16} {:>16} {:>13} {:>13} {:>8} {:>11.2f} {:>11.2f} {:>10.2f}\n", envelope.name,
                 classifier, share(tally.local_sent_local, tally.local_asks),
                 share(tally.remote_sent_local, tally.remote_asks),
                 fmt::format("{}/{}", tally.local_asked_local, tally.local_asks),
                 fmt::format("{}/{}", tally.remote_asked_local, tally.remote_asks), tally.windows_without_words,
                 tally.classify_micros / asks, tally.micros / asks, tally.slowest);
      if (misses) {
        for (const std::string& miss : tally.misses) fmt::print("{}\n", miss);
      }
    }
  }
  fmt::print(
      "\nlocal→local, remote→local: asks of each label that the proxy sent to the local model.\n"
      "asked local: asks whose classification asked for the local model, whether or not the local\n"
      "budget then took them. no words: local windows without the user's words (must be 0).\n"
      "classify: the fast classifier on the parsed request. decision: plan_request, or plan_messages,\n"
      "which also translates the Messages requests that it sends to the local model.\n");
  return 0;
}
