// The executor of a plan: the calls to the model services and the reading of their answers.

#include "server/upstream.hpp"

#include "model_call.hpp"
#include "platform/logging.hpp"
#include "server/metrics.hpp"
#include "server/roads.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvant {

namespace {

using boost::asio::awaitable;

// A failure before the answer's head: logged and followed up as the road's call asks.
awaitable<Error> call_failed(const AppState& state, const RoadCall& call, const FailedCall& failed) {
  // A road may leave `log_failure` unset, as `kFallbackCall` does, and then nothing is logged
  // here.
  if (call.log_failure) call.log_failure(failed);
  if (call.probe) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::string target = probe_target(state.config.server.upstream_url);
    // The probe is not awaited and its outcome does not change the error returned below.
    probe_upstream(executor, target);
  }
  co_return Error::upstream(failure_text(call.failure, failed.error));
}

// Measures up to the moment of the call, so callers use it right after the post returns, before
// any logging or reading of the body.
void observe_call(Metrics& metrics, const RoadCall& call, std::chrono::steady_clock::time_point start) {
  const auto destination = call.local ? CallDestination::Local : CallDestination::Remote;
  metrics.observe_call(destination, std::chrono::steady_clock::now() - start);
}

// A call that failed before its answer's head: logged and followed up as the road's call asks.
// Apart from `post_to_model`, whose frame then holds nothing of a failure while the call runs.
awaitable<SentCall> refused_call(const AppState& state, const RoadCall& call, const RequestContext& context,
                                 const ChatCompletionRequest& outgoing, std::optional<std::size_t> received_bytes,
                                 const net::HttpError& error, std::chrono::steady_clock::time_point start) {
  const std::string sent_model = modified_model_name(outgoing.model);
  // The size is exact when the client's own bytes were sent. Otherwise it is estimated from the
  // messages, and only here, so that a call that succeeds does not pay for it.
  const FailedCall failed{.client_model = context.client_model,
                          .sent_model = sent_model,
                          .body_bytes = received_bytes ? *received_bytes : approximate_body_bytes(outgoing),
                          .error = error,
                          .start = start};
  Error failure = co_await call_failed(state, call, failed);
  // Only a failure of the request itself, by connection or timeout, counts as unreachable; the
  // streaming road may then turn to the remote. A timeout of another kind, such as `Body`, gives
  // false.
  SentCall refused{.response = std::move(failure),
                   .unreachable = error.kind == net::HttpError::Kind::Request && (error.connect || error.timeout)};
  co_return refused;
}

// A call's post: the request written as JSON, or `received`, the client's own bytes, when given.
awaitable<SentCall> post_to_model(const AppState& state, const RoadCall& call, const RequestContext& context,
                                  const ChatCompletionRequest& outgoing, std::shared_ptr<const PaddedBytes> received) {
  // The same start serves the metrics and the elapsed time in a failure's log line.
  const auto start = std::chrono::steady_clock::now();
  std::string url = call.local ? state.config.llm.endpoint : remote_url(state.config);
  // The client's credentials are for the remote upstream only.
  std::vector<net::Header> headers;
  if (!call.local && context.authorization) headers.push_back({"authorization", *context.authorization});
  net::HttpClient& client = *state.client_for(call.local);
  std::optional<std::size_t> received_bytes;
  // Taken before the pointer is moved into the body below, after which `received` is null and the
  // size could no longer be read.
  if (received) received_bytes = received->size();
  // A placeholder that lets both branches assign the result; each of them overwrites it.
  net::HttpClient::PostResult sent = net::HttpError();
  if (received) {
    net::RequestBody body(std::move(received));
    sent = co_await client.post_json(std::move(url), std::move(body), std::move(headers));
  } else {
    sent = co_await post_chat(client, std::move(url), outgoing, std::move(headers));
  }
  // Comes before the check of the result, so failed calls are timed as well. Metrics are optional.
  if (state.metrics) observe_call(*state.metrics, call, start);
  if (sent) co_return SentCall{.response = std::move(sent).value()};
  // `sent` stays in this frame while `refused_call` runs, which keeps the error it takes by
  // reference alive.
  co_return co_await refused_call(state, call, context, outgoing, received_bytes, sent.error(), start);
}

}  // namespace

// For callers that do not need to know whether the service was unreachable: that flag is dropped,
// while the error itself stays in the result.
awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_upstream(const AppState& state, const RoadCall& call,
                                                                      const RequestContext& context,
                                                                      const ChatCompletionRequest& outgoing) {
  SentCall sent = co_await send_to_model(state, call, context, outgoing);
  co_return std::move(sent.response);
}

// Sends the client's bytes unchanged. `outgoing` then serves only to describe the call if it
// fails; with a null `received` it is written as JSON and sent.
awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_upstream(const AppState& state, const RoadCall& call,
                                                                      const RequestContext& context,
                                                                      const ChatCompletionRequest& outgoing,
                                                                      std::shared_ptr<const PaddedBytes> received) {
  SentCall sent = co_await post_to_model(state, call, context, outgoing, std::move(received));
  co_return std::move(sent.response);
}

void log_local_unreachable(std::string_view client_model) {
  logging::server().warn("Local LLM unreachable — sending the request as received to remote (model={})", client_model);
}

// Keeps the whole `SentCall`, so that the caller can read `unreachable` and choose another
// destination. The null pointer makes `post_to_model` write `outgoing` as JSON.
awaitable<SentCall> send_to_model(const AppState& state, const RoadCall& call, const RequestContext& context,
                                  const ChatCompletionRequest& outgoing) {
  co_return co_await post_to_model(state, call, context, outgoing, nullptr);
}

// Posts what the caller has prepared: URL, body and headers go out as given, and no authorization
// is added here. Timing and failure handling match `post_to_model`, but an unreachable service is
// not told apart from other failures.
awaitable<Result<std::unique_ptr<net::ClientResponse>>> send_messages_upstream(const AppState& state,
                                                                               const RoadCall& call,
                                                                               const RequestContext& context,
                                                                               std::string url, net::RequestBody body,
                                                                               std::vector<net::Header> headers) {
  const auto start = std::chrono::steady_clock::now();
  // Read before the body is moved into the post, for the failure record below.
  const std::size_t body_bytes = body.size();
  auto sent = co_await state.client_for(call.local)->post_json(std::move(url), std::move(body), std::move(headers));
  if (state.metrics) observe_call(*state.metrics, call, start);
  if (sent) co_return std::move(sent).value();

  // The client's bytes go as they came, under the client's model.
  const FailedCall failed{.client_model = context.client_model,
                          .sent_model = context.client_model,
                          .body_bytes = body_bytes,
                          .error = sent.error(),
                          .start = start};
  co_return co_await call_failed(state, call, failed);
}

// A failure here comes after the answer's head, so the call's logging and probe do not run; the
// caller gets only the error, worded for the local or the remote side.
awaitable<Result<std::string>> read_answer(const RoadCall& call, net::ClientResponse& response) {
  auto body = co_await response.read_body();
  if (body) co_return std::move(body).value();
  const std::string_view what = call.local ? "Failed to read local LLM response" : "Failed to read upstream response";
  co_return Error::upstream(failure_text(what, body.error()));
}

awaitable<LocalRefusal> read_local_refusal(net::ClientResponse& response, std::string_view client_model) {
  LocalRefusal refusal;
  refusal.body = co_await body_or_empty(response);
  // The raw body is kept for relaying to the client, and this decoded copy serves the log and the
  // overflow check. The check reads the full text, though the log line is capped.
  const std::string text = as_text(refusal.body);
  logging::server().error("Local LLM 400 (model={}): {}", client_model, logging::capped(text));
  refusal.context_overflow = is_context_overflow(text);
  co_return refusal;
}

// Either word is enough, anywhere in the text, and case matters: "maximum context length" matches,
// "Context" alone does not. An empty text gives false, so such a refusal is relayed.
bool is_context_overflow(std::string_view text) {
  return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

// Joins the two parts as they stand, adding and removing no slash: a base ending in "/v1" gives
// "/v1/chat/completions".
std::string remote_url(const Config& config) {
  constexpr std::string_view kPath = "/chat/completions";
  std::string url;
  url.reserve(config.server.upstream_url.size() + kPath.size());
  return url.append(config.server.upstream_url).append(kPath);
}

std::string without_credentials(std::string text, const std::optional<std::string>& authorization) {
  if (!authorization) return text;
  const auto redact = [&text](std::string_view secret) {
    static constexpr std::string_view kMark = "[redacted]";
    // An empty string is found at every position, so the loop below would never end.
    if (secret.empty()) return;
    // The search resumes after the mark just written. Otherwise a secret that occurs inside the
    // mark, such as "red", would be replaced again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  };
  // The whole value first, so that its scheme word goes with it.
  const std::string_view whole = *authorization;
  redact(whole);
  // The credential is then redacted alone, for answers that quote it without its scheme. With
  // "Bearer abc", the first pass replaces the whole value and this one any remaining "abc". A
  // value without a blank has been dealt with already.
  const auto space = whole.find_first_of(" \t");
  if (space != std::string_view::npos) {
    const auto credential = whole.find_first_not_of(" \t", space);
    if (credential != std::string_view::npos) redact(whole.substr(credential));
  }
  return text;
}

// Adds up only the text of the messages, leaving out JSON syntax and other fields, so it suits a
// log line and not a content length.
std::size_t approximate_body_bytes(const ChatCompletionRequest& request) {
  std::size_t total = 0;
  for (const ChatMessage& message : request.messages) total += text_length(message);
  return total;
}

// Text that cannot be decoded becomes an empty string, so callers need no error path of their own.
std::string as_text(std::string_view body) {
  auto text = net::decode_text(body, "");
  return text ? std::move(text).value() : std::string();
}

// Whole seconds and the remainder are converted apart and then added: 2.5 s gives 2 plus
// 500,000,000 / 1,000,000,000. The steady clock keeps changes of the system time out of the
// result.
float elapsed_secs(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1'000'000'000.0f;
}

}  // namespace quorvant
