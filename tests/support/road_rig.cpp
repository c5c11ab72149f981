/*
 * Runs the proxy's request handling inside the test's own process behind a loopback listener, and
 * supplies a client and fakes to exercise it. Both start functions build a shared AppState, choose
 * routes and hand them to serve_routes, which wraps the handlers, binds and spawns the serving
 * coroutine on the caller's executor. That executor must keep running for connections to be
 * accepted. Setup errors are thrown, while a failed request is reported inside StreamReply.
 */
#include "support/road_rig.hpp"

#include "fake_model.hpp"
#include "support/process.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorvant::test {

namespace asio = boost::asio;

namespace {

std::optional<std::string> authorization_of(const net::Request& request) {
  if (auto value = request.header("authorization")) return std::string(*value);
  return std::nullopt;
}

asio::awaitable<net::Response> stream_route(std::shared_ptr<const AppState> state, net::Request request) {
  auto parsed = read_request_body(request.body);
  if (!parsed) co_return net::Response::text(parsed.error().status, parsed.error().text);
  // Served as streamed whatever the request says, and planned as the entry plans streamed requests.
  RequestContext context = context_of(parsed.value(), authorization_of(request), false);
  context.stream = true;
  auto answer = co_await plan_and_answer(*state, context, std::move(parsed).value());
  co_return answer ? std::move(answer).value() : error_response(answer.error());
}

asio::awaitable<net::Response> local_route(std::shared_ptr<const AppState> state, net::Request request) {
  auto parsed = read_request_body(request.body);
  if (!parsed) co_return net::Response::text(parsed.error().status, parsed.error().text);
  // Unlike stream_route, leaves the request's authorization header out of the context.
  RequestContext context = context_of(parsed.value(), std::nullopt, false);
  auto answer = co_await local_llm_passthrough(*state, context, std::move(parsed).value());
  co_return answer ? std::move(answer).value() : error_response(answer.error());
}

// Takes the pointer by value so that the coroutine frame keeps the listener alive after the
// detached spawn, whatever becomes of the RoadProxy.
asio::awaitable<void> serve(std::shared_ptr<net::Listener> listener) { co_await listener->serve(); }

}  // namespace

std::string RoadProxy::url(std::string_view path) const {
  return fmt::format("http://{}{}", listener->local_address().to_string(), path);
}

Stats RoadProxy::stats() const {
  // Hands out a copy made inside read, so a test can compare it later while handlers go on
  // counting.
  return state->stats->read([](const Stats& stats) { return stats; });
}

namespace {

std::shared_ptr<AppState> state_with_client(Config config) {
  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  auto client = make_http_client(state->config);
  if (!client) throw std::runtime_error(client.error().to_string());
  state->http_client = client.value();
  return state;
}

// Each handler notes the thread it runs on before it starts.
std::vector<net::Route> noting_threads(std::vector<net::Route> routes, std::shared_ptr<HandlerThreads> threads) {
  for (net::Route& route : routes) {
    route.handler = [threads, handler = std::move(route.handler)](net::Request request) {
      {
        // The inner block releases the mutex before the handler is called; held longer, it would
        // make handlers on different threads wait for one another.
        std::lock_guard lock(threads->mutex);
        threads->seen.insert(std::this_thread::get_id());
      }
      return handler(std::move(request));
    };
  }
  return routes;
}

asio::awaitable<RoadProxy> serve_routes(std::shared_ptr<AppState> state, std::vector<net::Route> routes,
                                        std::vector<asio::any_io_executor> workers) {
  RoadProxy proxy{std::move(state), nullptr};
  net::ServerOptions options = server_options();
  options.workers = std::move(workers);
  // Port 0 lets the system pick a free port, which url later reads from the listener. The handlers
  // share proxy.threads, so handler_threads sees what they note even through a moved or copied
  // RoadProxy.
  auto bound = co_await net::Listener::bind(*net::SocketAddress::parse("127.0.0.1:0"),
                                            noting_threads(std::move(routes), proxy.threads), std::move(options));
  if (!bound) throw std::runtime_error(bound.error().to_string());
  asio::co_spawn(co_await asio::this_coro::executor, serve(bound.value()), asio::detached);
  proxy.listener = bound.value();
  co_return proxy;
}

}  // namespace

asio::awaitable<RoadProxy> start_road_proxy(Config config) {
  std::shared_ptr<AppState> state = state_with_client(std::move(config));
  // Each lambda holds a reference to the state, so it lives as long as the routes do.
  std::vector<net::Route> routes = {
      {"/stream", [state](net::Request request) { return stream_route(state, std::move(request)); }, true},
      {"/local", [state](net::Request request) { return local_route(state, std::move(request)); }, true},
  };
  std::vector<asio::any_io_executor> no_workers;
  co_return co_await serve_routes(state, std::move(routes), std::move(no_workers));
}

asio::awaitable<RoadProxy> start_chat_proxy(Config config, std::vector<asio::any_io_executor> workers) {
  std::shared_ptr<AppState> state = state_with_client(std::move(config));
  auto pipeline = Pipeline::create(state->config);
  if (!pipeline) throw std::runtime_error(pipeline.error().to_string());
  // Set before the routes are made and served, so no handler meets a state without its pipeline.
  state->pipeline = std::make_shared<const Pipeline>(std::move(pipeline).value());
  std::vector<net::Route> routes = make_routes(state);
  co_return co_await serve_routes(state, std::move(routes), std::move(workers));
}

std::set<std::thread::id> RoadProxy::handler_threads() const {
  std::lock_guard lock(threads->mutex);
  return threads->seen;
}

std::vector<std::string> StreamReply::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const net::Header& header : headers) {
    // An exact, case-sensitive match; a repeated header yields its values in the order of the
    // list, a missing one an empty vector.
    if (header.name == name) values.push_back(header.value);
  }
  return values;
}

// Ends in one of three ways: error set and status still 0 when no response came, cut set when
// reading a chunk failed, or neither after a regular end. What arrived before a cut stays in body
// and pieces.
asio::awaitable<StreamReply> post_and_read(net::HttpClient& client, std::string url, std::string body,
                                           std::vector<net::Header> headers) {
  StreamReply reply;
  auto response = co_await client.post_json(std::move(url), std::move(body), std::move(headers));
  if (!response) {
    reply.error = response.error().to_string();
    co_return reply;
  }
  reply.status = response.value()->status();
  reply.headers = response.value()->headers();
  for (;;) {
    auto piece = co_await response.value()->next_chunk();
    if (!piece) {
      reply.cut = true;
      break;
    }
    if (!piece.value()) break;
    reply.body += *piece.value();
    // The move may empty the chunk, so body has to be extended first.
    reply.pieces.push_back(std::move(*piece.value()));
  }
  co_return reply;
}

std::shared_ptr<net::HttpClient> test_client() {
  auto client = net::HttpClient::create(net::ClientOptions());
  if (!client) throw std::runtime_error(client.error().to_string());
  return client.value();
}

std::string_view front_path(Front front) { return front == Front::Chat ? "/v1/chat/completions" : "/v1/messages"; }

asio::awaitable<std::shared_ptr<fake::FakeModel>> start_fake_model(std::string name, std::uint64_t context_tokens) {
  fake::FakeModelOptions options;
  options.name = std::move(name);
  options.context_tokens = context_tokens;
  auto started = co_await fake::FakeModel::start(options);
  if (!started) throw std::runtime_error(started.error().to_string());
  co_return started.value();
}

std::uint16_t unused_port() { return testing::refused_port(); }

std::string chat_json(std::string_view model, const std::vector<std::pair<std::string, std::string>>& messages,
                      std::string_view extra_members) {
  // Starts as an explicit array, so that an empty message list gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [role, text] : messages) list.push_back({{"role", role}, {"content", text}});
  std::string json =
      fmt::format(R"({{"model":{},"messages":{},"stream":true)", nlohmann::json(model).dump(), list.dump());
  // The object is still open here. extra_members is raw JSON without a leading comma or outer
  // braces: "temperature":0 makes the text end in "stream":true,"temperature":0 before the closing
  // brace is added.
  if (!extra_members.empty()) fmt::format_to(std::back_inserter(json), ",{}", extra_members);
  json += '}';
  return json;
}

}  // namespace quorvant::test
