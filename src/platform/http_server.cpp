#include "platform/http_server.hpp"

#include "platform/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quorvant::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A keep-alive connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
// A client that takes no bytes of a response for this long is dropped.
constexpr auto kWriteTimeout = std::chrono::minutes(2);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room for reading a request body; Beast asks for at most 64 KiB per read anyway.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// A connection's read buffer above this size is given back between requests.
constexpr std::size_t kIdleBufferLimit = 8 * 1024;
// Room left after a buffered body so that a SIMD JSON reader can read it in place.
constexpr std::size_t kBodyPadding = 64;

// A string body that keeps `kBodyPadding` spare bytes of capacity after its content, so the body
// is buffered exactly once and parsed where it lies.
struct PaddedStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(*length) + kBodyPadding);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      if (body_.capacity() < size + extra + kBodyPadding) {
        body_.reserve(std::max(size + extra + kBodyPadding, body_.capacity() * 2));
      }
      body_.resize(size + extra);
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

using RequestParser = http::request_parser<PaddedStringBody>;

struct Routing {
  std::vector<Route> routes;
  ServerOptions options;

  const Route* find(std::string_view path) const {
    for (const Route& route : routes) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

Request to_request(http::request<PaddedStringBody>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({lower(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  return request;
}

bool is_preflight(const http::request_header<>& head) {
  return head.method() == http::verb::options && head.find("access-control-request-method") != head.end();
}

Response preflight_response(const CorsPolicy& cors) {
  Response response;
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
  head += "access-control-allow-origin: ";
  head += cors.allow_origin;
  head += "\r\n";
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

// The client connection with one deadline for whatever operation is under way. Arming the deadline
// is a store, not a timer operation: a watchdog wakes only when a deadline may have passed, so the
// time-outs cost nothing on the request path.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  void arm(std::chrono::steady_clock::duration limit) { deadline = std::chrono::steady_clock::now() + limit; }
  void disarm() { deadline = std::chrono::steady_clock::time_point::max(); }

  tcp::socket socket;
  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool done = false;
};

// Closes the socket once its deadline has passed, which fails the pending operation.
asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> connection) {
  constexpr auto kRecheck = std::chrono::minutes(1);
  while (!connection->done) {
    const auto now = std::chrono::steady_clock::now();
    if (connection->deadline <= now) {
      beast::error_code ignored;
      connection->socket.close(ignored);
      co_return;
    }
    connection->watchdog.expires_at(std::min(connection->deadline, now + kRecheck));
    co_await connection->watchdog.async_wait(use_tuple);
  }
}

// Tells the running body when the client closes its side while a streamed response is under way.
// Both coroutines run on the connection's strand, so the shared state needs no lock.
struct ClientWatch {
  asio::cancellation_signal stop;
  BodyStream* body = nullptr;
  bool gone = false;
};

asio::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<ClientWatch> watch) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read,
                                         asio::bind_cancellation_slot(watch->stop.slot(), use_tuple));
  if (ec || !watch->body) co_return;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Readable with data means a pipelined request: the client is still there.
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) co_return;
  watch->gone = true;
  watch->body->client_gone();
}

// Relays a streamed body chunk by chunk. Returns false when the connection must be closed: the
// body failed (the terminating chunk is withheld so the client sees the cut) or the client left.
// An HTTP/1.0 client gets the bytes unframed, ended by closing the connection.
asio::awaitable<bool> write_streamed(Connection& connection, const std::string& head, bool chunked, BodyStream& body) {
  connection.arm(kWriteTimeout);
  if (auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(head), use_tuple); ec) {
    body.client_gone();
    co_return false;
  }

  auto watch = std::make_shared<ClientWatch>();
  watch->body = &body;
  asio::co_spawn(connection.socket.get_executor(), watch_client(connection.socket, watch), asio::detached);
  bool clean = false;
  for (;;) {
    // Waiting for the next piece is the body's business (its own time-outs apply).
    connection.disarm();
    StreamItem item = co_await body.next();
    if (watch->gone) break;
    if (item.kind == StreamItem::Kind::Error) break;
    if (item.kind == StreamItem::Kind::End) {
      if (!chunked) break;
      connection.arm(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(connection.socket, http::make_chunk_last(), use_tuple);
      clean = !ec;
      break;
    }
    if (item.chunk.empty()) continue;  // an empty chunk would read as the end of the body
    connection.arm(kWriteTimeout);
    auto [ec, n] = chunked ? co_await asio::async_write(connection.socket, http::make_chunk(asio::buffer(item.chunk)),
                                                        use_tuple)
                           : co_await asio::async_write(connection.socket, asio::buffer(item.chunk), use_tuple);
    if (ec) {
      body.client_gone();
      break;
    }
  }
  watch->body = nullptr;
  watch->stop.emit(asio::cancellation_type::terminal);
  co_return clean;
}

asio::awaitable<bool> write_response(Connection& connection, unsigned version, bool keep_alive,
                                     Response response, const CorsPolicy& cors) {
  if (response.stream) {
    const bool chunked = version >= 11;
    keep_alive = keep_alive && chunked;
    const std::string head = response_head(version, response.status, response, cors, std::nullopt, chunked, keep_alive);
    const bool clean = co_await write_streamed(connection, head, chunked, *response.stream);
    co_return clean && keep_alive;
  }
  const std::string head =
      response_head(version, response.status, response, cors, response.body.size(), false, keep_alive);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body)};
  connection.arm(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(connection.socket, buffers, use_tuple);
  co_return !ec && keep_alive;
}

asio::awaitable<Response> call_handler(const Route& route, Request request) {
  try {
    co_return co_await route.handler(std::move(request));
  } catch (const std::exception& e) {
    logging::root().error("Handler failed: {}", e.what());
  }
  co_return Response::text(500, "Internal Server Error");
}

// One request on the connection: read it, route it, answer it. Returns whether the connection
// stays open for another request.
asio::awaitable<bool> serve_one(Connection& connection, beast::flat_buffer& buffer, const Routing& routing) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the limit is applied below, after the content type
  connection.arm(kIdleTimeout);
  if (auto [ec, n] = co_await http::async_read_header(connection.socket, buffer, parser, use_tuple); ec) {
    co_return false;
  }

  const auto& head = parser.get();
  const unsigned version = head.version();
  bool keep_alive = head.keep_alive();
  const CorsPolicy& cors = routing.options.cors;
  const Route* route = routing.find(path_of(head.target()));

  if (route && route->json_body && !is_preflight(head)) {
    const auto content_type = head.find(http::field::content_type);
    if (content_type == head.end() || !is_json_content_type(content_type->value())) {
      // The body stays unread, so the connection cannot carry another request.
      co_return co_await write_response(connection, version, false, Response::text(415, std::string(kNotJsonContentType)),
                                        cors);
    }
  }
  const std::size_t limit = routing.options.body_limit;
  if (const auto length = parser.content_length(); length && *length > limit) {
    co_return co_await write_response(connection, version, false, Response::text(413, std::string(kBodyTooLarge)), cors);
  }
  parser.body_limit(limit);
  if (!parser.is_done()) {
    // Beast reads no more than the buffer has room for, 512 bytes when it is small: room for the
    // body makes a large body a few reads instead of hundreds.
    buffer.reserve(std::min<std::size_t>(parser.content_length().value_or(kBodyReadRoom), kBodyReadRoom));
    connection.arm(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(connection.socket, buffer, parser, use_tuple);
    // An idle keep-alive connection keeps no large buffer.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferLimit) buffer.shrink_to_fit();
    if (ec == http::error::body_limit) {
      co_return co_await write_response(connection, version, false, Response::text(413, std::string(kBodyTooLarge)), cors);
    }
    if (ec) co_return false;
  }

  Response response;
  if (is_preflight(head)) {
    response = preflight_response(cors);
  } else if (!route) {
    response.status = 404;
  } else {
    connection.disarm();  // the handler bounds its own waits
    response = co_await call_handler(*route, to_request(parser.release()));
  }
  co_return co_await write_response(connection, version, keep_alive, std::move(response), cors);
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Routing> routing) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(std::move(socket));
  asio::co_spawn(connection->socket.get_executor(), watch_deadline(connection), asio::detached);
  beast::flat_buffer buffer;
  while (co_await serve_one(*connection, buffer, *routing)) {
  }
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

// Accept failures that say nothing about the listener itself: the peer gave up, or the process
// is out of descriptors for a moment.
bool transient(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor acceptor, std::shared_ptr<const Routing> routing)
      : acceptor_(std::move(acceptor)), routing_(std::move(routing)) {}

  SocketAddress local_address() const override {
    beast::error_code ec;
    return from_endpoint(acceptor_.local_endpoint(ec));
  }

  asio::awaitable<OsError> serve() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), use_tuple);
      if (!ec) {
        asio::co_spawn(socket.get_executor(), run_connection(std::move(socket), routing_), asio::detached);
        continue;
      }
      if (!acceptor_.is_open()) co_return OsError::custom("listener stopped");
      if (!transient(ec)) co_return os_error(ec);
      if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
    }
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
  tcp::acceptor acceptor_;
  std::shared_ptr<const Routing> routing_;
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
  const std::string essence = lower(value.substr(0, value.find(';')));
  std::string_view type = essence;
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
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
