// The usage tap's side work on a relayed stream: scanning event lines across pieces and reading
// the usage event, beside the cost of copying the same bytes once (the yardstick).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "server.hpp"

namespace {

using namespace quorvant;

// A typical streamed answer: `events` content deltas of an OpenAI-style service (usage null on
// every chunk), a stop event, the usage event and the end marker.
std::string typical_stream(int events) {
  std::string stream;
  for (int i = 0; i < events; ++i) {
    stream += R"(data: {"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)"
              R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":" token"},"logprobs":null,)"
              R"("finish_reason":null}],"usage":null})"
              "\n\n";
  }
  stream += R"(data: {"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})"
            "\n\n";
  stream += R"(data: {"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)"
            R"("choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":200,"total_tokens":1434}})"
            "\n\n";
  stream += "data: [DONE]\n\n";
  return stream;
}

// The stream cut into pieces of `size` bytes, as a network might deliver it.
std::vector<std::string> pieces_of(const std::string& stream, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += size) pieces.push_back(stream.substr(at, size));
  return pieces;
}

void BM_UsageScanner(benchmark::State& state) {
  const std::string stream = typical_stream(200);
  const auto pieces = pieces_of(stream, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SseUsageScanner scanner;
    std::uint64_t tokens = 0;
    for (const std::string& piece : pieces) {
      scanner.feed(piece, [&](TokenUsage usage) { tokens += usage.prompt_tokens + usage.completion_tokens; });
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations()) * 203,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// One event per piece (about 250 bytes), 1 KiB and 16 KiB pieces.
BENCHMARK(BM_UsageScanner)->Arg(250)->Arg(1024)->Arg(16384);

void BM_CopyOnce(benchmark::State& state) {
  const std::string stream = typical_stream(200);
  const auto pieces = pieces_of(stream, static_cast<std::size_t>(state.range(0)));
  std::string target(16384, '\0');
  for (auto _ : state) {
    for (const std::string& piece : pieces) {
      std::memcpy(target.data(), piece.data(), piece.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_CopyOnce)->Arg(250)->Arg(16384);

void BM_SseEventUsage(benchmark::State& state) {
  const std::vector<std::string> lines = {
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}],"usage":null})",
      R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":200,"total_tokens":1434}})",
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]})",
  };
  const std::string& line = lines[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(sse_event_usage(line));
  state.SetLabel(state.range(0) == 0 ? "content, usage null" : state.range(0) == 1 ? "usage event" : "content only");
}
BENCHMARK(BM_SseEventUsage)->Arg(0)->Arg(1)->Arg(2);

void BM_TruncateForLocal(benchmark::State& state) {
  std::vector<ChatMessage> messages;
  messages.push_back({.role = MessageRole::System, .content = std::string(2000, 's')});
  for (int i = 0; i < 100; ++i) {
    messages.push_back({.role = i % 2 ? MessageRole::Assistant : MessageRole::User, .content = std::string(400, 'x')});
  }
  for (auto _ : state) benchmark::DoNotOptimize(truncate_for_local(messages, 6144));
}
BENCHMARK(BM_TruncateForLocal);

}  // namespace

BENCHMARK_MAIN();
