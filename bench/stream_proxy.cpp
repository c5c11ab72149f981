// The proxy's streaming road behind a server of its own, for the streaming load benchmark.
//
// Bench only: the program's chat route sends every request down the streaming road
// (`plan_and_answer` of a request served as streamed, with the client's authorization header),
// where the real entry would first choose among its roads. Everything else is the proxy's own: the state with its
// shared HTTP client, the routes, the server glue, one worker thread per core, and logging at
// info level to standard output.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvant;

asio::awaitable<net::Response> stream_road(std::shared_ptr<const AppState> state, net::Request request) {
  auto parsed = read_request_body(request.body);
  if (!parsed) co_return net::Response::text(parsed.error().status, parsed.error().text);
  std::optional<std::string> authorization;
  if (auto value = request.header("authorization")) authorization = std::string(*value);
  RequestContext context = context_of(parsed.value(), std::move(authorization), false);
  context.stream = true;
  auto answer = co_await plan_and_answer(*state, context, std::move(parsed).value());
  co_return answer ? std::move(answer).value() : error_response(answer.error());
}

asio::awaitable<void> serve(std::shared_ptr<const AppState> state, net::SocketAddress addr,
                            std::vector<asio::any_io_executor> workers) {
  std::vector<net::Route> routes = make_routes(state);
  for (net::Route& route : routes) {
    if (route.path == "/v1/chat/completions") {
      route.handler = [state](net::Request request) { return stream_road(state, std::move(request)); };
    }
  }
  net::ServerOptions options = server_options();
  options.workers = std::move(workers);
  auto listener = co_await net::Listener::bind(addr, std::move(routes), std::move(options));
  if (!listener) {
    std::fprintf(stderr, "stream-proxy: %s\n", listener.error().to_string().c_str());
    std::exit(1);
  }
  std::printf("listening on %s\n", listener.value()->local_address().to_string().c_str());
  std::fflush(stdout);
  const OsError failure = co_await listener.value()->serve();
  std::fprintf(stderr, "stream-proxy: %s\n", failure.to_string().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::string bind = "127.0.0.1:0";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  CLI::App app{"The streaming road of the proxy behind a bench-only chat route", "stream-proxy"};
  app.add_option("-b,--bind", bind, "Address and port to listen on")->capture_default_str();
  app.add_option("-u,--upstream-url", config.server.upstream_url, "Remote upstream base URL")->required();
  app.add_option("--llm-endpoint", config.llm.endpoint, "Local model endpoint")->capture_default_str();
  app.add_option("-t,--threads", threads, "Worker threads")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto addr = net::SocketAddress::parse(bind);
  if (!addr) {
    std::fprintf(stderr, "stream-proxy: invalid address %s\n", bind.c_str());
    return 2;
  }
  logging::install({.filter = "info", .file = std::nullopt, .color = false});

  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  auto client = make_http_client(state->config);
  if (!client) {
    std::fprintf(stderr, "stream-proxy: %s\n", client.error().to_string().c_str());
    return 1;
  }
  state->http_client = client.value();

  // As the program runs: one io_context per thread, connections handed round.
  net::Runtime runtime(threads);
  asio::co_spawn(runtime.context(0), serve(state, *addr, runtime.executors()), asio::detached);
  runtime.run();
  return 0;
}
