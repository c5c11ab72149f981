// Reading and writing chat requests, and the keyword classifier, on realistic sizes.

#include "intent.hpp"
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

void classify(benchmark::State& state, const std::vector<ChatMessage>& messages, Intent expected) {
  const std::size_t bytes = messages.back().content.text()->size();
  if (FastClassifier::classify_fast(messages).intent != expected) {
    state.SkipWithError("the sample message does not classify as intended");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The worst case: a long ASCII message that matches no keyword, read to its end.
void BM_ClassifyNoMatch(benchmark::State& state) {
  std::string text = code_block(static_cast<std::size_t>(state.range(0)) + 4096);
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  text.resize(static_cast<std::size_t>(state.range(0)));
  classify(state, conversation(std::move(text)), Intent::Unknown);
}

// A typical message: a question about pasted code whose keyword (not a shell one) comes last,
// so the whole text is read.
void BM_ClassifyTypical(benchmark::State& state) {
  std::string text = "Here is my function:\n" + code_block(static_cast<std::size_t>(state.range(0)) - 64);
  text += "\nCan you refactor it to avoid the copies?";
  classify(state, conversation(std::move(text)), Intent::Architecture);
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
BENCHMARK(BM_ClassifyTypical)->Arg(2 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvant

BENCHMARK_MAIN();
