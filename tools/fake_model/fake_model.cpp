/*
 * Answers HTTP requests in place of a model service, with text computed from the request and the
 * options. A handler records the request, takes a serial number and parses the body; the two
 * answering handlers then read directives from the model name and the last user text. Held,
 * delayed and refused requests are settled before any answer is composed, and the finished pieces
 * become either one body or a stream that can pause and break off. Handlers share the record, the
 * serial counter and the list of held requests. The server must be owned by a shared_ptr and bound
 * before its address is asked for; stopping it ends the listener and wakes the held requests.
 */
#include "fake_model.hpp"

#include "messages_api.hpp"

#include "platform/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>

namespace quorvant::fake {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Completion token that hands the error code back as a value. A cancelled timer wait therefore
// returns normally and lets the coroutine check its state, where plain use_awaitable would throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Which API a request came through: it decides the error shape, the key header and the id header.
enum class Api { chat, messages };

// Compared exactly, case included: "DEBUG" matches, "debug" does not.
constexpr std::array<std::string_view, 8> kIntents = {"SHELL",       "SIMPLE_CODE", "DEBUG", "ARCHITECTURE",
                                                      "EXPLORATION", "REVIEW",      "META",  "VISION"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Converts only when the whole text is a number of type T. "250" gives 250; "250ms", an empty
// text, an overflowing number, and "-1" for an unsigned T all give nullopt, so a malformed
// directive leaves its setting untouched.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_intent_name(std::string_view text) {
  return std::find(kIntents.begin(), kIntents.end(), text) != kIntents.end();
}

// The first intent name standing as a word of its own (not inside a longer name).
std::optional<std::string_view> first_intent_word(std::string_view text) {
  // Lower-case letters and '_' count as part of a word, so "DEBUGGING", "DEBUGs" and "MY_DEBUG"
  // are read as longer names and do not match. Digits do not count: "DEBUG2" yields DEBUG.
  const auto word_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    // The view returned points into the caller's text, so it must be copied before that text goes
    // away.
    if (is_intent_name(word)) return word;
    i = end;
  }
  return std::nullopt;
}

// What the handler needs of a chat request.
struct ChatRequest {
  std::string model;
  bool stream = false;
  bool include_usage = false;
  // An estimate from byte length, not a real tokenization; it is compared with the context size
  // and reported as usage.
  std::uint64_t prompt_tokens = 0;
  std::optional<std::string> system_text;  // the first system message
  std::string last_user_text;
  std::vector<std::string> tool_names;  // of the "tools" offered, in order
  bool ends_with_tool_answer = false;   // the last message has the role "tool"
};

void read_tool_names(const json& doc, ChatRequest& request) {
  // A const json must not be indexed with an absent key, so contains() comes before each lookup
  // here and in the request reader.
  if (!doc.contains("tools") || !doc["tools"].is_array()) return;
  for (const json& tool : doc["tools"]) {
    // Entries without a function object or a string name are skipped. A "tools" array made only of
    // such entries therefore counts as offering no tools.
    const json* function = tool.is_object() && tool.contains("function") ? &tool["function"] : nullptr;
    if (function && function->is_object() && function->contains("name") && (*function)["name"].is_string()) {
      request.tool_names.push_back((*function)["name"].get<std::string>());
    }
  }
}

// Reads the body leniently: only a body that is not a JSON object gives nullopt. An absent model
// or message list leaves the defaults, that is an empty name and 0 prompt tokens.
std::optional<ChatRequest> read_chat_request(std::string_view body) {
  // With exceptions off, a syntax error yields a discarded value. That value is not an object, so
  // the next line covers malformed JSON too.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ChatRequest request;
  if (doc.contains("model") && doc["model"].is_string()) request.model = doc["model"].get<std::string>();
  request.stream = doc.value("stream", false) == true;
  if (doc.contains("stream_options") && doc["stream_options"].is_object()) {
    request.include_usage = doc["stream_options"].value("include_usage", false) == true;
  }
  std::uint64_t bytes = 0;
  if (doc.contains("messages") && doc["messages"].is_array()) {
    for (const json& message : doc["messages"]) {
      if (!message.is_object()) continue;
      const std::string text = message.contains("content") ? joined_text(message["content"]) : std::string();
      // Texts of all roles count towards the prompt, not only the user's.
      bytes += text.size();
      const std::string role = message.value("role", "");
      // The first system message is kept, while the user text below is overwritten so that the
      // last one remains.
      if (role == "system" && !request.system_text) request.system_text = text;
      if (role == "user") request.last_user_text = text;
      // Overwritten on every pass, so after the loop it tells about the last message object alone.
      // A tool answer followed by a new user message gives false, and a tool call can be asked for
      // again.
      request.ends_with_tool_answer = role == "tool";
    }
  }
  read_tool_names(doc, request);
  // Integer division rounds down once, over the total: messages of 3 and 4 bytes make 7 / 4 = 1
  // token.
  request.prompt_tokens = bytes / 4;
  return request;
}

std::string error_body(unsigned status, std::string_view message, std::string_view type) {
  return json{{"error", {{"code", status}, {"message", message}, {"type", type}}}}.dump();
}

// Written as text because nlohmann::json sorts object members by name, which would put "n_ctx"
// ahead of "type". The doubled braces are fmt's escape for literal ones.
std::string context_error_body(std::uint64_t prompt, std::uint64_t context) {
  // The member order of the servers this imitates.
  return fmt::format(
      R"({{"error":{{"code":400,"message":"request ({} tokens) exceeds the available context size ({} tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":{},"n_ctx":{}}}}})",
      prompt, context, prompt, context);
}

// "%20" and the like decoded; a malformed escape stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    // The end pointer must lie past both digits, which rejects escapes with one hex digit: "%20"
    // becomes a blank, "%2x" stays as it is. A '%' with fewer than two characters after it is
    // copied too.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16).ptr == text.data() + i + 3) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The call an agent's provider would answer with, when the directive asks for one and the
// request offers tools and does not already end with a tool's answer.
struct ToolCallAnswer {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// The name in the directive is used as given, without a check that the request offers it. The
// serial makes the call id differ from one request to the next.
std::optional<ToolCallAnswer> tool_call_for(const ChatRequest& chat, const Directives& directives,
                                            std::string_view fake_name, unsigned long serial) {
  if (!directives.tool || chat.tool_names.empty() || chat.ends_with_tool_answer) return std::nullopt;
  return ToolCallAnswer{fmt::format("call_{}_{}", fake_name, serial),
                        directives.tool->empty() ? chat.tool_names.front() : *directives.tool,
                        tool_arguments(directives)};
}

// "arguments" is a string that holds JSON text, not a nested object, so it appears escaped once
// the message is dumped.
json tool_call_json(const ToolCallAnswer& call) {
  return {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A response body handed out piece by piece, with an optional pause before every piece but the
// first and an optional cut after a number of bytes.
class PieceStream final : public net::BodyStream {
 public:
  PieceStream(asio::any_io_executor executor, std::vector<std::string> pieces, std::chrono::milliseconds delay,
              std::optional<std::size_t> cut)
      : pieces_(std::move(pieces)), delay_(delay), cut_(cut), timer_(executor) {}

  // The order of the checks matters. With pieces of 4 and 4 bytes and a cut of 6, the calls give 4
  // bytes, then 2, then an error. The cut is tested before the end of the pieces, so a cut equal
  // to the full length (8) still ends in an error, while a longer one (9) ends normally. A cut of
  // 0 fails before any byte.
  asio::awaitable<net::StreamItem> next() override {
    if (gone_) co_return net::StreamItem::end();
    if (cut_ && sent_ >= *cut_) co_return net::StreamItem::error();
    if (index_ == pieces_.size()) co_return net::StreamItem::end();
    if (index_ > 0 && delay_.count() > 0) {
      timer_.expires_after(delay_);
      co_await timer_.async_wait(use_tuple);
      // The wait also returns when client_gone() cancels the timer, so the flag is checked again
      // before another piece is handed out.
      if (gone_) co_return net::StreamItem::end();
    }
    std::string piece = std::move(pieces_[index_++]);
    // The check at the top guarantees sent_ < cut, so the subtraction cannot wrap below zero and
    // at least one byte remains of a non-empty piece.
    if (cut_ && sent_ + piece.size() > *cut_) piece.resize(*cut_ - sent_);
    sent_ += piece.size();
    if (piece.empty()) co_return net::StreamItem::error();
    co_return net::StreamItem::data(std::move(piece));
  }

  // The flag is set before the cancel, so that the coroutine woken by it finds the stream already
  // ended.
  void client_gone() override {
    gone_ = true;
    timer_.cancel();
  }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds delay_;
  std::optional<std::size_t> cut_;
  asio::steady_timer timer_;
  std::size_t index_ = 0;
  std::size_t sent_ = 0;
  bool gone_ = false;
};

// Must be created through make_shared: the routes take a weak pointer to it from weak_from_this().
// Handlers may run on several threads, so what they share is either atomic or guarded by mutex_.
class Server final : public FakeModel, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(FakeModelOptions options) : options_(std::move(options)) {}

  // Returns nullopt once the address is bound and the serving coroutine is started, or the bind
  // error, in which case listener_ stays null and nothing is served.
  asio::awaitable<std::optional<OsError>> bind_and_serve_in_background() {
    std::weak_ptr<Server> weak = weak_from_this();
    // inspect() returns a plain response rather than an awaitable, so it needs its own wrapper
    // instead of answering<>. It does not call record(), so looking at the record does not change
    // it.
    const auto inspect = [weak](net::Request request) -> asio::awaitable<net::Response> {
      auto self = weak.lock();
      if (!self) co_return net::Response::text(503, "fake stopped");
      co_return self->inspect(request);
    };
    std::vector<net::Route> routes = {
        {"/v1/chat/completions", answering<&Server::chat>(weak), false},
        {"/chat/completions", answering<&Server::chat>(weak), false},
        {"/v1/messages", answering<&Server::messages>(weak), false},
        {"/v1/messages/count_tokens", answering<&Server::count_tokens>(weak), false},
        {"/_fake/requests", inspect, false},
    };
    net::ServerOptions server_options;
    // 64 MiB.
    server_options.body_limit = 64 * 1024 * 1024;
    auto bound = co_await net::Listener::bind(options_.address, std::move(routes), server_options);
    if (!bound) co_return bound.error();
    listener_ = bound.value();
    // The coroutine gets its own shared_ptr to the listener, which keeps the listener alive while
    // serving, whatever becomes of this object.
    asio::co_spawn(co_await asio::this_coro::executor, serve(listener_), asio::detached);
    co_return std::nullopt;
  }

  // Valid only after a successful bind, since listener_ is null before it. start() hands out
  // servers in that state only.
  net::SocketAddress address() const override { return listener_->local_address(); }

  // A route's handler: the server's answer while the server lives. Routes hold the server weakly
  // so that the listener they belong to does not keep it alive.
  template <asio::awaitable<net::Response> (Server::*Answer)(net::Request)>
  static net::Handler answering(std::weak_ptr<Server> weak) {
    // The locked pointer lives in the coroutine for the whole request, so the server cannot be
    // destroyed while an answer is being made, even one that is held.
    return [weak](net::Request request) -> asio::awaitable<net::Response> {
      auto self = weak.lock();
      if (!self) co_return net::Response::text(503, "fake stopped");
      co_return co_await (self.get()->*Answer)(std::move(request));
    };
  }

  // A function rather than a capturing lambda: the call that starts it contains a co_await, and in
  // such an expression g++ 12 destroys a lambda closure (or braced temporary) one time too many.
  static asio::awaitable<void> serve(std::shared_ptr<net::Listener> listener) { co_await listener->serve(); }

  std::vector<RecordedRequest> requests() const override {
    std::lock_guard lock(mutex_);
    // Copies while the lock is held, so the caller's list is unaffected by later requests or
    // clear().
    return {records_.begin(), records_.end()};
  }

  // Starts the record and its count over together. The serial number is left running, so ids in
  // later answers do not repeat earlier ones.
  void clear() override {
    std::lock_guard lock(mutex_);
    records_.clear();
    received_ = 0;
  }

  void stop() override {
    // The listener is stopped before the held requests are released.
    if (listener_) listener_->stop();
    std::vector<std::weak_ptr<asio::steady_timer>> hanging;
    {
      std::lock_guard lock(mutex_);
      // Set under the same lock that hang() uses to enlist its timer. A request that comes later
      // sees the flag and returns at once, instead of waiting on a timer that nobody would cancel.
      stopped_ = true;
      hanging.swap(hanging_);
    }
    for (const auto& weak : hanging) {
      // A timer must not be touched by two threads at once, and stop() may be called from any
      // thread, so the cancel runs on the timer's own executor. The lambda holds the timer until
      // then.
      if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

 private:
  void record(const net::Request& request) {
    std::lock_guard lock(mutex_);
    // Counts requests that are later dropped as well: with a limit of 256, after 257 requests the
    // record holds the newest 256 and "received" is 257.
    ++received_;
    records_.push_back({request.method, request.target, request.headers, std::string(request.body.view())});
    while (records_.size() > options_.record_limit) records_.pop_front();
  }

  net::Response inspect(const net::Request& request) {
    if (request.method == "DELETE") {
      // clear() takes the mutex itself, so it must be called while this function does not hold it.
      clear();
      return net::Response::json(200, R"({"cleared":true})");
    }
    json list = json::array();
    std::uint64_t received = 0;
    {
      std::lock_guard lock(mutex_);
      received = received_;
      for (const RecordedRequest& r : records_) {
        json headers = json::array();
        for (const net::Header& h : r.headers) headers.push_back({h.name, h.value});
        list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
      }
    }
    const json answer = {{"received", received}, {"requests", std::move(list)}};
    // Recorded bodies are raw bytes. The default dump throws on invalid UTF-8; with `replace` such
    // bytes show up as replacement characters instead.
    return net::Response::json(200, answer.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // Holds the request until the fake stops.
  asio::awaitable<void> hang() {
    // The coroutine owns the timer and the list below has only a weak pointer, so a request that
    // ends early leaves nothing alive. Without a stop, the wait ends after 24 hours.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(24));
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
      hanging_.push_back(timer);
    }
    co_await timer->async_wait(use_tuple);
  }

  // A whole answer is written at once unless it is to be cut; event streams always go piece by
  // piece so the client sees each event as it is produced.
  // Chat answers carry their id as OpenAI does, Messages answers as Anthropic does.
  net::Response answer(unsigned status, bool event_stream, std::vector<std::string> pieces,
                       const Directives& directives, asio::any_io_executor executor, unsigned long serial,
                       Api api = Api::chat) {
    // `pieces` must hold at least one element when a whole answer is asked for, as its front
    // becomes the body.
    net::Response response;
    response.status = status;
    response.headers = {{"content-type", event_stream ? "text/event-stream" : "application/json"}};
    if (api == Api::chat) {
      response.headers.push_back({"x-request-id", fmt::format("fake-{}-{}", options_.name, serial)});
    } else {
      response.headers.push_back({"request-id", fmt::format("req_fake_{}_{}", options_.name, serial)});
    }
    // Comes after the headers are set and before the body is chosen, so an empty answer keeps its
    // status and headers, and a cut has no effect on it.
    if (directives.empty) return response;
    if (!event_stream && !directives.cut) {
      response.body = std::move(pieces.front());
      return response;
    }
    if (event_stream) response.headers.push_back({"cache-control", "no-cache"});
    // A whole answer gets here only to be cut. The stream does not pause before its first piece,
    // so a delay already spent before a one-piece answer is not spent twice.
    response.stream = std::make_unique<PieceStream>(executor, std::move(pieces),
                                                    directives.delay.value_or(options_.delay), directives.cut);
    return response;
  }

  // What every answer obeys first: a request held until the fake stops, a pause before a whole
  // answer, a refusal with the asked status in the API's own error shape.
  asio::awaitable<std::optional<net::Response>> hold_delay_or_refuse(const net::Request& request,
                                                                     const Directives& directives, bool stream,
                                                                     Api api, unsigned long serial) {
    const auto executor = co_await asio::this_coro::executor;
    // Tested first, so a held request ignores any delay or status asked for with it.
    if (directives.hang) {
      co_await hang();
      co_return net::Response::text(503, "fake stopped");
    }
    const auto delay = directives.delay.value_or(options_.delay);
    // Streamed requests are not delayed here: their pauses fall between the events.
    if (!stream && delay.count() > 0) {
      asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(use_tuple);
    }
    // nullopt tells the handler to go on and compose the normal answer.
    if (!directives.status) co_return std::nullopt;
    const unsigned status = *directives.status;
    std::string message = fmt::format("fake status {}", status);
    // Providers that refuse a key repeat it; each API in its own key header.
    const std::string_view key_header = api == Api::chat ? "authorization" : "x-api-key";
    if (directives.echo_auth) message += fmt::format(" for {} {}", key_header, request.header(key_header).value_or(""));
    std::string body = api == Api::chat ? error_body(status, message, "fake_error") : messages_error_body(status, message);
    // The refusal passes through answer() too, so `cut` and `empty` apply to it as they do to a
    // normal answer.
    co_return answer(status, false, {std::move(body)}, directives, executor, serial, api);
  }

  asio::awaitable<net::Response> messages(net::Request request) {
    record(request);
    const auto executor = co_await asio::this_coro::executor;
    // Incremented even when the body turns out to be unreadable, so error answers carry an id of
    // their own.
    const unsigned long serial = ++serial_;
    const auto parsed = read_messages_request(request.body);
    if (!parsed) {
      co_return answer(400, false, {messages_error_body(400, "the body is not a Messages request")}, {}, executor,
                       serial, Api::messages);
    }
    Directives directives;
    directives.read(parsed->model);
    // Read after the model name, so where both set the same value, the user's text wins. Flags and
    // tool arguments add up over the two.
    directives.read(parsed->last_user_text);
    if (auto early = co_await hold_delay_or_refuse(request, directives, parsed->stream, Api::messages, serial)) {
      co_return std::move(*early);
    }
    Reply reply = messages_reply(*parsed, directives, options_.name, options_.events, serial);
    co_return answer(reply.status, reply.event_stream, std::move(reply.pieces), directives, executor, serial,
                     Api::messages);
  }

  asio::awaitable<net::Response> count_tokens(net::Request request) {
    record(request);
    const auto executor = co_await asio::this_coro::executor;
    const unsigned long serial = ++serial_;
    // Directives are not read on this path, so the count cannot be delayed, refused or cut by the
    // request.
    Reply reply = count_tokens_reply(request.body);
    co_return answer(reply.status, false, std::move(reply.pieces), {}, executor, serial, Api::messages);
  }

  asio::awaitable<net::Response> chat(net::Request request) {
    record(request);
    const auto executor = co_await asio::this_coro::executor;
    const unsigned long serial = ++serial_;
    auto parsed = read_chat_request(request.body);
    if (!parsed) {
      co_return answer(400, false, {error_body(400, "the body is not a chat request", "invalid_request_error")}, {},
                       executor, serial);
    }
    Directives directives;
    directives.read(parsed->model);
    directives.read(parsed->last_user_text);
    // Must precede the hold below: the request then counts as a whole one, and its delay is spent
    // before the answer.
    if (directives.whole) parsed->stream = false;
    const ChatRequest& chat = *parsed;

    if (auto early = co_await hold_delay_or_refuse(request, directives, chat.stream, Api::chat, serial)) {
      co_return std::move(*early);
    }
    // Exactly the context size is still accepted. With 8192 tokens, 32771 bytes give 8192 and
    // pass, while 32772 give 8193 and are refused. An asked status has already been answered by
    // now and takes precedence.
    if (chat.prompt_tokens > options_.context_tokens) {
      co_return answer(400, false, {context_error_body(chat.prompt_tokens, options_.context_tokens)}, directives,
                       executor, serial);
    }

    // Comes before the classification, so a request that asks for a tool call gets one even under
    // the classifier's system prompt.
    if (auto call = tool_call_for(chat, directives, options_.name, serial)) {
      co_return answer_tool_call(chat, *call, directives, executor, serial);
    }
    std::vector<std::string> words;
    // The system text must equal the prompt exactly; one extra character makes it an ordinary
    // request.
    if (chat.system_text && *chat.system_text == kClassifierSystemPrompt) {
      words.push_back(classification_answer(chat.last_user_text, directives, options_));
    } else {
      // Zero events are raised to one, so there is always a word to answer with.
      const unsigned count = std::max(1u, directives.events.value_or(options_.events));
      for (unsigned i = 1; i <= count; ++i) words.push_back(fmt::format("{}-{}", options_.name, i));
    }
    std::size_t completion_tokens = 0;
    // Summed per entry rather than taken from the list's size, because a classification is a
    // single entry that can hold several words.
    for (const auto& word : words) completion_tokens += count_words(word);
    const json usage = {{"prompt_tokens", chat.prompt_tokens},
                        {"completion_tokens", completion_tokens},
                        {"total_tokens", chat.prompt_tokens + completion_tokens}};
    const std::string id = fmt::format("chatcmpl-fake-{}-{}", options_.name, serial);
    const std::int64_t created = unix_now();
    const std::string fingerprint = fmt::format("fake-{}", options_.name);

    if (!chat.stream) {
      std::string content;
      for (const auto& word : words) {
        if (!content.empty()) content += ' ';
        content += word;
      }
      const json body = {
          {"id", id},
          {"object", "chat.completion"},
          {"created", created},
          {"model", chat.model},
          {"system_fingerprint", fingerprint},
          {"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})},
          {"usage", usage},
      };
      co_return answer(200, false, {body.dump()}, directives, executor, serial);
    }

    // Builds one server-sent event; the blank line after the data ends it. The "usage" member is
    // present only where it is passed in.
    const auto event = [&](json choices, std::optional<json> usage_member) {
      json chunk = {{"id", id},
                    {"object", "chat.completion.chunk"},
                    {"created", created},
                    {"model", chat.model},
                    {"system_fingerprint", fingerprint},
                    {"choices", std::move(choices)}};
      if (usage_member) chunk["usage"] = *usage_member;
      return fmt::format("data: {}\n\n", chunk.dump());
    };
    std::vector<std::string> events;
    // Room for the stop event, the optional usage event and the closing [DONE].
    events.reserve(words.size() + 3);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The blank goes after each word but the last, so the joined deltas equal the whole answer:
      // "fake-1 " and "fake-2" make "fake-1 fake-2".
      json delta = {{"content", i + 1 < words.size() ? words[i] + ' ' : words[i]}};
      if (i == 0) delta["role"] = "assistant";
      events.push_back(
          event(json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}), std::nullopt));
    }
    // json::object() is needed for the empty delta, as an empty braced json would be written as
    // null.
    events.push_back(
        event(json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}), std::nullopt));
    if (chat.include_usage) events.push_back(event(json::array(), usage));
    events.emplace_back("data: [DONE]\n\n");
    co_return answer(200, true, std::move(events), directives, executor, serial);
  }

  json chunk(const ChatRequest& chat, const std::string& id, std::int64_t created, json choices) const {
    return {{"id", id},
            {"object", "chat.completion.chunk"},
            {"created", created},
            {"model", chat.model},
            {"system_fingerprint", fmt::format("fake-{}", options_.name)},
            {"choices", std::move(choices)}};
  }

  // A tool call, whole or as the deltas providers stream: id, type and name first, then the
  // arguments in two pieces.
  net::Response answer_tool_call(const ChatRequest& chat, const ToolCallAnswer& call, const Directives& directives,
                                 asio::any_io_executor executor, unsigned long serial) {
    const json usage = {{"prompt_tokens", chat.prompt_tokens},
                        {"completion_tokens", 1},
                        {"total_tokens", chat.prompt_tokens + 1}};
    const std::string id = fmt::format("chatcmpl-fake-{}-{}", options_.name, serial);
    const std::int64_t created = unix_now();
    if (!chat.stream) {
      // A whole answer shares id, model and fingerprint with the streamed form, so it starts from
      // a chunk; its "object" is then replaced and the usage added.
      json body = chunk(chat, id, created,
                        json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", nullptr},
                                                   {"tool_calls", json::array({tool_call_json(call)})}}},
                                      {"finish_reason", "tool_calls"}}}));
      body["object"] = "chat.completion";
      body["usage"] = usage;
      return answer(200, false, {body.dump()}, directives, executor, serial);
    }
    const auto event = [](const json& data) { return fmt::format("data: {}\n\n", data.dump()); };
    const auto delta_event = [&](json delta, json finish_reason) {
      return event(chunk(chat, id, created,
                         json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})));
    };
    json opening = tool_call_json(call);
    opening["index"] = 0;
    // The opening delta announces the call with empty arguments. A client that appends the later
    // pieces to it ends up with the exact argument text.
    opening["function"]["arguments"] = "";
    std::vector<std::string> events;
    events.push_back(delta_event({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({opening})}},
                                 nullptr));
    // Splits by bytes, the second half taking the odd one: {"a":"b"} has 9, so the pieces are {"a"
    // and :"b"}. Neither is valid JSON alone, which makes the client join them before parsing.
    const std::size_t half = call.arguments.size() / 2;
    for (const std::string& piece : {call.arguments.substr(0, half), call.arguments.substr(half)}) {
      const json argument = {{"index", 0}, {"function", {{"arguments", piece}}}};
      events.push_back(delta_event({{"tool_calls", json::array({argument})}}, nullptr));
    }
    events.push_back(delta_event(json::object(), "tool_calls"));
    if (chat.include_usage) {
      json last = chunk(chat, id, created, json::array());
      last["usage"] = usage;
      events.push_back(event(last));
    }
    events.emplace_back("data: [DONE]\n\n");
    return answer(200, true, std::move(events), directives, executor, serial);
  }

  FakeModelOptions options_;
  // Null until the bind succeeds.
  std::shared_ptr<net::Listener> listener_;
  std::atomic<unsigned long> serial_{0};
  // Guards records_, received_, stopped_ and hanging_. It is mutable so that the const requests()
  // can lock it.
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> records_;
  std::uint64_t received_ = 0;
  // Never reset: a stopped server stays stopped.
  bool stopped_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> hanging_;
};

}  // namespace

// Finds the prefix anywhere, even inside a longer word, and reads up to a blank, comma or
// semicolon. "m,fake:status=503,fake:empty" sets the status to 503 and the empty flag. Unknown
// keys are ignored.
void Directives::read(std::string_view text) {
  static constexpr std::string_view kPrefix = "fake:";
  std::size_t at = 0;
  while ((at = text.find(kPrefix, at)) != std::string_view::npos) {
    std::size_t end = at + kPrefix.size();
    while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != ';') ++end;
    const std::string_view word = text.substr(at + kPrefix.size(), end - at - kPrefix.size());
    // The search resumes after the whole word, so a "fake:" inside a value, as in
    // fake:tool-arg=x:fake:hang, is part of that value and not a second directive.
    at = end;
    const auto equals = word.find('=');
    // Without '=', `equals` is npos, and substr then yields the whole word as the key. Only the
    // first '=' splits, so a value may contain more of them.
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    if (key == "status") {
      // Statuses outside 100 to 999 are dropped, and a value set earlier stays.
      if (auto n = number<unsigned>(value); n && *n >= 100 && *n <= 999) status = *n;
    } else if (key == "cut") {
      if (auto n = number<std::size_t>(value)) cut = *n;
    } else if (key == "delay-ms") {
      if (auto n = number<unsigned>(value)) delay = std::chrono::milliseconds(*n);
    } else if (key == "events") {
      if (auto n = number<unsigned>(value)) events = *n;
    } else if (key == "hang") {
      hang = true;
    } else if (key == "whole") {
      whole = true;
    } else if (key == "empty") {
      empty = true;
    } else if (key == "echo-auth") {
      echo_auth = true;
    } else if (key == "intent") {
      intent = std::string(value);
    } else if (key == "confidence") {
      if (auto x = number<double>(value)) confidence = *x;
    } else if (key == "tool") {
      // Without a value this stores an empty string, which differs from nullopt: a call is asked
      // for, but its tool is left to the request.
      tool = std::string(value);
    } else if (key == "tool-arg") {
      // Split at the first colon, so the value may hold others. "cmd:ls%20-l" gives the pair "cmd"
      // and "ls -l"; the escape is needed because a bare blank would have ended the word. Without
      // a colon the argument is ignored.
      const auto colon = value.find(':');
      if (colon != std::string_view::npos) {
        tool_args.emplace_back(std::string(value.substr(0, colon)), percent_decoded(value.substr(colon + 1)));
      }
    }
  }
}

std::string classification_answer(std::string_view user_text, const Directives& directives,
                                  const FakeModelOptions& options) {
  std::string intent;
  // A configured text that is no intent name goes out unchanged, JSON or not, so a client can be
  // given an answer it cannot parse.
  if (options.classification && !is_intent_name(*options.classification)) return *options.classification;
  if (options.classification) {
    intent = *options.classification;
  } else {
    static constexpr std::string_view kMarker = "User request:\n";
    // The last marker counts, so intent names in the text before it are not considered. Without a
    // marker the whole text is searched. "User request:\nplease DEBUG the SHELL script" gives
    // DEBUG, the first name found.
    const auto marker = user_text.rfind(kMarker);
    const std::string_view request =
        marker == std::string_view::npos ? user_text : user_text.substr(marker + kMarker.size());
    if (directives.intent) {
      // Taken as written, without a check against the known names.
      intent = *directives.intent;
    } else if (auto found = first_intent_word(request)) {
      intent = std::string(*found);
    } else {
      intent = "UNKNOWN";
    }
  }
  // A confidence directive applies to a configured intent as well. The lower default goes by the
  // name, so fake:intent=UNKNOWN also gets 0.5.
  const double confidence = directives.confidence.value_or(intent == "UNKNOWN" ? 0.5 : 0.9);
  const json answer = {{"intent", intent},
                       {"confidence", confidence},
                       {"reasoning", fmt::format("chosen by fake model {}", options.name)}};
  return answer.dump();
}

std::string FakeModel::base_url() const { return fmt::format("http://{}", address().to_string()); }

asio::awaitable<FakeModel::StartResult> FakeModel::start(FakeModelOptions options) {
  // Owned by a shared_ptr before the bind, which needs weak_from_this() to work. If the bind
  // fails, the error is returned and the server is released here.
  auto server = std::make_shared<Server>(std::move(options));
  if (auto failure = co_await server->bind_and_serve_in_background()) co_return *failure;
  co_return std::shared_ptr<FakeModel>(std::move(server));
}

}  // namespace quorvant::fake
