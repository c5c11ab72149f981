// Reading and writing chat requests, and the fast classifiers, on realistic sizes: the keyword
// classifier on long messages, and both classifiers and the whole decision on the first requests
// of real assistants (tests/data, 33 to 60 KB), from the parsed request.

#include "intent.hpp"
#include "labelled_asks.hpp"
#include "server.hpp"
#include "types.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorvant {
namespace {

// Source code as assistants paste it: indentation, quotes, backslashes, tabs, one line feed per
// line, so about one escape every twenty bytes once written as JSON. It holds none of the
// classifier's keywords, so a message made of it is the classifier's worst case.
std::string code_block(std::size_t bytes) {
  static constexpr std::string_view kLines[] = {
      "    for (std::size_t i = 0; i < values.size(); ++i) {\n",
      "        total += weights[i] * values[i];  // accumulate\n",
      "        if (name == \"alpha\\tbeta\") { return std::nullopt; }\n",
      "\tconst auto path = std::string(\"C:\\\\work\\\\src\") + name;\n",
      "    }\n",
      "def merge(left, right):\n    return sorted(left + right, key=lambda v: v[\"rank\"])\n",
      "# \xc3\xa9t\xc3\xa9 \xe2\x86\x92 unicode in a comment\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kLines[i % std::size(kLines)];
  text.resize(bytes);
  return text;
}

// A coding assistant's request: a system prompt, turns with code, tool calls and their answers,
// and a few tools with nested parameters; about `bytes` long.
std::string request_body(std::size_t bytes) {
  nlohmann::json tools = nlohmann::json::array();
  for (const char* name : {"read_file", "write_file", "run_command", "search"}) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", name},
                       {"description", "Performs the " + std::string(name) + " operation in the workspace."},
                       {"parameters",
                        {{"type", "object"},
                         {"properties",
                          {{"path", {{"type", "string"}, {"description", "Workspace-relative path"}}},
                           {"options",
                            {{"type", "object"},
                             {"properties", {{"limit", {{"type", "integer"}, {"minimum", 1}, {"default", 1e3}}},
                                             {"recursive", {{"type", "boolean"}}}}}}}}},
                         {"required", {"path"}}}}}}});
  }
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a coding assistant. " + code_block(2000)}});
  for (int turn = 0; messages.dump().size() < bytes; ++turn) {
    messages.push_back({{"role", "user"}, {"content", "Please look at this:\n```cpp\n" + code_block(6000) + "```"}});
    messages.push_back({{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls",
                         {{{"id", "call_" + std::to_string(turn)},
                           {"type", "function"},
                           {"function", {{"name", "read_file"}, {"arguments", R"({"path": "src/main.cpp"})"}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(turn)}, {"content", code_block(4000)}});
    nlohmann::json text_part = {{"type", "text"}, {"text", code_block(1500)}};
    nlohmann::json image_part = {{"type", "image_url"}, {"image_url", {{"url", "https://example.com/plot.png"}}}};
    messages.push_back({{"role", "assistant"}, {"content", nlohmann::json::array({text_part, image_part})}});
  }
  nlohmann::json request = {{"model", "gpt-4o"}, {"messages", messages}, {"temperature", 0.2},
                            {"max_tokens", 4096}, {"stream", true},      {"tools", tools},
                            {"tool_choice", "auto"}, {"user", "someone"}};
  return request.dump();
}

// The second argument: 0 reads strictly, 1 in the OpenAI-compatible mode (which keeps the
// members no record lists, here "user", instead of dropping them, and parameters as written).
RequestCompat compat_of(const benchmark::State& state) {
  return state.range(1) == 0 ? RequestCompat::Strict : RequestCompat::OpenAi;
}

void BM_ReadRequest(benchmark::State& state) {
  std::string body = request_body(static_cast<std::size_t>(state.range(0)));
  body.reserve(body.size() + 64);
  const RequestCompat compat = compat_of(state);
  for (auto _ : state) {
    auto request = read_chat_completion_request_in_place(body, compat);
    if (!request) {
      state.SkipWithError(request.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_WriteRequest(benchmark::State& state) {
  const std::string body = request_body(static_cast<std::size_t>(state.range(0)));
  const ChatCompletionRequest request = read_chat_completion_request(body, compat_of(state)).value();
  std::size_t written = 0;
  for (auto _ : state) {
    std::string json = write_json(request);
    written = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  state.counters["body_bytes"] = static_cast<double>(written);
}

// The last user message as the classifier sees it: `text` after an earlier turn.
std::vector<ChatMessage> conversation(std::string text) {
  return {ChatMessage{.role = MessageRole::System, .content = "You are a coding assistant."},
          ChatMessage{.role = MessageRole::User, .content = "run the build"},
          ChatMessage{.role = MessageRole::Assistant, .content = "Done."},
          ChatMessage{.role = MessageRole::User, .content = std::move(text)}};
}

void classify(benchmark::State& state, const std::vector<ChatMessage>& messages, Intent expected,
              FastClassifier::Scan how = FastClassifier::Scan::Fastest) {
  const std::size_t bytes = messages.back().content.text()->size();
  if (FastClassifier::classify_fast(messages, how).intent != expected) {
    state.SkipWithError("the sample message does not classify as intended");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages, how));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The worst case: a long ASCII message that matches no keyword, read to its end.
void BM_ClassifyNoMatch(benchmark::State& state) {
  std::string text = code_block(static_cast<std::size_t>(state.range(0)) + 4096);
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  text.resize(static_cast<std::size_t>(state.range(0)));
  classify(state, conversation(std::move(text)), Intent::Unknown);
}

// The same read by the automaton alone, which takes the texts the literal matcher cannot.
void BM_ClassifyNoMatchByAutomaton(benchmark::State& state) {
  std::string text = code_block(static_cast<std::size_t>(state.range(0)) + 4096);
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  text.resize(static_cast<std::size_t>(state.range(0)));
  classify(state, conversation(std::move(text)), Intent::Unknown, FastClassifier::Scan::Automaton);
}

// A typical message: a question about pasted code whose keyword (not a shell one) comes last,
// so the whole text is read.
void BM_ClassifyTypical(benchmark::State& state) {
  std::string text = "Here is my function:\n" + code_block(static_cast<std::size_t>(state.range(0)) - 64);
  text += "\nCan you refactor it to avoid the copies?";
  classify(state, conversation(std::move(text)), Intent::Architecture);
}

// The first requests of real assistants, with a question that the fast classifier reads to its
// end: a task for the remote model.
constexpr std::string_view kRemoteAsk =
    "the build fails on ci after the last merge, investigate and fix the root cause";
constexpr std::string_view kLocalAsk = "list the files in this folder";

std::string envelope_body(const asks::Envelope& envelope, std::string_view ask) {
  auto capture = asks::read_file(std::string(QUORVANT_SOURCE_DIR "/tests/data/") + std::string(envelope.file));
  if (!capture) throw std::runtime_error(capture.error().message);
  auto body = asks::envelope_asking(capture.value(), envelope, ask);
  if (!body) throw std::runtime_error(body.error().message);
  return std::move(body).value();
}

// The routing defaults with the named fast classifier, and a local model that takes the largest
// of the captured requests whole (Qwen Code's 60 KB exceed llm.max-context 32768).
Config assistant_config(const benchmark::State& state) {
  Config config;
  config.routing.fast_classifier = state.range(1) == 0 ? "keywords" : "assistant";
  config.llm.model = "local-model";
  config.llm.max_context = 65536;
  return config;
}

const asks::Envelope& envelope_of(const benchmark::State& state) {
  return asks::kEnvelopes[static_cast<std::size_t>(state.range(0))];
}

void label(benchmark::State& state, std::size_t body_bytes) {
  const Config config = assistant_config(state);
  state.SetLabel(fmt::format("{}, {}", envelope_of(state).name, config.routing.fast_classifier));
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}

// The classification alone, from the parsed request: the messages of a chat request, the user
// message that the Messages front's facts hold.
void BM_ClassifyAssistantRequest(benchmark::State& state) {
  const Config config = assistant_config(state);
  const PaddedBytes body(envelope_body(envelope_of(state), kRemoteAsk));
  std::vector<ChatMessage> messages;
  if (envelope_of(state).messages_api) {
    auto facts = anthropic::read_facts(body);
    const bool by_keywords = config.routing.fast_classifier_kind() == FastClassifierKind::Keywords;
    messages.push_back(
        by_keywords ? ChatMessage{.role = MessageRole::User, .content = MessageContent(facts.value().last_user_text)}
                    : facts.value().users_message);
  } else {
    messages = read_chat_completion_request(body, RequestCompat::OpenAi).value().messages;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fast_classification(config.routing, messages));
  label(state, body.size());
}

// The whole decision of the chat front from the parsed request: the classification, and for a
// question sent local the window cut for the local model (`plan_request`). Third argument: 0 asks
// a task, 1 a shell-like question.
void BM_DecideAssistantRequest(benchmark::State& state) {
  const Config config = assistant_config(state);
  const std::string body = envelope_body(envelope_of(state), state.range(2) == 0 ? kRemoteAsk : kLocalAsk);
  const ChatCompletionRequest request = read_chat_completion_request(body, RequestCompat::OpenAi).value();
  const RequestContext context = context_of(request, std::nullopt, false);
  for (auto _ : state) benchmark::DoNotOptimize(plan_request(config, context, request));
  label(state, body.size());
}

// The chat front's decision late in a turn: the shell-like question, then `range(0)` tool round trips
// of opencode's bash tool with distinct commands (so the turn has not stalled and every call is
// compared with the others), with the assistant classifier and two background model patterns that
// do not match; what the turn rule adds to the decision.
void BM_DecideToolTurn(benchmark::State& state) {
  Config config;
  config.routing.fast_classifier = "assistant";
  config.routing.local_models = {"*haiku*", "*-mini"};
  config.llm.model = "local-model";
  config.llm.max_context = 65536;
  nlohmann::json body = nlohmann::json::parse(envelope_body(asks::kEnvelopes[0], kLocalAsk));
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string id = fmt::format("call_{}", i);
    const nlohmann::json arguments = {{"command", fmt::format("ls -la src/module{}", i)}, {"description", "list"}};
    body["messages"].push_back(
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls", {{{"id", id}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", arguments.dump()}}}}}}});
    body["messages"].push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "main.cpp util.cpp"}});
  }
  const std::string text = body.dump();
  const ChatCompletionRequest request = read_chat_completion_request(text, RequestCompat::OpenAi).value();
  const RequestContext context = context_of(request, std::nullopt, false);
  if (!plan_request(config, context, request).local) state.SkipWithError("the turn does not go to the local model");
  for (auto _ : state) benchmark::DoNotOptimize(plan_request(config, context, request));
  state.counters["body_bytes"] = static_cast<double>(text.size());
}

// The Messages front's decision for a task, from its facts: the service's road, where nothing is
// translated. (What the local road adds, the translation, is anthropic_bench's.)
void BM_DecideMessagesRequest(benchmark::State& state) {
  const Config config = assistant_config(state);
  const PaddedBytes body(envelope_body(envelope_of(state), kRemoteAsk));
  const anthropic::MessagesFacts facts = anthropic::read_facts(body).value();
  for (auto _ : state) benchmark::DoNotOptimize(anthropic::plan_messages(config, false, facts, body));
  label(state, body.size());
}

BENCHMARK(BM_ReadRequest)
    ->ArgsProduct({{20 * 1024, 200 * 1024, 2 * 1024 * 1024}, {0, 1}})
    ->ArgNames({"bytes", "openai"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRequest)
    ->ArgsProduct({{20 * 1024, 200 * 1024, 2 * 1024 * 1024}, {0, 1}})
    ->ArgNames({"bytes", "openai"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyNoMatch)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyNoMatchByAutomaton)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyTypical)->Arg(2 * 1024)->Unit(benchmark::kMicrosecond);
// Envelopes: 0 opencode, 1 Claude Code, 2 Qwen Code; classifiers: 0 keywords, 1 assistant.
BENCHMARK(BM_ClassifyAssistantRequest)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"envelope", "assistant"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideAssistantRequest)
    ->ArgsProduct({{0, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"envelope", "assistant", "shell"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideToolTurn)->Arg(0)->Arg(20)->ArgName("round_trips")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideMessagesRequest)
    ->ArgsProduct({{1}, {0, 1}})
    ->ArgNames({"envelope", "assistant"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvant

BENCHMARK_MAIN();
