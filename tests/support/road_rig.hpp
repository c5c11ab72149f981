#pragma once

// The proxy's roads served over real HTTP for tests: a listener on a loopback port whose routes
// call the streaming road and the local passthrough directly with a real `AppState`, and a client
// that reads streamed answers piece by piece and tells a cut stream from a finished one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"

namespace quorvant::fake {
class FakeModel;
}

namespace quorvant::test {

// The local model's name in the road tests' configurations.
inline constexpr std::string_view kLocalModel = "local-model";

// The two fronts of chat traffic: /v1/chat/completions, and /v1/messages with `anthropic.enabled`.
enum class Front : std::uint8_t { Chat, Messages };
std::string_view front_path(Front front);

// A fake's context so large that the proxy's budget alone decides what the local model gets.
inline constexpr std::uint64_t kUnboundedContext = 1'000'000;

// A fake model server named `name` ("local", "remote") on the calling coroutine's executor,
// refusing prompts beyond `context_tokens` as a local server does. Throws when it cannot start.
boost::asio::awaitable<std::shared_ptr<fake::FakeModel>> start_fake_model(std::string name,
                                                                          std::uint64_t context_tokens = 8192);

// Either the roads behind routes of their own (`start_road_proxy`) or the proxy's real router
// (`start_chat_proxy`).
// POST /stream: the streaming road (`plan_and_answer` of a request served as streamed) with the
// request's "authorization" header.
// POST /local: `local_llm_passthrough`.
// The threads that ran a proxy's handlers.
struct HandlerThreads {
  std::mutex mutex;
  std::set<std::thread::id> seen;
};

struct RoadProxy {
  std::shared_ptr<AppState> state;
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<HandlerThreads> threads = std::make_shared<HandlerThreads>();

  std::string url(std::string_view path) const;
  Stats stats() const;
  std::set<std::thread::id> handler_threads() const;
};

// Builds the state (with its shared client) from `config` and serves on the calling coroutine's
// executor until the listener is stopped or the context ends.
boost::asio::awaitable<RoadProxy> start_road_proxy(Config config);

// The proxy's own routes (`make_routes`) over a state built from `config` with its pipeline and
// shared client, accepting on the calling coroutine's executor: the chat route as clients meet it.
// Connections are served on `workers` in turn as the program serves them (on strands of the
// calling coroutine's executor when there are none).
boost::asio::awaitable<RoadProxy> start_chat_proxy(
    Config config, std::vector<boost::asio::any_io_executor> workers = std::vector<boost::asio::any_io_executor>());

// A reply read to its end or to its break.
struct StreamReply {
  unsigned status = 0;
  std::vector<net::Header> headers;
  std::string body;
  std::vector<std::string> pieces;  // as they arrived
  bool cut = false;                 // the body broke off instead of ending
  std::string error;                // the client error when the request failed outright

  std::vector<std::string> header_values(std::string_view name) const;
};

boost::asio::awaitable<StreamReply> post_and_read(net::HttpClient& client, std::string url, std::string body,
                                                  std::vector<net::Header> headers = std::vector<net::Header>());

std::shared_ptr<net::HttpClient> test_client();

// A loopback port on which nothing listens while the test program runs (`testing::refused_port`).
std::uint16_t unused_port();

// A chat request as JSON: the model, then messages given as role and text pairs.
std::string chat_json(std::string_view model, const std::vector<std::pair<std::string, std::string>>& messages,
                      std::string_view extra_members = "");

}  // namespace quorvant::test
