#include "platform/http_server.hpp"

#include "platform/ascii.hpp"
#include "platform/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorvant::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room for reading a request body; Beast asks for at most 64 KiB per read anyway.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// Room kept by each connection for the fields of its requests' heads.
constexpr std::size_t kHeadRoom = 1024;
// A connection's read buffer above this size is given back between requests.
constexpr std::size_t kIdleBufferLimit = 8 * 1024;
// A body read into padded bytes (`Request::body`), so that it is buffered exactly once, never
// zero-filled first, and parsed where it lies.
struct PaddedBody {
  using value_type = PaddedBytes;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      body_.resize_for_overwrite(size + extra);
      char* out = body_.data() + size;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        std::memcpy(out, buffer.data(), buffer.size());
        out += buffer.size();
      }
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A request head's fields live in memory that the connection gives back whole after each request
// (`Connection::head_memory`): parsing a head allocates nothing per field.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using RequestFields = http::basic_fields<HeadAllocator>;
using RequestParser = http::request_parser<PaddedBody, HeadAllocator>;
using RequestHead = http::request_header<RequestFields>;

struct Routing {
  std::vector<Route> routes;
  ServerOptions options;

  const Route* find(std::string_view path) const {
    for (const Route& route : routes) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }

  // The policy of a route's answers, refusals and preflights included.
  const CorsPolicy& cors_for(const Route* route) const {
    static const CorsPolicy same_origin_only{"", "", ""};
    return route && !route->cross_origin ? same_origin_only : options.cors;
  }
};


// The path of an origin-form target ("/v1/x?q") or of an absolute-form one
// ("http://127.0.0.1:8080/v1/x?q"), which HTTP/1.1 servers must accept too.
std::string_view path_of(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      if (target.starts_with('?')) return "/";
    }
  }
  return target.substr(0, target.find('?'));
}

Request to_request(http::request<PaddedBody, RequestFields>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({ascii::lower(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  return request;
}

bool is_preflight(const RequestHead& head) {
  return head.method() == http::verb::options && head.find("access-control-request-method") != head.end();
}

Response preflight_response(const CorsPolicy& cors) {
  Response response;
  if (cors.allow_origin.empty()) return response;
  response.headers = {
      {"access-control-allow-methods", cors.allow_methods},
      {"access-control-allow-headers", cors.allow_headers},
      {"vary", "origin, access-control-request-method, access-control-request-headers"},
  };
  return response;
}

// The response head, written by hand: every answer passes here, and composing a few lines into one
// buffer costs a fraction of building a Beast message with separately allocated fields.
std::string response_head(unsigned version, unsigned status, const Response& response, const CorsPolicy& cors,
                          std::optional<std::size_t> content_length, bool chunked, bool keep_alive) {
  const std::string_view reason = status < 1000 ? http::obsolete_reason(http::int_to_status(status)) : "";
  std::string head;
  head.reserve(160 + response.headers.size() * 48);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  if (reason != "<unknown-status>") head += reason;
  head += "\r\n";
  for (const Header& header : response.headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  if (!cors.allow_origin.empty()) {
    head += "access-control-allow-origin: ";
    head += cors.allow_origin;
    head += "\r\n";
  }
  if (content_length) {
    head += "content-length: ";
    head += std::to_string(*content_length);
    head += "\r\n";
  }
  if (chunked) head += "transfer-encoding: chunked\r\n";
  if (!keep_alive && version >= 11) head += "connection: close\r\n";
  if (keep_alive && version < 11) head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

// The client connection with one deadline for whatever operation is under way. The watchdog sleeps
// until the deadline it last saw, so that a deadline fires on time, not at the next of a fixed
// round of checks. Arming a deadline is a store: one that moved later is seen when the watchdog
// wakes, and only one sooner than the watchdog's wakes it early. With the default time-outs each
// request's deadlines nearly always fall later than those before, so they cost next to nothing.
struct Connection {
  Connection(tcp::socket s, const ServerTimeouts& limits)
      : socket(std::move(s)), timeouts(limits), watchdog(socket.get_executor()) {}

  void arm(std::chrono::steady_clock::duration limit) {
    deadline = std::chrono::steady_clock::now() + limit;
    if (deadline < watchdog.expiry()) watchdog.cancel();
  }
  void disarm() { deadline = std::chrono::steady_clock::time_point::max(); }

  // Waiting for a request head since when (0: busy). The listener reads it from its own thread to
  // pick a connection it may close to make room.
  void set_waiting(bool waiting) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    waiting_since.store(waiting ? std::max<std::int64_t>(now, 1) : 0, std::memory_order_relaxed);
  }

  tcp::socket socket;
  const ServerTimeouts timeouts;
  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool done = false;
  bool refused = false;  // a request was refused: close with a lingering read
  std::atomic<std::int64_t> waiting_since{0};
  // Cancels the operation the connection's coroutine waits for: the client has gone.
  std::shared_ptr<asio::cancellation_signal> leaving;
  // Where the fields of the request being read live, given back whole before the next one is read:
  // room for the heads clients send, and more from the heap for a larger one.
  std::array<std::byte, kHeadRoom> head_room;
  std::pmr::monotonic_buffer_resource head_memory{head_room.data(), head_room.size()};
};

// Closes the socket once its deadline has passed, which fails the pending operation. It wakes at
// the deadline it set out for, or earlier when `arm` set a sooner one.
asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> connection) {
  while (!connection->done) {
    if (connection->deadline <= std::chrono::steady_clock::now()) {
      beast::error_code ignored;
      connection->socket.close(ignored);
      co_return;
    }
    connection->watchdog.expires_at(connection->deadline);
    co_await connection->watchdog.async_wait(use_tuple);
  }
}

// Watches the client's side of the connection while its answer is pending. A reset, or an end of
// input, means the client has gone: one that only half-closed cannot be told from one that left,
// and nginx and Go's server read it the same way. Bytes of a further request mean it is still
// there, and the watch ends. The watch is a one-byte peek that waits in the reactor's read queue:
// unlike a readiness wait, it needs no change of the socket's epoll registration, and right after
// a read that emptied the socket it is queued without a system call at all. Its completion runs
// on the connection's executor (its one thread or its strand), so the shared state needs no lock.
struct ClientWatch {
  asio::cancellation_signal stop;
  std::function<void()> on_gone;  // cleared once the answer no longer needs watching
  bool gone = false;
  char peeked = 0;
};

std::shared_ptr<ClientWatch> start_watch(Connection& connection, std::function<void()> on_gone) {
  auto watch = std::make_shared<ClientWatch>();
  watch->on_gone = std::move(on_gone);
  connection.socket.async_receive(
      asio::buffer(&watch->peeked, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(watch->stop.slot(), [watch](const beast::error_code& ec, std::size_t peeked) {
        if (ec == asio::error::operation_aborted || peeked > 0 || !watch->on_gone) return;
        watch->gone = true;
        std::exchange(watch->on_gone, nullptr)();
      }));
  return watch;
}

void end_watch(ClientWatch& watch) {
  watch.on_gone = nullptr;
  watch.stop.emit(asio::cancellation_type::terminal);
}

// Writes all of `buffers`: first straight away (the socket is non-blocking), since a client's
// socket buffer nearly always has room; only what does not fit is left to an asynchronous write.
// A write that completes at once then costs one system call, instead of a trip through the
// reactor's queue, which would cost a further poll of it.
template <class Buffers>
asio::awaitable<beast::error_code> write_all(tcp::socket& socket, const Buffers& buffers) {
  beast::error_code ec;
  const std::size_t written = asio::write(socket, buffers, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [async_ec, n] = co_await asio::async_write(socket, rest, use_tuple);
  co_return async_ec;
}

// What is ready to go to the client of a streamed answer: the head, and the body's pieces framed
// as chunks (or as they are, for an HTTP/1.0 client), sent together with one gathered write.
class StreamedOutput {
 public:
  StreamedOutput(const std::string& head, bool chunked) : head_(&head), chunked_(chunked) {}

  bool empty() const { return head_ == nullptr && parts_.empty(); }

  void add_piece(std::string piece) {
    if (chunked_) parts_.push_back(fmt::format("{:x}\r\n", piece.size()));
    parts_.push_back(std::move(piece));
    if (chunked_) parts_.emplace_back("\r\n");
  }

  void add_last_chunk() { parts_.emplace_back("0\r\n\r\n"); }

  asio::awaitable<beast::error_code> write_to(tcp::socket& socket) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts_.size() + 1);
    if (head_) buffers.push_back(asio::buffer(*head_));
    for (const std::string& part : parts_) buffers.push_back(asio::buffer(part));
    const auto ec = co_await write_all(socket, buffers);
    head_ = nullptr;
    parts_.clear();
    co_return ec;
  }

 private:
  const std::string* head_;  // until it has been written
  bool chunked_;
  std::vector<std::string> parts_;
};

// Relays a streamed body piece by piece, each as soon as it is produced. What is there at once
// goes out in one write: the head with the pieces that came with it, the last piece with the end.
// Nothing waits for more to come. Returns false when the connection must be closed: the body
// failed (the terminating chunk is withheld so the client sees the cut) or the client left. An
// HTTP/1.0 client gets the bytes unframed, ended by closing the connection.
asio::awaitable<bool> write_streamed(Connection& connection, const std::string& head, bool chunked, BodyStream& body) {
  auto watch = start_watch(connection, [&body] { body.client_gone(); });
  StreamedOutput output(head, chunked);
  const auto flush = [&]() -> asio::awaitable<bool> {
    connection.arm(connection.timeouts.write);
    const auto ec = co_await output.write_to(connection.socket);
    if (ec) body.client_gone();
    co_return !ec;
  };
  bool clean = false;
  for (;;) {
    std::optional<StreamItem> item = body.next_if_ready();
    if (!item) {
      if (!output.empty() && !co_await flush()) break;
      // Waiting for the next piece is the body's business (its own time-outs apply).
      connection.disarm();
      item = co_await body.next();
    }
    if (watch->gone) break;
    if (item->kind == StreamItem::Kind::Error) {
      // What came before the failure still reaches the client; only the end is withheld.
      if (!output.empty()) co_await flush();
      break;
    }
    if (item->kind == StreamItem::Kind::End) {
      if (chunked) output.add_last_chunk();
      clean = co_await flush() && chunked;
      break;
    }
    if (item->chunk.empty()) continue;  // an empty chunk would read as the end of the body
    output.add_piece(std::move(item->chunk));
  }
  end_watch(*watch);
  co_return clean;
}

// Statuses whose answers never carry a body (1xx, 204, 304), whatever a handler relays.
bool bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A streamed body that is not sent: an empty one (204, 304) is read to its end so that it finishes
// as any relayed stream does; any other (the answer to HEAD) is stopped.
asio::awaitable<void> discard_stream(BodyStream& body, bool read_to_end) {
  if (!read_to_end) {
    body.client_gone();
    co_return;
  }
  for (;;) {
    const StreamItem item = co_await body.next();
    if (item.kind != StreamItem::Kind::Chunk) co_return;
  }
}

// How the request asks to be answered.
struct Answering {
  unsigned version = 11;
  bool keep_alive = false;
  bool head_only = false;  // HEAD: the head that GET would get, without the body
};

asio::awaitable<bool> write_response(Connection& connection, const Answering& how, Response response,
                                     const CorsPolicy& cors) {
  const bool bodiless = bodiless_status(response.status);
  bool keep_alive = how.keep_alive;
  const bool chunked = response.stream && how.version >= 11;
  if (response.stream) keep_alive = keep_alive && chunked;
  if (response.stream && !bodiless && !how.head_only) {
    const std::string head = response_head(how.version, response.status, response, cors, std::nullopt, chunked, keep_alive);
    const bool clean = co_await write_streamed(connection, head, chunked, *response.stream);
    co_return clean && keep_alive;
  }
  std::optional<std::size_t> length;
  if (!bodiless && !response.stream) length = response.body.size();
  const std::string head =
      response_head(how.version, response.status, response, cors, length, chunked && !bodiless, keep_alive);
  const bool send_body = !bodiless && !how.head_only && !response.stream;
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                     asio::buffer(response.body.data(), send_body ? response.body.size() : 0)};
  connection.arm(connection.timeouts.write);
  const auto ec = co_await write_all(connection.socket, buffers);
  if (response.stream) co_await discard_stream(*response.stream, bodiless && !how.head_only);
  co_return !ec && keep_alive;
}

// Answers a request that is refused before its handler runs; the connection then closes, since
// whatever of the request is left unread cannot be told from a next request.
asio::awaitable<bool> refuse(Connection& connection, unsigned version, Response answer, const CorsPolicy& cors) {
  connection.refused = true;
  const Answering how{version, false, false};
  co_await write_response(connection, how, std::move(answer), cors);
  co_return false;
}

// The answer to a request that cannot be read; none when nobody is left to answer (the client
// closed or reset the connection, or a deadline closed it).
std::optional<Response> unreadable_request_answer(const beast::error_code& ec) {
  if (ec.category() != make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return Response::text(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return Response::text(413, std::string(kBodyTooLarge));
  return Response::text(400, "Bad Request");
}

// Refuses a request that cannot be read, or closes quietly when nobody is left to answer.
asio::awaitable<bool> refuse_unreadable(Connection& connection, unsigned version, const beast::error_code& ec,
                                        const CorsPolicy& cors) {
  std::optional<Response> answer = unreadable_request_answer(ec);
  if (!answer) co_return false;
  co_return co_await refuse(connection, version, std::move(*answer), cors);
}

bool expects_continue(const RequestHead& head) {
  const auto expect = head.find(http::field::expect);
  return head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

// A transfer coding is only understood when chunked comes last; any other leaves the body's end
// unknown, and reading on would take the body for the next request.
bool unknown_body_length(const RequestParser& parser) {
  const auto& head = parser.get();
  return head.find(http::field::transfer_encoding) != head.end() && !parser.chunked();
}

// The refusal of a request whose head alone rules it out: a body whose end cannot be found, a
// JSON route's body of another type, a body declared longer than the limit.
std::optional<Response> refusal_before_body(const RequestParser& parser, const Route* route, bool preflight,
                                            std::size_t limit) {
  if (unknown_body_length(parser)) return Response::text(400, "Bad Request");
  const auto& head = parser.get();
  if (route && route->json_body && !preflight) {
    const auto content_type = head.find(http::field::content_type);
    if (content_type == head.end() || !is_json_content_type(content_type->value())) {
      return Response::text(415, std::string(kNotJsonContentType));
    }
  }
  if (const auto length = parser.content_length(); length && *length > limit) {
    return Response::text(413, std::string(kBodyTooLarge));
  }
  return std::nullopt;
}

asio::awaitable<Response> call_handler(const Route& route, Request request) {
  try {
    co_return co_await route.handler(std::move(request));
  } catch (const std::exception& e) {
    logging::root().error("Handler failed: {}", e.what());
  } catch (...) {
    logging::root().error("Handler failed: unknown exception");
  }
  co_return Response::text(500, "Internal Server Error");
}

// Runs the handler while watching the client. The handler runs in the connection's coroutine, and
// a client that goes first cancels that coroutine: the handler's pending upstream call fails at
// once (the model stops generating), and nothing is answered: none. The connection closes after
// that, so its coroutine's cancelled state is never met by a later request.
asio::awaitable<std::optional<Response>> call_handler_watched(Connection& connection,
                                                              const beast::flat_buffer& buffer, const Route& route,
                                                              Request request) {
  // A further request already read: its sender is there, and an end of input after it is a
  // half-close that must not cancel this one.
  if (buffer.size() > 0) co_return co_await call_handler(route, std::move(request));

  const std::string path(request.path());
  auto watch = start_watch(connection, [leaving = connection.leaving] {
    leaving->emit(asio::cancellation_type::terminal);
  });
  Response response = co_await call_handler(route, std::move(request));
  const bool gone = watch->gone;
  end_watch(*watch);
  if (gone) {
    logging::server().debug("Client closed the connection before its answer; request cancelled (path={})", path);
    co_return std::nullopt;
  }
  co_return std::move(response);
}

// Reads some bytes straight away when they have arrived (the socket is non-blocking), as the rest
// of a body that came after its head nearly always has: one system call, where an asynchronous
// read that completes at once also queues its completion behind the reactor, which costs a
// further poll of it. Otherwise the asynchronous read waits for them.
asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_some_now(tcp::socket& socket,
                                                                          asio::mutable_buffer data) {
  beast::error_code ec;
  const std::size_t n = socket.read_some(data, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple(ec, n);
  co_return co_await socket.async_read_some(data, use_tuple);
}

// A body of known length, read straight into its padded bytes: the part that came with the head
// first, then the rest with reads as large as what has arrived, instead of Beast's pieces of at
// most 64 KiB copied once more out of the connection's buffer. An error when the connection
// failed or closed before the end, which leaves nobody to answer.
asio::awaitable<beast::error_code> read_sized_body(tcp::socket& socket, beast::flat_buffer& buffer, std::uint64_t length,
                                                   PaddedBytes& body) {
  const auto size = static_cast<std::size_t>(length);
  body.resize_for_overwrite(size);
  const std::size_t buffered = std::min(size, buffer.size());
  std::memcpy(body.data(), buffer.data().data(), buffered);
  buffer.consume(buffered);
  for (std::size_t have = buffered; have < size;) {
    auto [ec, n] = co_await read_some_now(socket, asio::buffer(body.data() + have, size - have));
    if (ec) co_return ec;
    have += n;
  }
  co_return beast::error_code();
}

// Reads the body of a request whose head has been read into the parser's message, after a 100
// Continue when the client waits for one. The error that stopped it, if any.
asio::awaitable<beast::error_code> read_body(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser) {
  if (expects_continue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    connection.arm(connection.timeouts.write);
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(kContinue), use_tuple);
    if (ec) co_return ec;
  }
  connection.arm(connection.timeouts.body);
  if (!parser.chunked() && parser.content_length()) {
    co_return co_await read_sized_body(connection.socket, buffer, *parser.content_length(), parser.get().body());
  }
  // Beast reads no more than the buffer has room for, 512 bytes when it is small: room for the
  // body makes a large body a few reads instead of hundreds.
  buffer.reserve(std::min<std::size_t>(parser.content_length().value_or(kBodyReadRoom), kBodyReadRoom));
  auto [ec, n] = co_await http::async_read(connection.socket, buffer, parser, use_tuple);
  // An idle keep-alive connection keeps no large buffer.
  if (buffer.size() == 0 && buffer.capacity() > kIdleBufferLimit) buffer.shrink_to_fit();
  co_return ec;
}

// Routes a request that has been read whole and answers it. Returns whether the connection stays
// open for another request.
asio::awaitable<bool> answer(Connection& connection, const beast::flat_buffer& buffer, const Routing& routing,
                             const Route* route, bool preflight, const Answering& how, RequestParser& parser) {
  const CorsPolicy& cors = routing.cors_for(route);
  Response response;
  if (preflight) {
    response = preflight_response(cors);
  } else if (!route) {
    response.status = 404;
  } else {
    connection.disarm();  // the handler bounds its own waits
    auto answered = co_await call_handler_watched(connection, buffer, *route, to_request(parser.release()));
    if (!answered) co_return false;
    response = std::move(*answered);
  }
  co_return co_await write_response(connection, how, std::move(response), cors);
}

// One request on the connection: read it, route it, answer it. Returns whether the connection
// stays open for another request. What is done only for some requests (refusals, reading a body)
// has coroutines of its own, which keeps this one's frame, made for every request, small enough
// for Asio to recycle.
asio::awaitable<bool> serve_one(Connection& connection, beast::flat_buffer& buffer, const Routing& routing,
                                bool first) {
  connection.head_memory.release();
  const HeadAllocator fields_memory(&connection.head_memory);
  RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields_memory));
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the limit is applied below, after the content type
  connection.arm(first ? connection.timeouts.first_head : connection.timeouts.keep_alive);
  connection.set_waiting(buffer.size() == 0);
  auto [head_ec, head_bytes] = co_await http::async_read_header(connection.socket, buffer, parser, use_tuple);
  connection.set_waiting(false);
  if (head_ec) co_return co_await refuse_unreadable(connection, 11, head_ec, routing.options.cors);

  const auto& head = parser.get();
  const Answering how{head.version(), head.keep_alive(), head.method() == http::verb::head};
  const Route* route = routing.find(path_of(head.target()));
  const CorsPolicy& cors = routing.cors_for(route);
  const bool preflight = is_preflight(head);
  const std::size_t limit = routing.options.body_limit;
  if (std::optional<Response> refusal = refusal_before_body(parser, route, preflight, limit)) {
    co_return co_await refuse(connection, how.version, std::move(*refusal), cors);
  }
  parser.body_limit(limit);
  if (!parser.is_done()) {
    if (const beast::error_code ec = co_await read_body(connection, buffer, parser)) {
      co_return co_await refuse_unreadable(connection, how.version, ec, cors);
    }
  }
  co_return co_await answer(connection, buffer, routing, route, preflight, how, parser);
}

// The open client connections, so that the listener can bound their number and, at the bound or
// out of descriptors, close the one that has waited longest for a request, as nginx reuses its idle
// keep-alive connections. The lock covers only the set's own updates.
class ConnectionSet {
 public:
  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    open_.emplace(connection.get(), connection);
  }
  void remove(const Connection* connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  // Closes the connection that has waited longest for a request head; false when none waits.
  bool close_longest_waiting() {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(mutex_);
      std::int64_t oldest_since = 0;
      for (const auto& [raw, weak] : open_) {
        const std::int64_t since = raw->waiting_since.load(std::memory_order_relaxed);
        if (since == 0 || (oldest_since != 0 && since >= oldest_since)) continue;
        if (auto held = weak.lock()) {
          oldest = std::move(held);
          oldest_since = since;
        }
      }
    }
    if (!oldest) return false;
    // On its own thread or strand, and only if it still waits; its pending read then fails and it
    // ends.
    asio::post(oldest->socket.get_executor(), [oldest] {
      if (oldest->waiting_since.load(std::memory_order_relaxed) == 0) return;
      beast::error_code ignored;
      oldest->socket.close(ignored);
    });
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open_;
};

// After a refusal the client may still be sending what was refused. Closing with those bytes unread
// resets the connection, which can destroy the answer before the client has read it; so the rest
// is read and dropped for a moment first, as nginx's lingering close does.
asio::awaitable<void> linger(Connection& connection) {
  constexpr auto kLingerTime = std::chrono::seconds(2);
  constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
  beast::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.arm(kLingerTime);
  std::array<char, 16 * 1024> dropped;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(dropped), use_tuple);
    if (ec) break;
    total += n;
  }
}

// `leaving` is the signal bound to this coroutine's cancellation slot.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Routing> routing,
                                     std::shared_ptr<ConnectionSet> open,
                                     std::shared_ptr<asio::cancellation_signal> leaving) {
  // A client that leaves cancels the operation this coroutine waits for (`call_handler_watched`),
  // which then fails as a value instead of making every later co_await throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Writes, and reads of a body's rest, are tried straight away first (`write_all`,
  // `read_sized_body`).
  socket.non_blocking(true, ignored);
  auto connection = std::make_shared<Connection>(std::move(socket), routing->options.timeouts);
  connection->leaving = std::move(leaving);
  open->add(connection);
  asio::co_spawn(connection->socket.get_executor(), watch_deadline(connection), asio::detached);
  // Room for a whole head and a small body, so that such a request is read with one call (Beast
  // reads no more than the room a buffer has, 512 bytes when it is empty), kept for the
  // connection's next requests.
  beast::flat_buffer buffer;
  buffer.reserve(kIdleBufferLimit);
  for (bool first = true; co_await serve_one(*connection, buffer, *routing, first); first = false) {
  }
  if (connection->refused) co_await linger(*connection);
  open->remove(connection.get());
  connection->done = true;
  connection->watchdog.cancel();
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->socket.close(ignored);
}

asio::ip::address to_address(const SocketAddress& addr) {
  if (addr.is_v6) return asio::ip::address_v6(addr.bytes);
  return asio::ip::address_v4({addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]});
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress addr;
  addr.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    addr.is_v6 = true;
    addr.bytes = endpoint.address().to_v6().to_bytes();
  } else {
    const auto v4 = endpoint.address().to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), addr.bytes.begin());
  }
  return addr;
}

OsError os_error(const beast::error_code& ec) { return OsError{ec.value(), ec.message()}; }

// Accept failures that mean the process (or the system) is out of descriptors for a moment.
bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Each client connection may hold an upstream connection too, and the process needs some for
// itself (listener, epoll, log file, idle pooled upstream connections): clients get half of what is
// left above 64 descriptors, and at least 8.
std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(8, descriptors > 64 ? (descriptors - 64) / 2 : 0);
}

// Out of descriptors, accepting fails at once again: waiting this long keeps the loop from spinning
// while connections end.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// At the connection bound with no connection to close, accepting is retried this often.
constexpr auto kFullRecheck = std::chrono::milliseconds(50);

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor acceptor, std::shared_ptr<const Routing> routing)
      : acceptor_(std::move(acceptor)), routing_(std::move(routing)) {}

  SocketAddress local_address() const override {
    beast::error_code ec;
    return from_endpoint(acceptor_.local_endpoint(ec));
  }

  // No accept failure ends serving: only `stop` does. Serving holds the listener, so that its
  // owner may let go of it after `stop` while the aborted accept is still to be resumed.
  asio::awaitable<OsError> serve() override {
    const auto self = shared_from_this();
    while (acceptor_.is_open()) {
      // At the bound, a connection still waiting for a request makes room; without one, new
      // connections wait in the listen queue.
      if (open_->size() >= bound_ && !open_->close_longest_waiting()) {
        co_await pause(kFullRecheck);
        continue;
      }
      auto [ec, socket] = co_await acceptor_.async_accept(connection_executor(), use_tuple);
      if (!ec) {
        // The completion handler holds the signal for as long as the coroutine may use its slot.
        auto leaving = std::make_shared<asio::cancellation_signal>();
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, run_connection(std::move(socket), routing_, open_, leaving),
                       asio::bind_cancellation_slot(leaving->slot(), [leaving](const std::exception_ptr&) {}));
        continue;
      }
      if (!acceptor_.is_open()) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      warn_at_most_once_a_second(ec);
      if (out_of_descriptors(ec)) open_->close_longest_waiting();
      co_await pause(kAcceptBackOff);
    }
    co_return OsError::custom("listener stopped");
  }

  // The close runs on the acceptor's executor; it holds the listener, which its owner may let go
  // of before then.
  void stop() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  // Round robin over the workers rather than one listening socket per thread with SO_REUSEPORT:
  // connections spread evenly whatever their addresses, and the port stays exclusively ours (a
  // second process could otherwise bind it too and take half the connections).
  asio::any_io_executor connection_executor() {
    const auto& workers = routing_->options.workers;
    if (workers.empty()) return asio::make_strand(acceptor_.get_executor());
    return workers[next_worker_++ % workers.size()];
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(acceptor_.get_executor(), duration);
    co_await timer.async_wait(use_tuple);
  }

  void warn_at_most_once_a_second(const beast::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_warning_ < std::chrono::seconds(1)) return;
    last_warning_ = now;
    logging::server().warn("Accepting a connection failed: {} (connections={} limit={}); retrying in {}ms",
                           os_error(ec).to_string(), open_->size(), bound_, kAcceptBackOff.count());
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<const Routing> routing_;
  std::shared_ptr<ConnectionSet> open_ = std::make_shared<ConnectionSet>();
  const std::size_t bound_ = connection_bound();
  std::size_t next_worker_ = 0;
  std::chrono::steady_clock::time_point last_warning_;
};

}  // namespace

std::string_view Request::path() const { return path_of(target); }

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) return std::string_view(header.value);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

Response Response::text(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = std::move(body);
  return response;
}

bool is_json_content_type(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kJsonSuffix = "+json";
  if (ascii::iequal(type, "application/json")) return true;
  return type.size() > kApplication.size() + kJsonSuffix.size() &&
         ascii::iequal(type.substr(0, kApplication.size()), kApplication) &&
         ascii::iequal(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix);
}

asio::awaitable<Listener::BindResult> Listener::bind(SocketAddress addr, std::vector<Route> routes,
                                                    ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint(to_address(addr), addr.port);
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return os_error(ec);
  auto routing = std::make_shared<const Routing>(Routing{std::move(routes), std::move(options)});
  co_return std::make_shared<TcpListener>(std::move(acceptor), std::move(routing));
}

}  // namespace quorvant::net
