// The Anthropic Messages front's own work on a 20 KB conversation of the kind a coding assistant
// sends (system prompt, tool definitions, turns with tool calls and results): what the road to the
// service costs (the facts and the decision), and what the local road adds (the translation of
// the request and of the answer, whole and streamed). The aim for the local road's translation is
// under 50 us.

#include <benchmark/benchmark.h>

#include <string>

#include "server.hpp"

namespace {

using namespace quorvant;

std::string code_text(std::size_t bytes) {
  std::string text;
  const std::string line = R"(    if (value > limit) { return \"too large\"; }  // keep the old behaviour\n)";
  while (text.size() + line.size() < bytes) text += line;
  return text;
}

// About 20 KB: a system prompt in blocks, three tools, and six turns with a tool round trip.
std::string conversation(std::string_view last_question) {
  std::string body = R"({"model":"claude-x","max_tokens":4096,"stream":true,"system":[)"
                     R"({"type":"text","text":"You are a coding agent. )" + code_text(3000) + R"("},)"
                     R"({"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],"tools":[)";
  for (const char* name : {"Bash", "Read", "Edit"}) {
    body += R"({"name":")" + std::string(name) + R"(","description":")" + code_text(600) +
            R"(","input_schema":{"type":"object","properties":{"command":{"type":"string","description":"what to run"},)"
            R"("timeout":{"type":"number"}},"required":["command"]}},)";
  }
  body.back() = ']';
  body += R"(,"messages":[)";
  body += R"({"role":"user","content":[{"type":"text","text":"<system-reminder>context</system-reminder>"},)"
          R"({"type":"text","text":")" + code_text(4000) + R"("}]},)";
  body += R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
          R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{"command":"cat src/main.cpp"}}]},)";
  body += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")" + code_text(9500) +
          R"("}]},)";
  body += R"({"role":"assistant","content":[{"type":"text","text":")" + code_text(1000) + R"("}]},)";
  body += R"({"role":"user","content":[{"type":"text","text":")" + std::string(last_question) + R"("}]}]})";
  return body;
}

Config bench_config() {
  Config config;
  config.llm.model = "local-model";
  config.llm.max_context = 32768;
  return config;
}

// The road to the service: the facts read and the decision made, the body left as it came.
void BM_DecideForTheService(benchmark::State& state) {
  const Config config = bench_config();
  const PaddedBytes body(conversation("design a better cache for this"));
  for (auto _ : state) {
    auto facts = anthropic::read_facts(body);
    auto plan = anthropic::plan_messages(config, false, facts.value(), body);
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// The local road's request: facts, decision, translation, truncation and the chat body written.
void BM_TranslateForTheLocalModel(benchmark::State& state) {
  const Config config = bench_config();
  const PaddedBytes body(conversation("list the files in src"));
  for (auto _ : state) {
    auto facts = anthropic::read_facts(body);
    auto plan = anthropic::plan_messages(config, false, facts.value(), body);
    std::string chat = write_json(*plan.local_request);
    benchmark::DoNotOptimize(chat);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// The local road's answer: a chat answer with text and a tool call written as a Messages answer.
void BM_TranslateAWholeAnswer(benchmark::State& state) {
  const std::string chat =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"local-model","choices":[{"index":0,"message":{"role":"assistant","content":")" +
      code_text(2000) +
      R"(","tool_calls":[{"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls -la src\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5000,"completion_tokens":600,"total_tokens":5600}})";
  for (auto _ : state) {
    auto answer = anthropic::to_messages_answer(chat, "local-model", {});
    benchmark::DoNotOptimize(answer);
  }
}

// The local road's stream: 200 text deltas and a tool call in pieces of 512 bytes, as events.
void BM_TranslateAStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    stream += R"(data: {"id":"c2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]})"
              "\n\n";
  }
  stream += R"(data: {"id":"c2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Bash","arguments":"{\"command\":"}}]}}]})"
            "\n\n";
  stream += R"(data: {"id":"c2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})"
            "\n\n";
  stream += R"(data: {"id":"c2","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
            "\n\ndata: [DONE]\n\n";
  for (auto _ : state) {
    anthropic::StreamTranslator translator("local-model", {});
    std::size_t out = 0;
    for (std::size_t at = 0; at < stream.size(); at += 512) out += translator.feed(std::string_view(stream).substr(at, 512)).size();
    out += translator.finish().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_DecideForTheService);
BENCHMARK(BM_TranslateForTheLocalModel);
BENCHMARK(BM_TranslateAWholeAnswer);
BENCHMARK(BM_TranslateAStream);

}  // namespace

BENCHMARK_MAIN();
