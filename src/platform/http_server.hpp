#pragma once

// The HTTP/1.1 server glue over Beast: routes by path (every method), buffers JSON bodies under a
// size limit with the standard rejections, applies the CORS policy, and writes whole or streamed
// responses. Handlers see only the plain records below.

#include "platform/http_header.hpp"
#include "platform/os_error.hpp"
#include "platform/padded_bytes.hpp"
#include "platform/result.hpp"
#include "platform/socket_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::net {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::vector<Header> headers;
  // The buffered body, with the padding a SIMD JSON reader needs to read it in place.
  PaddedBytes body;

  std::string_view path() const;
  // The first header of that name (lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// One piece of a streamed response body.
struct StreamItem {
  enum class Kind { Chunk, End, Error };
  Kind kind = Kind::End;
  std::string chunk;

  static StreamItem data(std::string bytes) { return {Kind::Chunk, std::move(bytes)}; }
  static StreamItem end() { return {Kind::End, {}}; }
  static StreamItem error() { return {Kind::Error, {}}; }
};

// A response body pulled chunk by chunk. Each chunk is written to the client as soon as it is
// produced; an error ends the connection without the terminating chunk, so the client can tell a
// cut stream from a finished one.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<StreamItem> next() = 0;
  // The next item when it is known without waiting (a piece already read, or the end); none when
  // `next()` would wait. What has arrived together can then be written together.
  virtual std::optional<StreamItem> next_if_ready() { return std::nullopt; }
  // The client went away while the body was running: stop at once and quietly. A pending
  // `next()` may still complete; its result is discarded.
  virtual void client_gone() = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  std::unique_ptr<BodyStream> stream;  // when set, the body is streamed instead of `body`

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct Route {
  std::string path;
  Handler handler;
  // The body must be JSON: a request without a JSON content type is answered 415 before its body
  // is read.
  bool json_body = false;
  // The server's CORS policy applies to its answers. Off, they carry no access-control header at
  // all (a preflight included), so that a web page of another origin cannot read them.
  bool cross_origin = true;
};

// An empty `allow_origin` means no access-control header.
struct CorsPolicy {
  std::string allow_origin = "*";
  std::string allow_methods = "GET,POST,OPTIONS";
  std::string allow_headers = "*";
};

// How long a client may keep the server waiting; its connection is closed when it takes longer.
struct ServerTimeouts {
  // For a new connection's whole first request head: long enough for any real client on a slow
  // link, short enough that connections which never send one do not pile up.
  std::chrono::milliseconds first_head = std::chrono::seconds(20);
  // For the next request on a keep-alive connection, as nginx does.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(60);
  // For a request body, whole (bodies are at most a few megabytes).
  std::chrono::milliseconds body = std::chrono::minutes(5);
  // For each write of an answer (a whole answer, or what a stream has ready at once): a client
  // that stops reading is dropped.
  std::chrono::milliseconds write = std::chrono::minutes(2);
};

struct ServerOptions {
  std::size_t body_limit = 2 * 1024 * 1024;
  CorsPolicy cors;
  ServerTimeouts timeouts;
  // The executors accepted connections are handed to in turn, each of an io_context run by one
  // thread: a connection then lives on that thread from accept to close and needs no strand.
  // Empty: each connection runs on a strand of the listener's own executor.
  std::vector<boost::asio::any_io_executor> workers;
};

// The rejection texts of the body reader.
inline constexpr std::string_view kNotJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// A bound listening socket and its routes. Connections are served each on one of
// `ServerOptions::workers` in turn, or else on a strand of its own.
class Listener {
 public:
  using BindResult = BasicResult<std::shared_ptr<Listener>, OsError>;

  // Binds on the calling coroutine's executor; port 0 picks a free port.
  static boost::asio::awaitable<BindResult> bind(SocketAddress addr, std::vector<Route> routes, ServerOptions options);

  virtual ~Listener() = default;
  virtual SocketAddress local_address() const = 0;
  // Accepts and serves until `stop` is called, holding the listener meanwhile; a failed accept is
  // logged and retried (after a pause when the process is out of descriptors). Client connections
  // are bounded by a number derived from the descriptor limit; at the bound, the connection that
  // has waited longest for a request is closed to make room.
  virtual boost::asio::awaitable<OsError> serve() = 0;
  // Stops accepting; connections already open run to their end.
  virtual void stop() = 0;
};

}  // namespace quorvant::net
