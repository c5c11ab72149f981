#pragma once

// The outgoing HTTP/1.1 client shared by every call to the model services: a keep-alive pool per
// scheme, host and port, connect and whole-request time-outs, HTTPS through OpenSSL with the peer
// always verified, and responses read whole, as text or piece by piece as they arrive.

#include "platform/http_error.hpp"
#include "platform/http_header.hpp"
#include "platform/padded_bytes.hpp"
#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvant::net {

class ForwardProxy;

struct ClientOptions {
  // From the moment a request is posted until its answer's head has arrived, and a body read
  // whole (`read_body`, `read_text`) until its end. A body read piece by piece (`next_chunk`)
  // is bounded by each silence between pieces instead, as a reverse proxy's read time-out is: a
  // stream that keeps delivering runs as long as it delivers.
  std::chrono::seconds request_timeout{30};
  // Name resolution, TCP connect and TLS handshake of a new connection together.
  std::chrono::seconds connect_timeout{10};
  // An idle pooled connection is closed after this long.
  std::chrono::seconds pool_idle_timeout{30};
  // TCP keep-alive probes start after this long without traffic.
  std::chrono::seconds tcp_keepalive{15};
  // A body read whole (`read_body`, `read_text`) is held in memory: past this size the read fails
  // and the connection is closed. Model answers are kilobytes; 64 MiB leaves room for any real one
  // while a runaway or hostile peer cannot exhaust memory. Streamed bodies are not bounded.
  std::size_t max_whole_body = 64 * 1024 * 1024;
  // Every host that the proxy does not bypass is reached through it; none: direct connections.
  std::shared_ptr<const ForwardProxy> proxy = nullptr;
};

struct Exchange;

// The answer to one request, from the moment its head has arrived. Every member is used from the
// strand (or single thread) of the coroutine that posted the request, and the object is not
// destroyed while one of its reads is pending.
//
// The connection goes back to the pool only when the body has been read to its end and the
// response allows keep-alive; destroying the response earlier closes it.
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<Exchange> exchange);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  unsigned status() const;
  // Every field of the head, names in lower case, made on each call.
  std::vector<Header> headers() const;
  // The first header of that name, given in lower case.
  std::optional<std::string_view> header(std::string_view lower_name) const;

  // The whole body. Fails with the Body kind, also when it is longer than the client's
  // `max_whole_body`.
  boost::asio::awaitable<BasicResult<std::string, HttpError>> read_body();
  // The whole body decoded by the charset of the content type into UTF-8 (UTF-8 when none is
  // named or the name is unknown; invalid sequences become U+FFFD). Fails with the Body kind when
  // the body cannot be read and with the Decode kind when it cannot be converted.
  boost::asio::awaitable<BasicResult<std::string, HttpError>> read_text();
  // The next piece of the body as soon as it arrives, none at its end. Fails with the Body kind,
  // also when nothing arrives within the request time-out of the call.
  using Piece = BasicResult<std::optional<std::string>, HttpError>;
  boost::asio::awaitable<Piece> next_chunk();
  // What `next_chunk` would give when it is already known without waiting: a piece that has
  // arrived, the end, or a failure. None when the next piece has yet to come from the network.
  std::optional<Piece> buffered_chunk();

  // Stops at once: the connection is closed, never pooled, and a pending or later read fails.
  void cancel();

 private:
  std::shared_ptr<Exchange> exchange_;
};

class Pool;

// The body of a POST: bytes of its own (written here, or a client's body taken over as it came), or
// bytes shared with their owner (a client's body that its parsed request still views), never
// copied; held until the request has been sent whole.
class RequestBody {
 public:
  RequestBody(std::string owned) : bytes_(std::move(owned)) {}          // NOLINT: a body is mostly a string
  RequestBody(std::string_view text) : bytes_(std::string(text)) {}     // NOLINT
  RequestBody(const char* text) : bytes_(std::string(text)) {}          // NOLINT
  explicit RequestBody(PaddedBytes received) : bytes_(std::move(received)) {}
  explicit RequestBody(std::shared_ptr<const PaddedBytes> shared) : bytes_(std::move(shared)) {}

  std::string_view view() const {
    if (const auto* shared = std::get_if<std::shared_ptr<const PaddedBytes>>(&bytes_)) return (*shared)->view();
    if (const auto* received = std::get_if<PaddedBytes>(&bytes_)) return received->view();
    return std::get<std::string>(bytes_);
  }
  std::size_t size() const { return view().size(); }
  // Lets go of the bytes, which a request sent whole never needs again.
  void release() { bytes_ = std::string(); }

 private:
  std::variant<std::string, PaddedBytes, std::shared_ptr<const PaddedBytes>> bytes_;
};

// Safe for concurrent use by any number of coroutines, on any number of io_contexts. Idle
// connections are pooled per io_context: a connection is reused only on the io_context (with one
// io_context per thread, the thread) that opened it.
class HttpClient {
 public:
  using CreateResult = BasicResult<std::shared_ptr<HttpClient>, HttpError>;
  using PostResult = BasicResult<std::unique_ptr<ClientResponse>, HttpError>;

  // The system's trusted certificates are loaded at the first HTTPS connection, not here
  // (SSL_CERT_FILE and SSL_CERT_DIR are read then): a proxy that only speaks plain HTTP never pays
  // for them. A failure to load them fails that call as a Builder error.
  static CreateResult create(ClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with content-type application/json and the extra headers. Completes when the
  // response head has arrived; fails with the Builder kind for a URL or header that cannot be
  // sent, and the Request kind (with the connect and timeout flags) when connecting, sending or
  // waiting for the head fails.
  //
  // The default is written with parentheses on purpose: g++ 12 destroys a brace-initialised
  // temporary inside a co_await expression twice, so callers should not pass `{}` either.
  boost::asio::awaitable<PostResult> post_json(std::string url, RequestBody body,
                                               std::vector<Header> headers = std::vector<Header>());

  const ClientOptions& options() const { return options_; }

 private:
  struct TlsContext;
  HttpClient(ClientOptions options, std::unique_ptr<TlsContext> tls);
  // The pool of this client on the io_context of `executor`, created on first use.
  std::shared_ptr<Pool> pool_here(const boost::asio::any_io_executor& executor);

  ClientOptions options_;
  std::unique_ptr<TlsContext> tls_;
  // Tells this client's pools apart in each io_context's registry; never reused.
  const std::uint64_t id_;
  std::mutex pools_mutex_;
  std::vector<std::weak_ptr<Pool>> pools_;  // to empty them when the client goes
};

// Why the client could not post to `url` (scheme other than http or https, no host, bad port...);
// none for a URL it can use.
std::optional<std::string> url_problem(std::string_view url);

// "503 Service Unavailable"; the bare number for a code without a standard reason phrase.
std::string status_with_reason(unsigned status);

// The body as UTF-8 text, converted from the charset that `content_type` names.
BasicResult<std::string, HttpError> decode_text(std::string_view body, std::string_view content_type);

}  // namespace quorvant::net
