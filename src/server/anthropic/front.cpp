// The Anthropic Messages front: every request is read once for its decision, then either relayed
// to the Anthropic service byte for byte with the client's keys, or translated for the local model
// and its answer translated back. count_tokens always goes to the service.

#include "intent.hpp"
#include "model_call.hpp"
#include "platform/logging.hpp"
#include "server/anthropic.hpp"
#include "server/roads.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

#include <array>
#include <variant>

namespace quorvant::anthropic {

namespace {

using boost::asio::awaitable;

// What the service needs of the client's headers, and nothing else: its keys, the API version and
// the features it asked for. Keys never go anywhere else.
constexpr std::array<std::string_view, 4> kForwardedHeaders = {"x-api-key", "authorization", "anthropic-version",
                                                               "anthropic-beta"};
// What a client acts on in the service's answer besides its type: the id that support asks for,
// and when to try again.
constexpr std::array<std::string_view, 3> kRelayedHeaders = {"request-id", "retry-after", "x-should-retry"};

// How an answer of the service counts in /stats.
enum class Counting : std::uint8_t {
  Request,     // the request and its tokens, as a remote request (whole or streamed)
  TokensOnly,  // a streamed fallback: the request already counted as local, its tokens as remote
  None,        // count_tokens, which is no model traffic
};

void log_service_failure(const FailedCall& failed) {
  logging::server().error("Messages upstream failed (model={} elapsed={:.1f}s body_bytes={} connect={} timeout={}): {}",
                          failed.client_model, elapsed_secs(failed.start), failed.body_bytes, failed.error.connect,
                          failed.error.timeout, error_chain(failed.error));
}

constexpr RoadCall kServiceCall{.failure = "Failed to call the Anthropic upstream", .log_failure = log_service_failure};

net::Response error_answer(unsigned status, std::string_view message) {
  return net::Response::json(status, error_body(status, message));
}

net::Response error_answer(const Error& error) { return error_answer(to_error_response(error).status, error.to_string()); }

std::vector<net::Header> forwarded_headers(const net::Request& request) {
  std::vector<net::Header> headers;
  for (const std::string_view name : kForwardedHeaders) {
    // Header text only, as for the chat route's authorization.
    if (auto value = authorization_text(request.header(name))) headers.push_back({std::string(name), std::move(*value)});
  }
  return headers;
}

// The service's base URL (without a trailing slash, so none is doubled), the route's path and the
// client's query string (`?beta=true`) as it came.
std::string service_url(const Config& config, const net::Request& request) {
  std::string_view base = config.anthropic.upstream_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string_view target = request.target;
  const auto query = target.find('?');
  std::string url(base);
  url += request.path();
  if (query != std::string_view::npos) url += target.substr(query);
  return url;
}

bool is_event_stream(const net::ClientResponse& response) {
  const auto type = response.header("content-type");
  return type && type->starts_with("text/event-stream");
}

std::vector<net::Header> relayed_headers(const net::ClientResponse& response) {
  std::vector<net::Header> headers;
  headers.push_back({"content-type", std::string(response.header("content-type").value_or("application/json"))});
  for (const std::string_view name : kRelayedHeaders) {
    if (auto value = response.header(name)) headers.push_back({std::string(name), std::string(*value)});
  }
  if (is_event_stream(response)) {
    headers.push_back({"cache-control", "no-cache"});
    headers.push_back({"x-accel-buffering", "no"});
  }
  return headers;
}

// The service's whole answer read into `answer` and counted as `counting` says; apart from
// `to_service`, whose frame then holds nothing of the reading while the call runs.
awaitable<Result<net::Response>> whole_from_service(const AppState& state, RequestContext& context,
                                                    net::ClientResponse& response, Counting counting,
                                                    net::Response answer) {
  auto whole = co_await read_answer(kServiceCall, response);
  if (!whole) co_return std::move(whole).error();
  if (counting == Counting::Request && !context.stream) {
    account(*state.stats, {TallyKind::Remote, context.client_model, messages_usage(whole.value())}, &context.served);
  }
  answer.body = std::move(whole).value();
  co_return answer;
}

// The service's answer relayed as it came: a stream piece by piece through the usage tap, any
// other answer whole.
awaitable<Result<net::Response>> to_service(const AppState& state, RequestContext& context,
                                            const net::Request& request, PaddedBytes body, Counting counting) {
  if (counting == Counting::Request && context.stream) {
    account(*state.stats, {TallyKind::RemoteStream, context.client_model}, &context.served);
  }
  context.served.destination = history::Destination::Remote;
  net::RequestBody sending(std::move(body));
  auto sent = co_await send_messages_upstream(state, kServiceCall, context, service_url(state.config, request),
                                              std::move(sending), forwarded_headers(request));
  if (!sent) co_return std::move(sent).error();
  std::unique_ptr<net::ClientResponse> response = std::move(sent).value();

  net::Response answer;
  answer.status = response->status();
  answer.headers = relayed_headers(*response);
  if (is_event_stream(*response)) {
    answer.stream = tap_stream(state, context, std::move(response), context.client_model, false, UsageDialect::Messages);
    co_return answer;
  }
  co_return co_await whole_from_service(state, context, *response, counting, std::move(answer));
}

// A local answer that is an error: its status, its text as the message.
net::Response local_error(unsigned status, std::string_view body) {
  return error_answer(status, fmt::format("The local model answered {}: {}", status, as_text(body)));
}

// A chat stream of the local model, handed on as Messages events and always ended as a Messages
// stream ends, with the last chunk of the body. A whole chat answer where a stream was asked for
// goes out as the events of that answer. A chat stream that breaks off or ends without saying it
// is done (an empty body among them) ends with an error event, so that the client never takes a
// partial answer for whole.
class TranslatedStream final : public net::BodyStream {
 public:
  TranslatedStream(std::unique_ptr<SseTapStream> inner, StreamTranslator translator, std::string model)
      : inner_(std::move(inner)), translator_(std::move(translator)), model_(std::move(model)) {
    inner_->leave_end_to_owner();
  }

  awaitable<net::StreamItem> next() override {
    if (ended_) co_return net::StreamItem::end();
    for (;;) {
      net::StreamItem item = co_await inner_->next();
      if (gone_) co_return net::StreamItem::error();
      if (item.kind == net::StreamItem::Kind::Chunk) {
        std::string events = translator_.feed(item.chunk);
        if (!events.empty()) co_return net::StreamItem::data(std::move(events));
        continue;
      }
      ended_ = true;
      std::string last = last_events(item.kind == net::StreamItem::Kind::Error);
      co_return last.empty() ? net::StreamItem::end() : net::StreamItem::data(std::move(last));
    }
  }

  void client_gone() override {
    gone_ = true;
    inner_->client_gone();
  }

 private:
  // What ends the events once the chat stream has ended or broken off (the tap has logged the
  // break), and the line that says how it ended.
  std::string last_events(bool broke_off) {
    std::string last = translator_.finish();
    if (translator_.answered_whole()) {
      inner_->count({TallyKind::LocalStreamUsage, model_, translator_.usage()});
      inner_->log_end(spdlog::level::warn, "Stream answered by a whole chat answer, sent as Messages events");
      return last;
    }
    if (translator_.complete()) {
      if (!broke_off) inner_->log_end(spdlog::level::info, "Stream complete");
      return last;
    }
    if (!broke_off) inner_->log_end(spdlog::level::err, "Stream ended before the local model finished its answer");
    return last + error_event("The local model's answer ended before it was complete");
  }

  std::unique_ptr<SseTapStream> inner_;
  StreamTranslator translator_;
  std::string model_;
  bool ended_ = false;
  bool gone_ = false;
};

std::vector<std::string> stop_sequences_of(const ChatCompletionRequest& chat) {
  if (!chat.stop) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(&chat.stop->value)) return *list;
  return {};
}

void log_overflow(RequestContext& context) {
  logging::server().error("Context overflow — falling back to remote for model={}", context.client_model);
  context.reason = history::Reason::LocalOverflow;
}

void log_unreachable(RequestContext& context) {
  log_local_unreachable(context.client_model);
  context.reason = history::Reason::LocalUnreachable;
}

// The local road, whole: the translated request, the chat answer written as a Messages answer; a
// context overflow goes to the service with the client's own bytes, and so does a request of a
// plan that allows it when the local model cannot be reached.
awaitable<Result<net::Response>> local_whole(const AppState& state, RequestContext& context,
                                             const net::Request& request, ChatCompletionRequest chat,
                                             bool remote_when_unreachable) {
  const auto start = std::chrono::steady_clock::now();
  SentCall sent = co_await send_to_model(state, kLocalAnswerCall, context, chat);
  if (remote_when_unreachable && sent.unreachable) {
    log_unreachable(context);
    co_return co_await to_service(state, context, request, request.body, Counting::Request);
  }
  if (!sent.response) co_return std::move(sent.response).error();
  net::ClientResponse& response = *sent.response.value();
  const unsigned status = response.status();
  auto body = co_await read_answer(kLocalAnswerCall, response);
  if (!body) co_return std::move(body).error();

  if (status == 400 && is_context_overflow(as_text(body.value()))) {
    log_overflow(context);
    co_return co_await to_service(state, context, request, request.body, Counting::Request);
  }
  if (!is_success(status)) co_return local_error(status, body.value());
  auto answer = to_messages_answer(body.value(), chat.model, stop_sequences_of(chat));
  if (!answer) co_return error_answer(502, "The local model's answer is not a chat completion");
  account(*state.stats, {TallyKind::Local, chat.model, upstream_usage(body.value())}, &context.served);
  logging::server().info("Local LLM complete (model={} elapsed={:.1f}s)", chat.model, elapsed_secs(start));
  co_return net::Response::json(200, std::move(*answer));
}

// The local road, streamed: counted as a local stream once, before sending, as every streamed
// request is; a context overflow goes to the service, its tokens then counted as remote. A request
// of a plan that lets it go to the service when the local model cannot be reached is counted once
// it is known where it went.
awaitable<Result<net::Response>> local_stream(const AppState& state, RequestContext& context,
                                              const net::Request& request, ChatCompletionRequest chat,
                                              bool remote_when_unreachable) {
  if (!remote_when_unreachable) account(*state.stats, {TallyKind::LocalStream, chat.model}, &context.served);
  if (!chat.stream_options) chat.stream_options = StreamOptions{.include_usage = true};
  SentCall sent = co_await send_to_model(state, kLocalStreamCall, context, chat);
  if (remote_when_unreachable && sent.unreachable) {
    log_unreachable(context);
    co_return co_await to_service(state, context, request, request.body, Counting::Request);
  }
  if (remote_when_unreachable) account(*state.stats, {TallyKind::LocalStream, chat.model}, &context.served);
  if (!sent.response) co_return std::move(sent.response).error();
  std::unique_ptr<net::ClientResponse> response = std::move(sent.response).value();
  const unsigned status = response->status();
  if (status == 400) {
    LocalRefusal refusal = co_await read_local_refusal(*response, context.client_model);
    if (!refusal.context_overflow) co_return local_error(status, refusal.body);
    log_overflow(context);
    co_return co_await to_service(state, context, request, request.body, Counting::TokensOnly);
  }
  if (!is_success(status)) {
    const std::string body = co_await body_or_empty(*response);
    co_return local_error(status, body);
  }
  net::Response answer;
  answer.headers = event_stream_headers();
  StreamTranslator translator(chat.model, stop_sequences_of(chat));
  answer.stream = std::make_unique<TranslatedStream>(tap_stream(state, context, std::move(response), chat.model, true),
                                                     std::move(translator), chat.model);
  co_return answer;
}

// Why a Messages request went where its plan sends it; its local roads refine it as they learn more.
history::Reason reason_of(const RoutingConfig& routing, const MessagesPlan& plan, bool bypass) {
  using history::Reason;
  if (bypass) return Reason::Bypass;
  if (plan.stalled_on) return Reason::StalledTurn;
  if (plan.local) return plan.background ? Reason::BackgroundModel : fast_match_reason(routing);
  if (plan.fast_local || plan.background) return Reason::BudgetExceeded;
  return Reason::NoLocalMatch;
}

// The history's route of a Messages request (the front has no route headers): to the service, to
// the local model, or to the local model first and then to the service.
std::string_view route_name(bool local, const RequestContext& context) {
  if (!local) return "service";
  if (context.reason == history::Reason::LocalOverflow) return "local_then_service";
  if (context.reason == history::Reason::LocalUnreachable) return "local_unreachable_service";
  return "local";
}

void log_fast_route(const MessagesPlan& plan, std::string_view model) {
  if (!plan.fast_local && !plan.background) return;
  const std::string subject = local_route_subject(plan.background, " (messages)", *plan.classification, model);
  if (plan.local_request) {
    logging::server().info("{} → local LLM, messages {}/{}", subject, plan.local_request->messages.size(),
                           plan.messages_translated);
  } else if (plan.stalled_on) {
    logging::server().warn("{} — {} (tool={}), to remote", subject, kStalledTurn, logging::capped(*plan.stalled_on));
  } else {
    logging::server().info("{} — the conversation does not fit the local budget, to remote", subject);
  }
}

}  // namespace

MessagesPlan plan_messages(const Config& config, bool bypass, const MessagesFacts& facts, const PaddedBytes& body) {
  MessagesPlan plan;
  if (bypass) return plan;
  // The keyword classifier reads the last user text as it always has; the assistant classifier the
  // user's own words in the message that opens the current turn, as on the chat front.
  const ChatMessage last_user{.role = MessageRole::User, .content = MessageContent(facts.last_user_text)};
  const bool by_keywords = config.routing.fast_classifier_kind() == FastClassifierKind::Keywords;
  const ChatMessage& user = by_keywords ? last_user : facts.users_message;
  plan.classification = fast_classification(config.routing, std::span(&user, 1));
  plan.fast_local = is_fast_local(config.routing, *plan.classification);
  plan.background = is_background_model(config.routing, facts.model);
  // Only a request that asks for the local model is translated; the others go on as they came.
  if (!plan.fast_local && !plan.background) return plan;
  auto chat = to_chat_request(body);
  if (!chat) return plan;
  ChatCompletionRequest request = std::move(chat).value();
  plan.messages_translated = request.messages.size();
  // The translation holds the assistant's tool_use blocks as its tool calls.
  plan.stalled_on = stalled_tool_call(config.routing, request.messages);
  if (plan.stalled_on) return plan;
  std::vector<ChatMessage> kept = trim_for_local(request, config.llm);
  if (kept.empty()) return plan;
  request.messages = std::move(kept);
  request.model = config.llm.model;
  plan.local = true;
  plan.local_request = std::move(request);
  // A request naming the local model has no remote to go to.
  plan.remote_when_unreachable = config.routing.remote_when_local_unreachable() && facts.model != config.llm.model;
  return plan;
}

namespace {

// The front's work before its road: the facts read, the request counted, its record built and its
// line logged, the decision made and the road's coroutine made (not yet started); or the answer to
// a body without the facts. Apart from the handler's coroutine so that the facts and the plan,
// whose translation goes into the road's frame, take no room in the handler's frame while the road
// runs. `local` tells the handler where the plan sent the request.
std::variant<net::Response, awaitable<Result<net::Response>>> admit_messages(const AppState& state,
                                                                            net::Request& request,
                                                                            RequestContext& context, bool& local) {
  auto facts = read_facts(request.body);
  if (!facts) return error_answer(400, facts.error().message);

  context.client_model = modified_model_name(facts.value().model);
  context.bypass = bypass_flag(request.header("x-quorvant-bypass"));
  context.stream = facts.value().stream;
  context.request_id = state.requests_processed->write([](std::uint64_t& count) { return ++count; });
  context.front = history::Front::Messages;
  logging::server().info("Messages request: model={}, stream={}, bypass={}", context.client_model, context.stream,
                         context.bypass);

  MessagesPlan plan = plan_messages(state.config, context.bypass, facts.value(), request.body);
  log_fast_route(plan, context.client_model);
  context.classification = plan.classification;
  context.reason = reason_of(state.config.routing, plan, context.bypass);
  context.served.destination = plan.local ? history::Destination::Local : history::Destination::Remote;
  local = plan.local;
  if (!plan.local) return to_service(state, context, request, std::move(request.body), Counting::Request);
  if (context.stream) {
    return local_stream(state, context, request, std::move(*plan.local_request), plan.remote_when_unreachable);
  }
  return local_whole(state, context, request, std::move(*plan.local_request), plan.remote_when_unreachable);
}

}  // namespace

awaitable<net::Response> messages_handler(std::shared_ptr<const AppState> state, net::Request request) {
  RequestContext context;
  bool local = false;
  auto admitted = admit_messages(*state, request, context, local);
  if (auto* refusal = std::get_if<net::Response>(&admitted)) co_return std::move(*refusal);
  Result<net::Response> answer = co_await std::get<awaitable<Result<net::Response>>>(std::move(admitted));
  net::Response response = answer ? std::move(answer).value() : error_answer(answer.error());
  record_history(*state, context, local ? "to local model" : "to service", route_name(local, context), response);
  co_return response;
}

awaitable<net::Response> count_tokens_handler(std::shared_ptr<const AppState> state, net::Request request) {
  RequestContext context;
  Result<net::Response> answer = co_await to_service(*state, context, request, std::move(request.body), Counting::None);
  co_return answer ? std::move(answer).value() : error_answer(answer.error());
}

}  // namespace quorvant::anthropic
