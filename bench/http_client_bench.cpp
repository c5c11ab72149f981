// The cost of one request through the shared HTTP client over loopback: a pooled keep-alive
// connection, a JSON body out, a whole or streamed answer back. The server is the project's own
// server glue with fixed answers, on the same thread, so a figure is client and server together.

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using namespace quorvant;

const std::string kRequest =
    R"({"model":"m","stream":false,"messages":[{"role":"user","content":")" + std::string(1000, 'x') + R"("}]})";
const std::string kAnswer =
    R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":2,"total_tokens":252}})";
constexpr int kEvents = 20;

// A streamed body of `kEvents` small events.
class Events final : public net::BodyStream {
 public:
  asio::awaitable<net::StreamItem> next() override {
    if (sent_ == kEvents) co_return net::StreamItem::end();
    ++sent_;
    co_return net::StreamItem::data(R"(data: {"choices":[{"index":0,"delta":{"content":"word "}}]})"
                                    "\n\n");
  }
  void client_gone() override {}

 private:
  int sent_ = 0;
};

// Runs the io_context on this thread until `done` is set.
void run_until(asio::io_context& context, const bool& done) {
  while (!done) context.run_one();
}

struct Fixture {
  asio::io_context context{1};
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<net::HttpClient> client = net::HttpClient::create({}).value();
  std::string url;

  Fixture() {
    bool ready = false;
    asio::co_spawn(
        context,
        [this, &ready]() -> asio::awaitable<void> {
          std::vector<net::Route> routes = {
              {"/whole",
               [](net::Request) -> asio::awaitable<net::Response> { co_return net::Response::json(200, kAnswer); }},
              {"/large",
               [](net::Request request) -> asio::awaitable<net::Response> {
                 const std::size_t size = std::stoul(std::string(request.target.substr(request.target.find('?') + 1)));
                 co_return net::Response::json(200, std::string(size, 'x'));
               }},
              {"/stream",
               [](net::Request) -> asio::awaitable<net::Response> {
                 net::Response response;
                 response.headers = {{"content-type", "text/event-stream"}};
                 response.stream = std::make_unique<Events>();
                 co_return response;
               }},
          };
          net::ServerOptions options;
          auto bound =
              co_await net::Listener::bind(*net::SocketAddress::parse("127.0.0.1:0"), std::move(routes), options);
          listener = bound.value();
          url = "http://" + listener->local_address().to_string();
          ready = true;
          co_await listener->serve();
        },
        asio::detached);
    run_until(context, ready);
  }
};

// One POST whose whole answer is read; the answer's size.
std::size_t post_and_read_whole(Fixture& fixture, const std::string& url) {
  bool done = false;
  std::size_t bytes = 0;
  asio::co_spawn(
      fixture.context,
      [&]() -> asio::awaitable<void> {
        auto response = co_await fixture.client->post_json(url, kRequest);
        auto body = co_await response.value()->read_body();
        bytes = body.value().size();
        done = true;
      },
      asio::detached);
  run_until(fixture.context, done);
  return bytes;
}

void BM_PostWholeAnswer(benchmark::State& state) {
  Fixture fixture;
  const std::string url = fixture.url + "/whole";
  for (auto _ : state) benchmark::DoNotOptimize(post_and_read_whole(fixture, url));
}
BENCHMARK(BM_PostWholeAnswer)->Unit(benchmark::kMicrosecond);

// A whole body of 1 to 64 MB: the time per byte must stay flat as the body grows.
void BM_ReadLargeWholeBody(benchmark::State& state) {
  Fixture fixture;
  const auto size = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  const std::string url = fixture.url + "/large?" + std::to_string(size);
  for (auto _ : state) benchmark::DoNotOptimize(post_and_read_whole(fixture, url));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadLargeWholeBody)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_PostStreamedAnswer(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    bool done = false;
    std::size_t pieces = 0;
    asio::co_spawn(
        fixture.context,
        [&]() -> asio::awaitable<void> {
          auto response = co_await fixture.client->post_json(fixture.url + "/stream", kRequest);
          while (auto piece = (co_await response.value()->next_chunk()).value()) ++pieces;
          done = true;
        },
        asio::detached);
    run_until(fixture.context, done);
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["events"] = kEvents;
}
BENCHMARK(BM_PostStreamedAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
