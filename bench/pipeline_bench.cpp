// One pipeline run over a 2 KB conversation: against the fake model server on loopback
// (classification round trip included), with the local model down (keyword fallback after a
// refused connection), and the parts of a run that are the proxy's own. The fake runs on the
// same thread, so the round trip figures hold both sides of the exchange; the proxy's share of a
// run is the run minus the bare round trip.
//
// Logging is not installed, as in a process whose filter leaves the pipeline's lines out.

#include "fake_model.hpp"
#include "pipeline.hpp"
#include "platform/http_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quorvant {
namespace {

namespace asio = boost::asio;

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

// A system prompt, two earlier turns and a question of 30 lines (so compression cuts it), about
// 2 KB of text in all. The question names ARCHITECTURE, which the fake answers with, so the run
// takes the remote route and compresses.
std::vector<ChatMessage> conversation() {
  std::string question = "How should the cache layer be restructured? ARCHITECTURE\n";
  for (int i = 1; question.size() < 900; ++i) question += "    cache.put(key_" + std::to_string(i) + ", value);\n";
  std::vector<ChatMessage> messages = {
      message(MessageRole::System, std::string(400, 's')),
      message(MessageRole::User, "Where is the cache defined? " + std::string(150, 'u')),
      message(MessageRole::Assistant, "In src/cache.cpp. " + std::string(450, 'a')),
      message(MessageRole::User, std::move(question)),
  };
  return messages;
}

std::size_t text_bytes(const std::vector<ChatMessage>& messages) {
  std::size_t bytes = 0;
  for (const ChatMessage& m : messages) bytes += m.content.text_content().size();
  return bytes;
}

void run_until(asio::io_context& context, const bool& done) {
  while (!done) context.run_one();
}

// The fake model server on this thread's context.
struct Fixture {
  asio::io_context context{1};
  std::shared_ptr<fake::FakeModel> model;
  std::string endpoint;

  Fixture() {
    bool ready = false;
    asio::co_spawn(
        context,
        [this, &ready]() -> asio::awaitable<void> {
          model = (co_await fake::FakeModel::start(fake::FakeModelOptions())).value();
          endpoint = model->base_url() + "/v1/chat/completions";
          ready = true;
        },
        asio::detached);
    run_until(context, ready);
  }
  ~Fixture() { model->stop(); }

  template <class F>
  void run(F make) {
    bool done = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await make();
          done = true;
        },
        asio::detached);
    run_until(context, done);
  }
};

// A loopback port that nothing listens on.
std::string refused_endpoint() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
}

Pipeline make_pipeline(std::string endpoint) {
  Config config;
  config.llm.endpoint = std::move(endpoint);
  return Pipeline::create(std::move(config)).value();
}

void run_pipeline(benchmark::State& state, Fixture& fixture, const Pipeline& pipeline, Route expected) {
  const std::vector<ChatMessage> messages = conversation();
  for (auto _ : state) {
    Route route = Route::Cached;
    fixture.run([&]() -> asio::awaitable<void> {
      ProcessRequest request;
      request.messages = messages;
      auto result = co_await pipeline.process(std::move(request));
      route = result.value().route;
    });
    if (route != expected) state.SkipWithError("unexpected route");
  }
  state.counters["conversation_bytes"] = static_cast<double>(text_bytes(messages));
}

void BM_PipelineWithFakeModel(benchmark::State& state) {
  Fixture fixture;
  const Pipeline pipeline = make_pipeline(fixture.endpoint);
  run_pipeline(state, fixture, pipeline, Route::RemoteOnly);
}
BENCHMARK(BM_PipelineWithFakeModel)->Unit(benchmark::kMicrosecond);

// The classification exchange alone, as the pipeline's client makes it: the same body posted on
// a pooled connection and the answer read whole.
void BM_ClassificationRoundTripOnly(benchmark::State& state) {
  Fixture fixture;
  const Pipeline pipeline = make_pipeline(fixture.endpoint);
  const std::vector<ChatMessage> messages = conversation();
  ChatCompletionRequest request;
  request.model = pipeline.config().llm.model;
  request.messages = {message(MessageRole::System, std::string(IntentClassifier::kSystemMessage)),
                      message(MessageRole::User, std::string(IntentClassifier::kClassificationPrompt) +
                                                     "\n\nUser request:\n" + messages.back().content.text_content())};
  request.temperature = 0.1f;
  request.top_p = 0.9f;
  request.stream = false;
  const std::string body = write_json(request);
  auto http = net::HttpClient::create(net::ClientOptions()).value();
  for (auto _ : state) {
    std::size_t bytes = 0;
    fixture.run([&]() -> asio::awaitable<void> {
      auto response = co_await http->post_json(fixture.endpoint, body);
      bytes = (co_await response.value()->read_body()).value().size();
    });
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ClassificationRoundTripOnly)->Unit(benchmark::kMicrosecond);

// The local model down: the connection is refused and the keywords decide. Everything in this
// run is the proxy's own work apart from the kernel refusing a loopback connection.
void BM_PipelineWithModelDown(benchmark::State& state) {
  Fixture fixture;
  const Pipeline pipeline = make_pipeline(refused_endpoint());
  // The keywords find ARCHITECTURE ("restructure") at 0.7, below the threshold: the uncertain
  // fallback sends it remote too.
  run_pipeline(state, fixture, pipeline, Route::RemoteOnly);
}
BENCHMARK(BM_PipelineWithModelDown)->Unit(benchmark::kMicrosecond);

// The in-memory stages after the model has answered: reading the answer, routing, compression.
void BM_StagesAfterClassification(benchmark::State& state) {
  const Pipeline pipeline = make_pipeline(refused_endpoint());
  const std::vector<ChatMessage> messages = conversation();
  const std::string answer = R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"fake classification"})";
  for (auto _ : state) {
    const IntentClassification classification = IntentClassifier::parse_classification_response(answer).value();
    const Route route = pipeline.classifier().make_routing_decision(classification);
    auto compressed = pipeline.compress_context(messages);
    benchmark::DoNotOptimize(route);
    benchmark::DoNotOptimize(compressed);
  }
}
BENCHMARK(BM_StagesAfterClassification)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvant

BENCHMARK_MAIN();
