// The chat-completions entry: every chat request is parsed, counted, planned once and sent down
// exactly one road; and the bypass road, which is the entry's own.

#include "platform/logging.hpp"
#include "server.hpp"
#include "server/metrics.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"

#include <variant>

namespace quorvant {

namespace {

using boost::asio::awaitable;

// A failed bypass call reaches the client as its error and is not logged.
constexpr RoadCall kBypassCall{.failure = "Failed to call upstream"};

void log_request_line(const ChatCompletionRequest& request, const RequestContext& context) {
  logging::server().info("Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
                         request.messages.size(), context.stream, context.bypass);
}

// Not a coroutine itself: each road's coroutine is returned as it is made, the plan and the
// request moved into its frame, so that no frame of this switch stands between the entry and the
// road (it would hold every road's arguments at once).
awaitable<Result<net::Response>> take_road(const AppState& state, RequestContext& context, ChatPlan plan,
                                           ChatCompletionRequest request) {
  switch (plan.road) {
    case ChatRoad::Streaming:
      return stream_chat_completions(state, context, std::move(plan), std::move(request));
    case ChatRoad::UpstreamPassthrough:
      return upstream_passthrough(state, context, std::move(request));
    case ChatRoad::FastLocal: {
      std::optional<std::vector<ChatMessage>> received = apply_fast_route(state.config, plan, request);
      if (!plan.remote_when_unreachable) return local_llm_passthrough(state, context, std::move(request));
      RemoteInstead instead{.messages = std::move(*received)};
      return local_llm_passthrough(state, context, std::move(request), std::move(instead));
    }
    case ChatRoad::LocalModel:
      return local_llm_passthrough(state, context, std::move(request));
    case ChatRoad::Pipeline:
      break;
  }
  return non_stream_chat_completions(state, context, std::move(request));
}

// The entry's work before the road: the body read, the request counted, its record built and its
// line logged, and the road's coroutine made (not yet started); or the answer to a body that is no
// chat request. Apart from the handler's coroutine so that the parsed request, which goes into the
// road's frame, takes no room in the handler's frame while the road runs.
std::variant<net::Response, awaitable<Result<net::Response>>> admit(const AppState& state, net::Request& request,
                                                                   RequestContext& context) {
  const RequestCompat compat = state.config.compat.request_compat();
  const bool bypass = bypass_flag(request.header("x-quorvant-bypass"));
  // The OpenAI-compatible mode forwards faithfully: a whole bypass request goes out as the client
  // wrote it, with no need to write it again, and its texts are only checked. A streamed one takes
  // the streaming road, which adds its stream options. Strictly, a whole bypass request is written
  // again and nothing reads its texts.
  const bool relayed = compat == RequestCompat::OpenAi && bypass;
  const KeptTexts texts = !bypass ? KeptTexts::All : relayed ? KeptTexts::NoneIfWhole : KeptTexts::ForWritingIfWhole;
  std::shared_ptr<const PaddedBytes> body = shared_body(request.body);
  auto parsed = read_request_body(body, compat, texts);
  if (!parsed) return net::Response::text(parsed.error().status, std::move(parsed.error().text));
  ChatCompletionRequest chat = std::move(parsed).value();

  std::optional<std::string> authorization = authorization_text(request.header("authorization"));
  const std::uint64_t request_id = state.requests_processed->write([](std::uint64_t& count) { return ++count; });
  context = context_of(chat, std::move(authorization), bypass);
  context.request_id = request_id;
  if (relayed && !context.stream) context.received_body = std::move(body);
  context.front = history::Front::Chat;
  log_request_line(chat, context);
  return plan_and_answer(state, context, std::move(chat));
}

}  // namespace

awaitable<Result<net::Response>> plan_and_answer(const AppState& state, RequestContext& context,
                                                 ChatCompletionRequest request) {
  ChatPlan plan = plan_request(state.config, context, request);
  context.road = plan.road;
  context.route = route_taken(plan);
  context.classification = plan.classification;
  context.reason = reason_of(state.config.routing, plan);
  context.served.destination = plan.local ? history::Destination::Local : history::Destination::Remote;
  log_fast_route(plan, context, request.messages.size());
  return take_road(state, context, std::move(plan), std::move(request));
}

awaitable<net::Response> chat_completions_handler(std::shared_ptr<const AppState> state, net::Request request) {
  RequestContext context;
  auto admitted = admit(*state, request, context);
  if (auto* refusal = std::get_if<net::Response>(&admitted)) co_return std::move(*refusal);
  Result<net::Response> answer = co_await std::get<awaitable<Result<net::Response>>>(std::move(admitted));
  net::Response response = answer ? std::move(answer).value() : error_response(answer.error());
  if (state->config.observability.route_headers) add_route_headers(context, response.headers);
  if (state->metrics) state->metrics->count_answer(context.route, response.status);
  record_history(*state, context, as_str(context.road), as_str(context.route), response);
  co_return response;
}

void add_route_headers(const RequestContext& context, std::vector<net::Header>& headers) {
  headers.push_back({"x-quorvant-route", std::string(as_str(context.route))});
  if (!context.classification) return;
  headers.push_back({"x-quorvant-intent", std::string(context.classification->intent.as_str())});
  headers.push_back({"x-quorvant-confidence", fmt::format("{:.2f}", context.classification->confidence)});
}

awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, RequestContext& context,
                                                      ChatCompletionRequest request) {
  std::shared_ptr<const PaddedBytes> received = std::move(context.received_body);
  auto sent = co_await send_upstream(state, kBypassCall, context, request, std::move(received));
  if (!sent) co_return std::move(sent).error();

  net::ClientResponse& response = *sent.value();
  const unsigned status = response.status();
  auto answer = co_await read_answer(kBypassCall, response);
  if (!answer) co_return std::move(answer).error();

  // Every answer counts, error statuses and bodies that are not JSON included.
  account(*state.stats, {TallyKind::Bypass, context.client_model, upstream_usage(answer.value())}, &context.served);
  co_return net::Response::json(status, std::move(answer).value());
}

}  // namespace quorvant
