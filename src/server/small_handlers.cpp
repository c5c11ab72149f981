/*
 * Builds the server's route table and the answers of its smallest endpoints. The closures that
 * need the shared state each hold their own shared_ptr to it, so it lives at least as long as the
 * table. The Messages, history and metrics paths are added only when their setting or state member
 * is present, so the set of paths is decided once, when the table is built.
 */
#include "server.hpp"
#include "server/metrics.hpp"

#include <nlohmann/json.hpp>

namespace quorvant {

namespace {

using boost::asio::awaitable;

// Consults neither the state nor a model service, so a 200 tells only that this process answers
// requests.
awaitable<net::Response> health_handler(net::Request) {
  co_return net::Response::json(200, R"({"service":"quorvant","status":"healthy","version":"0.1.0"})");
}

// A list of exactly one entry, whatever else is configured. `dump` escapes the model name and
// throws if it is not valid UTF-8, which would make `make_routes` throw too.
std::string models_json(const Config& config) {
  const nlohmann::json body = {
      {"object", "list"},
      {"data",
       nlohmann::json::array({{
           {"id", config.llm.model},
           {"object", "model"},
           {"created", 1700000000},
           {"owned_by", "quorvant"},
       }})},
  };
  return body.dump();
}

}  // namespace

net::ServerOptions server_options() { return net::ServerOptions{}; }

std::vector<net::Route> make_routes(std::shared_ptr<const AppState> state) {
  // The model list never changes while the process runs, so it is written once.
  auto models = std::make_shared<const std::string>(models_json(state->config));
  std::vector<net::Route> routes = {
      {"/v1/chat/completions",
       [state](net::Request request) { return chat_completions_handler(state, std::move(request)); }, true},
      {"/v1/models", [models](net::Request) -> awaitable<net::Response> { co_return net::Response::json(200, *models); }},
      {"/health", health_handler},
      {"/stats", [state](net::Request) -> awaitable<net::Response> { co_return net::Response::json(200, stats_json(*state)); }},
  };
  // Without the key the paths stay unknown, a 404 like any other.
  if (state->config.anthropic.enabled) {
    routes.push_back({"/v1/messages",
                      [state](net::Request request) { return anthropic::messages_handler(state, std::move(request)); },
                      true});
    routes.push_back(
        {"/v1/messages/count_tokens",
         [state](net::Request request) { return anthropic::count_tokens_handler(state, std::move(request)); }, true});
  }
  // Without the key the paths stay unknown, a 404 like any other.
  if (state->history) {
    // The test is on the pointer: a History whose file could not be opened still gets its paths.
    routes.push_back({"/history/summary",
                      [state](net::Request request) { return history_summary_handler(state, std::move(request)); },
                      false, false});
    routes.push_back({"/history/recent",
                      [state](net::Request request) { return history_recent_handler(state, std::move(request)); },
                      false, false});
    routes.push_back({"/dashboard", dashboard_handler, false, false});
  }
  // Without the key the path stays unknown, a 404 like any other.
  if (state->metrics) {
    routes.push_back({"/metrics", [state](net::Request) -> awaitable<net::Response> {
                        net::Response answer;
                        answer.headers = {{"content-type", std::string(kMetricsContentType)}};
                        // Rendered anew for each request, unlike the model list, because the
                        // counters move.
                        answer.body = metrics_text(*state);
                        co_return answer;
                      }});
  }
  return routes;
}

}  // namespace quorvant
