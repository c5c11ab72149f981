#include "platform/http_client.hpp"

#include "platform/ascii.hpp"
#include "platform/forward_proxy.hpp"
#include "platform/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <simdjson.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory_resource>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace quorvant::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room kept by each exchange for the fields of the answer's head: little, so that the exchange
// stays a block glibc keeps in its per-thread cache (up to 1,032 bytes); a larger head takes more
// from the heap.
constexpr std::size_t kHeadRoom = 192;
// Each piece handed to a streaming reader holds at most this much; what has arrived is handed on
// at once, so this bounds memory per read, not latency.
constexpr std::size_t kChunkSize = 16 * 1024;
// Each read from a connection takes up to this much of what has arrived: a burst of events is read
// with one call rather than in pieces of the buffer's initial few hundred bytes.
constexpr std::size_t kReadSize = 4 * 1024;
// More idle connections to one host than this are closed rather than kept.
constexpr std::size_t kMaxIdlePerHost = 64;
// A server may announce any length; buffer space beyond this grows as bytes really arrive.
constexpr std::size_t kMaxReserve = 8 * 1024 * 1024;

// Where a URL points, ready for connecting and for the request line.
struct Target {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::optional<asio::ip::address> literal;
  std::string host_header;
  std::string path;  // path and query
  std::string pool_key;
};


BasicResult<Target, std::string> parse_target(std::string_view url) {
  namespace urls = boost::urls;
  const auto parsed = urls::parse_uri(url);
  if (parsed.has_error()) return parsed.error().message();
  const urls::url_view& u = *parsed;

  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return fmt::format("unsupported scheme {}", quote_escaped(u.scheme()));
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: {
      target.host = u.host_address();
      error_code ec;
      target.literal = asio::ip::make_address(target.host, ec);
      if (ec) return "invalid IP address";
      break;
    }
    case urls::host_type::name:
      target.host = ascii::lower(u.host_address());
      if (target.host.empty()) return "empty host";
      break;
    default:
      return "missing host";
  }

  target.port = target.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    unsigned long value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return "invalid port number";
    target.port = static_cast<std::uint16_t>(value);
  }

  const bool v6 = u.host_type() == urls::host_type::ipv6;
  const std::string bracketed = v6 ? fmt::format("[{}]", target.host) : target.host;
  const bool default_port = target.port == (target.tls ? 443 : 80);
  target.host_header = default_port ? bracketed : fmt::format("{}:{}", bracketed, target.port);
  target.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    target.path += '?';
    target.path += u.encoded_query();
  }
  target.pool_key = fmt::format("{}://{}:{}", target.tls ? "https" : "http", bracketed, target.port);
  return target;
}

// A proxy posts to the same few URLs over and over, and parsing one costs more than building the
// rest of its request: each thread keeps the targets of the last few URLs it was given. Shared,
// because a call holds its target across waits in which the same thread may parse others.
BasicResult<std::shared_ptr<const Target>, std::string> target_of(std::string_view url) {
  struct Recent {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  thread_local std::array<Recent, 4> recent;
  thread_local std::size_t next = 0;
  for (const Recent& entry : recent) {
    if (entry.target && entry.url == url) return entry.target;
  }
  auto parsed = parse_target(url);
  if (!parsed) return std::move(parsed).error();
  Recent& slot = recent[next++ % recent.size()];
  slot = {std::string(url), std::make_shared<const Target>(std::move(parsed).value())};
  return slot.target;
}

// The head of a POST of a JSON body: the fields in a fixed order, the caller's as it spelled them,
// and the length last.
std::string post_head(std::string_view request_target, std::string_view host, const std::string* proxy_authorization,
                      const std::vector<Header>& headers, std::size_t body_size) {
  std::string head;
  head.reserve(128 + request_target.size() + headers.size() * 64);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  head.append("POST ").append(request_target).append(" HTTP/1.1\r\n");
  field("Host", host);
  if (proxy_authorization) field("Proxy-Authorization", *proxy_authorization);
  field("Content-Type", "application/json");
  for (const Header& header : headers) field(header.name, header.value);
  field("Content-Length", std::to_string(body_size));
  head.append("\r\n");
  return head;
}

// Header names are tokens and values carry no line breaks, so nothing a caller passes can add
// headers or requests of its own.
std::optional<std::string> invalid_header(const std::vector<Header>& headers) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (const Header& header : headers) {
    const bool name_ok = !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), [](char c) {
      return c > 32 && c < 127 && kSeparators.find(c) == std::string_view::npos;
    });
    if (!name_ok) return fmt::format("invalid header name {}", quote_escaped(header.name));
    const bool value_ok = std::none_of(header.value.begin(), header.value.end(),
                                       [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    if (!value_ok) return fmt::format("invalid value for header {}", quote_escaped(header.name));
  }
  return std::nullopt;
}

bool closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

// The innermost reason of a socket or parser failure, in one line.
std::string describe(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return "connection closed before message completed";
  }
  if (ec.category() == make_error_code(http::error::end_of_stream).category()) {
    return fmt::format("invalid HTTP response: {}", ec.message());
  }
  return quorvant::describe(ec);
}

constexpr std::string_view kTimedOut = "operation timed out";
constexpr std::string_view kCancelled = "request cancelled";

// A failure with its one innermost reason.
HttpError make_error(HttpError::Kind kind, std::optional<std::string> url, std::string cause, bool connect = false,
                     bool timeout = false) {
  HttpError error;
  error.kind = kind;
  error.connect = connect;
  error.timeout = timeout;
  error.url = std::move(url);
  error.causes.push_back(std::move(cause));
  return error;
}

// Whether the calling coroutine has been cancelled (the caller's client went away); its pending
// operations then complete with operation_aborted.
asio::awaitable<bool> cancelled_by_caller() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void set_keepalive(tcp::socket& socket, std::chrono::seconds idle) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(std::max<std::chrono::seconds::rep>(1, idle.count()));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

// One open connection with its read buffer. It belongs to one exchange at a time or to the pool.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) { buffer.reserve(kReadSize); }

  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  std::string pool_key;
  Clock::time_point idle_since;

  // Pending operations complete with an error; the object stays valid until they have.
  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  template <class F>
  auto with_stream(F&& f) {
    return tls ? f(*tls) : f(socket);
  }

  // An idle connection must have nothing to read: readable means the peer closed it (or sent
  // something no request asked for).
  bool quiet() {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Idle keep-alive connections of one client on one io_context, by scheme, host and port. A
// sweeper closes those idle for longer than the time-out, so their descriptors are released even
// when no request comes to take them. A connection is only ever taken on the io_context it was
// opened on: with one io_context per thread, a pooled connection handed to another thread would
// have its completions run on the thread that owns its socket.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Clock::duration idle_timeout) : idle_timeout_(idle_timeout) {}

  ~Pool() {
    if (sweep_timer_) asio::post(sweep_timer_->get_executor(), [timer = sweep_timer_] { timer->cancel(); });
  }

  std::unique_ptr<Connection> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Connection> candidate;
      {
        std::lock_guard lock(mutex_);
        const auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        candidate = std::move(it->second.back());
        it->second.pop_back();
      }
      if (Clock::now() - candidate->idle_since < idle_timeout_ && candidate->quiet()) return candidate;
    }
  }

  void put(std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    const auto executor = connection->socket.get_executor();
    std::unique_ptr<Connection> surplus;
    std::shared_ptr<asio::steady_timer> start_sweeper;
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[connection->pool_key];
      if (list.size() >= kMaxIdlePerHost) {
        surplus = std::move(list.front());
        list.erase(list.begin());
      }
      list.push_back(std::move(connection));
      if (!sweep_timer_) {
        sweep_timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(executor));
        start_sweeper = sweep_timer_;
      }
    }
    if (start_sweeper) {
      asio::co_spawn(start_sweeper->get_executor(), sweep(weak_from_this(), start_sweeper), asio::detached);
    }
  }

  // Closes every idle connection now (the client that owned the pool is gone).
  void close_all() {
    std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  static asio::awaitable<void> sweep(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      std::optional<Clock::time_point> next;
      if (auto pool = weak.lock()) {
        next = pool->close_expired(timer);
      }
      if (!next) co_return;
      timer->expires_at(*next);
      co_await timer->async_wait(use_tuple);
    }
  }

  // Closes what has been idle too long and tells when the next idle connection runs out; none
  // when nothing is idle, and then this sweeper ends.
  std::optional<Clock::time_point> close_expired(const std::shared_ptr<asio::steady_timer>& timer) {
    // Declared before the lock, so the expired connections are closed after it is released.
    std::vector<std::unique_ptr<Connection>> expired;
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      const auto keep = std::stable_partition(list.begin(), list.end(),
                                              [&](const auto& c) { return now - c->idle_since < idle_timeout_; });
      std::move(keep, list.end(), std::back_inserter(expired));
      list.erase(keep, list.end());
      for (const auto& c : list) {
        const auto due = c->idle_since + idle_timeout_;
        if (!next || due < *next) next = due;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    if (!next && sweep_timer_ == timer) sweep_timer_.reset();
    return next;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::shared_ptr<asio::steady_timer> sweep_timer_;
  const Clock::duration idle_timeout_;
};

// The pools of every client on one io_context, created with it and gone with it, so no pooled
// socket outlives the reactor it is registered with. The lock only guards the map's own updates
// (one io_context may still be run by several threads).
class PoolRegistry : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context) : service(context) {}

  std::shared_ptr<Pool> pool_of(std::uint64_t client, Clock::duration idle_timeout, bool& created) {
    std::lock_guard lock(mutex_);
    auto& pool = pools_[client];
    created = pool == nullptr;
    if (created) pool = std::make_shared<Pool>(idle_timeout);
    return pool;
  }

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::shared_ptr<Pool>> pools;
    std::lock_guard lock(mutex_);
    pools.swap(pools_);
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pool>> pools_;
};

// A request as it goes on the wire: its head, composed by hand (a few lines in one buffer, where a
// Beast message allocates each field apart and its serializer walks them through layers of buffer
// views), and its body.
struct WireRequest {
  std::string head;
  RequestBody body;

  std::size_t size() const { return head.size() + body.size(); }
  // The bytes from `offset` on.
  std::array<asio::const_buffer, 2> from(std::size_t offset) const {
    const std::size_t in_head = std::min(offset, head.size());
    return {asio::buffer(head) + in_head, asio::buffer(body.view()) + (offset - in_head)};
  }
};

// The state of one request from its send until its body has been read: the connection, the
// deadline and the response parser. Only the caller's strand touches it.
struct Exchange : std::enable_shared_from_this<Exchange> {
  enum class Phase { Connecting, Sending, Body, Done, Failed };

  Exchange(asio::any_io_executor executor, std::shared_ptr<Pool> pool, std::string url, Clock::duration timeout,
           std::size_t max_whole_body)
      : executor(executor),
        pool(std::move(pool)),
        url(std::move(url)),
        timeout(timeout),
        deadline(Clock::now() + timeout),
        max_whole_body(max_whole_body),
        timer(executor) {}

  asio::any_io_executor executor;
  std::shared_ptr<Pool> pool;
  std::string url;
  Clock::duration timeout;
  // When the exchange times out: the request time-out after posting; for a body read piece by
  // piece, moved on at each read (`next_chunk`).
  Clock::time_point deadline;
  std::size_t max_whole_body;
  asio::steady_timer timer;
  std::optional<tcp::resolver> resolver;
  std::unique_ptr<Connection> conn;
  // The answer's head fields live in `head_memory`, given back whole with the exchange (or before
  // the head after an interim one): reading a head allocates nothing per field.
  std::array<std::byte, kHeadRoom> head_room;
  std::pmr::monotonic_buffer_resource head_memory{head_room.data(), head_room.size()};
  std::optional<http::response_parser<http::buffer_body, std::pmr::polymorphic_allocator<char>>> parser;
  std::unique_ptr<char[]> scratch;
  unsigned status = 0;
  Phase phase = Phase::Connecting;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<HttpError> failure;

  // The timer closes the connection when it runs out; the operation pending on it then fails and
  // `timed_out` tells why.
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline();
    });
  }

  void on_deadline() {
    // A wait that was already due when the timer was re-armed completes without error.
    const auto now = Clock::now();
    if (timer.expiry() > now) return;
    if (phase == Phase::Done || phase == Phase::Failed) return;
    // A stream that delivered since the timer was set has moved its deadline on; the timer follows
    // lazily here rather than being re-armed for every piece.
    if (phase == Phase::Body && deadline > now) {
      arm(deadline);
      return;
    }
    timed_out = true;
    if (resolver) resolver->cancel();
    if (conn) conn->close();
  }

  HttpError request_error(std::string cause, bool connect) const {
    return make_error(HttpError::Kind::Request, url, std::move(cause), connect, timed_out);
  }

  // A failure while connecting, named by its stage ("tcp connect error: Connection refused (os error 111)").
  HttpError connect_error(std::string_view stage, const error_code& ec) const {
    return request_error(fmt::format("{}: {}", stage, timed_out ? std::string(kTimedOut) : describe(ec)), true);
  }

  // Sends the request on the current connection and waits for the head of the final answer. Only
  // a request of which no byte was written can be sent again: once the peer may have read any of
  // it, sending it again could start a second (billed) generation.
  struct HeadFailure {
    HttpError error;
    bool retryable;
  };

  asio::awaitable<std::optional<HeadFailure>> send_and_read_head(WireRequest& request) {
    phase = Phase::Sending;
    std::size_t written = send_at_once(request);
    const auto rest = request.from(written);
    // The operations are named before they are awaited: g++ 12 destroys a lambda closure that
    // is a temporary of a co_await expression once too often.
    const auto write = [&](auto& stream) { return asio::async_write(stream, rest, use_tuple); };
    error_code write_ec;
    if (written < request.size()) {
      auto [ec, n] = co_await conn->with_stream(write);
      write_ec = ec;
      written += n;
    }
    if (write_ec) {
      co_return HeadFailure{failure_of(write_ec), written == 0 && !timed_out && !cancelled && closed_by_peer(write_ec)};
    }
    // Sent whole, the request is never sent again: its body (megabytes, for long conversations)
    // need not wait for the answer in memory.
    request.body.release();
    // Interim answers (100 Continue, 103 Early Hints) come before the final one and are skipped.
    for (;;) {
      parser.reset();
      head_memory.release();
      const std::pmr::polymorphic_allocator<char> fields_memory(&head_memory);
      parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields_memory));
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      const auto read_head = [&](auto& stream) {
        return http::async_read_header(stream, conn->buffer, *parser, use_tuple);
      };
      auto [read_ec, read] = co_await conn->with_stream(read_head);
      if (read_ec) co_return HeadFailure{failure_of(read_ec), false};
      const unsigned code = parser->get().result_int();
      if (code == 101) co_return HeadFailure{request_error("unexpected 101 Switching Protocols answer", false), false};
      if (code >= 200 || code < 100) co_return std::nullopt;
    }
  }

  // Writes what of the request fits in the socket's buffer now, which is nearly always all of it:
  // one system call instead of an asynchronous write's trip through the reactor. Over TLS, and
  // for whatever is left or failed, the asynchronous write carries on where this stopped.
  std::size_t send_at_once(const WireRequest& request) {
    if (conn->tls) return 0;
    std::size_t written = 0;
    error_code ec;
    while (!ec && written < request.size()) written += conn->socket.write_some(request.from(written), ec);
    return written;
  }

  // A failed operation: a cancellation by the caller's coroutine (the client left) or by `cancel`
  // reads as such, whatever error code the aborted operation carried.
  HttpError failure_of(const error_code& ec) {
    if (ec == asio::error::operation_aborted && !timed_out) cancelled = true;
    return request_error(cancelled ? std::string(kCancelled) : timed_out ? std::string(kTimedOut) : describe(ec), false);
  }

  // Reads body bytes into `data`, returning as soon as some have arrived; 0 only at the end. A
  // body that came with its head, or the rest of one, needs no read at all.
  asio::awaitable<BasicResult<std::size_t, HttpError>> read_some(char* data, std::size_t size) {
    if (auto ready = read_buffered(data, size)) co_return std::move(*ready);
    if (cancelled || timed_out) co_return fail_body({});

    const auto read = [&](auto& stream) { return http::async_read_some(stream, conn->buffer, *parser, use_tuple); };
    for (;;) {
      auto [ec, consumed] = co_await conn->with_stream(read);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail_body(ec);
      if (size > parser->get().body().size) take_buffered();
      if (auto got = placed(size)) co_return *got;
    }
  }

  // Like `read_some`, from the bytes that have already arrived only: none when the next piece
  // needs a read from the network.
  std::optional<BasicResult<std::size_t, HttpError>> read_buffered(char* data, std::size_t size) {
    if (failure) return BasicResult<std::size_t, HttpError>(*failure);
    if (phase == Phase::Done) return BasicResult<std::size_t, HttpError>(std::size_t{0});
    if (cancelled || timed_out || !conn) return std::nullopt;

    auto& body = parser->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    take_buffered();
    if (failure) return BasicResult<std::size_t, HttpError>(*failure);
    if (auto got = placed(size)) return BasicResult<std::size_t, HttpError>(*got);
    return std::nullopt;
  }

  // What the body bytes placed so far into a space of `size` make: the end of the body (which
  // finishes the exchange), or some bytes; none while nothing has been placed.
  std::optional<std::size_t> placed(std::size_t size) {
    const std::size_t got = size - parser->get().body().size;
    if (parser->is_done()) {
      finish();
      return got;
    }
    if (got > 0) return got;
    return std::nullopt;
  }

  // Adds the body bytes that have already arrived to those just read, without waiting: a burst of
  // events then costs one write to the client instead of one per event. A malformed rest fails
  // the next read.
  void take_buffered() {
    const auto& body = parser->get().body();
    while (!parser->is_done() && body.size > 0 && conn->buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser->put(conn->buffer.data(), ec);
      conn->buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) return;
      if (ec) {
        fail_body(ec);
        return;
      }
      if (used == 0) return;
    }
  }

  HttpError fail_body(const error_code& ec) {
    if (ec == asio::error::operation_aborted && !timed_out) cancelled = true;
    const std::string cause = cancelled ? std::string(kCancelled) : timed_out ? std::string(kTimedOut) : describe(ec);
    HttpError error = make_error(HttpError::Kind::Body, std::nullopt, cause, false, timed_out);
    phase = Phase::Failed;
    timer.cancel();
    if (conn) conn->close();
    failure = error;
    return error;
  }

  HttpError fail_too_large(std::size_t limit) {
    HttpError error = fail_body({});
    error.causes = {fmt::format("response body exceeds the limit of {} bytes", limit)};
    failure = error;
    return error;
  }

  // The body has been read to its end: the connection is kept only when nothing speaks against
  // reusing it.
  void finish() {
    phase = Phase::Done;
    timer.cancel();
    if (!conn) return;
    const bool reusable =
        parser->keep_alive() && !cancelled && !timed_out && conn->buffer.size() == 0 && conn->socket.is_open();
    auto finished = std::move(conn);
    if (reusable) pool->put(std::move(finished));
  }

  void cancel() {
    if (phase == Phase::Done) return;
    cancelled = true;
    timer.cancel();
    if (resolver) resolver->cancel();
    if (conn) conn->close();
  }
};

// The TLS library's set-up and the trusted certificates cost megabytes of memory per context, so
// they are loaded when the client makes its first HTTPS connection: a client that only ever speaks
// plain HTTP (to a local model) never pays for them.
struct HttpClient::TlsContext {
  std::once_flag once;
  std::optional<ssl::context> context;
  std::string failure;

  // The context, loaded on first use; null with the reason in `why` when that failed.
  ssl::context* get(std::string& why) {
    std::call_once(once, [this] { load(); });
    why = failure;
    return context ? &*context : nullptr;
  }

  void load() {
    context.emplace(ssl::context::tls_client);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
    if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) context->set_default_verify_paths(ec);
    if (!ec && SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
      ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    if (!ec) return;
    failure = fmt::format("TLS set-up failed: {}", ec.message());
    context.reset();
  }
};

namespace {
std::atomic<std::uint64_t> next_client_id{1};
}  // namespace

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<TlsContext> tls)
    : options_(options), tls_(std::move(tls)), id_(next_client_id.fetch_add(1, std::memory_order_relaxed)) {}

// Idle connections go with the client, as they did when it had a single pool; the emptied pools
// stay with their io_contexts until those end.
HttpClient::~HttpClient() {
  for (const auto& weak : pools_) {
    if (auto pool = weak.lock()) pool->close_all();
  }
}

std::shared_ptr<Pool> HttpClient::pool_here(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  bool created = false;
  auto pool = asio::use_service<PoolRegistry>(context).pool_of(
      id_, std::chrono::duration_cast<Clock::duration>(options_.pool_idle_timeout), created);
  if (created) {
    std::lock_guard lock(pools_mutex_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& weak) { return weak.expired(); });
    pools_.push_back(pool);
  }
  return pool;
}

HttpClient::CreateResult HttpClient::create(ClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::make_unique<TlsContext>()));
}


namespace {

// Where a new connection's TCP leg goes: the target itself, or the forward proxy.
struct Hop {
  std::string host;
  std::uint16_t port = 0;
  std::optional<asio::ip::address> literal;
  std::string stage_prefix;  // "" or "proxy HOST:PORT ", naming the hop in connect errors
};

Hop first_hop(const Target& target, const ForwardProxy* proxy) {
  if (!proxy) return {target.host, target.port, target.literal, ""};
  error_code ec;
  const auto literal = asio::ip::make_address(proxy->host(), ec);
  return {proxy->host(), proxy->port(), ec ? std::nullopt : std::optional<asio::ip::address>(literal),
          fmt::format("proxy {} ", proxy->display())};
}

// Opens a new connection for `exchange`: resolves the host (unless it is an address), tries each
// address in turn, and for HTTPS completes a handshake that verifies the peer's certificate and
// name. Through a forward proxy, the TCP leg goes to the proxy, and HTTPS asks it for a tunnel
// first. Time-outs close what is pending through the exchange's timer.
asio::awaitable<std::optional<HttpError>> connect(Exchange& exchange, const Target& target, ssl::context* tls,
                                                  std::chrono::seconds keepalive, const ForwardProxy* proxy) {
  exchange.conn = std::make_unique<Connection>(exchange.executor);
  exchange.conn->pool_key = target.pool_key;

  const Hop hop = first_hop(target, proxy);
  std::vector<tcp::endpoint> endpoints;
  if (hop.literal) {
    endpoints.emplace_back(*hop.literal, hop.port);
  } else {
    exchange.resolver.emplace(exchange.executor);
    auto [ec, results] = co_await exchange.resolver->async_resolve(hop.host, std::to_string(hop.port), use_tuple);
    exchange.resolver.reset();
    if (ec || exchange.timed_out) co_return exchange.connect_error(hop.stage_prefix + "dns error", ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return exchange.connect_error(hop.stage_prefix + "dns error", asio::error::host_not_found);
  }

  Connection& conn = *exchange.conn;
  if (auto [ec, endpoint] = co_await asio::async_connect(conn.socket, endpoints, use_tuple); ec || exchange.timed_out) {
    co_return exchange.connect_error(hop.stage_prefix + "tcp connect error", ec);
  }
  set_keepalive(conn.socket, keepalive);
  // Requests are written straight away first (`send_at_once`).
  error_code ignored;
  conn.socket.non_blocking(true, ignored);

  if (!target.tls) co_return std::nullopt;
  if (proxy) {
    const std::string authority = target.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", target.host, target.port)
                                      : fmt::format("{}:{}", target.host, target.port);
    auto refused = co_await proxy->open_tunnel(conn.socket, authority);
    if (exchange.timed_out) co_return exchange.connect_error(hop.stage_prefix + "tunnel error", {});
    if (refused) co_return exchange.request_error(std::move(*refused), true);
  }
  conn.tls = std::make_unique<ssl::stream<tcp::socket&>>(conn.socket, *tls);
  SSL* session = conn.tls->native_handle();
  // The certificate must name the host: an address through its IP entry, a DNS name through
  // SSL_set1_host, which also goes out as SNI (addresses never do).
  bool named = false;
  if (target.literal) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), target.host.c_str()) == 1;
  } else {
    named =
        SSL_set1_host(session, target.host.c_str()) == 1 && SSL_set_tlsext_host_name(session, target.host.c_str()) == 1;
  }
  if (!named) co_return exchange.request_error("tls handshake error: cannot check the host name", true);
  if (auto [ec] = co_await conn.tls->async_handshake(ssl::stream_base::client, use_tuple); ec || exchange.timed_out) {
    const long verdict = SSL_get_verify_result(session);
    if (!exchange.timed_out && verdict != X509_V_OK) {
      co_return exchange.request_error(
          fmt::format("tls handshake error: certificate verify failed: {}", X509_verify_cert_error_string(verdict)),
          true);
    }
    co_return exchange.connect_error("tls handshake error", ec);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<HttpClient::PostResult> HttpClient::post_json(std::string url, RequestBody body,
                                                              std::vector<Header> headers) {
  auto parsed = target_of(url);
  if (!parsed) {
    co_return make_error(HttpError::Kind::Builder, std::nullopt,
                         fmt::format("invalid URL {}: {}", quote_escaped(url), parsed.error()));
  }
  const std::shared_ptr<const Target> target = std::move(parsed).value();
  if (auto problem = invalid_header(headers)) {
    co_return make_error(HttpError::Kind::Builder, url, *problem);
  }

  // Through a forward proxy, plain HTTP names the whole URL in the request line and carries the
  // proxy's credentials; HTTPS tunnels through it and sends the request as it would directly.
  const ForwardProxy* proxy =
      options_.proxy && !options_.proxy->bypasses(target->host) ? options_.proxy.get() : nullptr;
  const bool absolute_form = proxy && !target->tls;
  const std::string request_target =
      absolute_form ? fmt::format("http://{}{}", target->host_header, target->path) : target->path;
  const std::string* proxy_authorization = absolute_form && proxy->authorization() ? &*proxy->authorization() : nullptr;
  WireRequest request{post_head(request_target, target->host_header, proxy_authorization, headers, body.size()),
                      std::move(body)};

  const auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(executor, pool_here(executor), std::move(url),
                                             options_.request_timeout, options_.max_whole_body);
  exchange->conn = exchange->pool->take(target->pool_key);
  bool reused = exchange->conn != nullptr;
  for (;;) {
    if (!exchange->conn) {
      exchange->phase = Exchange::Phase::Connecting;
      exchange->arm(std::min(Clock::now() + options_.connect_timeout, exchange->deadline));
      ssl::context* tls = nullptr;
      if (target->tls) {
        std::string tls_failure;
        tls = tls_->get(tls_failure);
        if (!tls) {
          exchange->phase = Exchange::Phase::Failed;
          exchange->timer.cancel();
          co_return make_error(HttpError::Kind::Builder, exchange->url, std::move(tls_failure));
        }
      }
      if (auto failed = co_await connect(*exchange, *target, tls, options_.tcp_keepalive, proxy)) {
        exchange->phase = Exchange::Phase::Failed;
        co_return *failed;
      }
    }
    // A caller cancelled while an operation without cancellation support (name resolution) was
    // under way stops here, before anything is sent.
    if (co_await cancelled_by_caller()) {
      exchange->phase = Exchange::Phase::Failed;
      exchange->timer.cancel();
      co_return exchange->request_error(std::string(kCancelled), false);
    }
    exchange->arm(exchange->deadline);
    auto failed = co_await exchange->send_and_read_head(request);
    if (!failed) break;
    // A pooled connection the peer had already closed: once more on a fresh one.
    if (reused && failed->retryable) {
      reused = false;
      exchange->conn.reset();
      continue;
    }
    exchange->phase = Exchange::Phase::Failed;
    exchange->timer.cancel();
    co_return std::move(failed->error);
  }

  const auto& head = exchange->parser->get();
  exchange->status = head.result_int();
  exchange->phase = Exchange::Phase::Body;
  if (exchange->parser->is_done()) exchange->finish();
  co_return std::make_unique<ClientResponse>(std::move(exchange));
}

ClientResponse::ClientResponse(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

// Dropping the exchange closes a connection whose body was not read to its end.
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const { return exchange_->status; }

std::vector<Header> ClientResponse::headers() const {
  std::vector<Header> headers;
  const auto& head = exchange_->parser->get();
  for (const auto& field : head) headers.push_back({ascii::lower(field.name_string()), std::string(field.value())});
  return headers;
}

// Read where the parser keeps the head, which lives as long as the exchange: Beast's names
// compare without case, and of a repeated name the first one is found.
std::optional<std::string_view> ClientResponse::header(std::string_view lower_name) const {
  const auto& head = exchange_->parser->get();
  const auto found = head.find(beast::string_view(lower_name.data(), lower_name.size()));
  if (found == head.end()) return std::nullopt;
  const auto value = found->value();
  return std::string_view(value.data(), value.size());
}

asio::awaitable<BasicResult<std::string, HttpError>> ClientResponse::read_body() {
  const std::size_t limit = exchange_->max_whole_body;
  if (exchange_->parser) {
    if (const auto length = exchange_->parser->content_length(); length && *length > limit) {
      co_return exchange_->fail_too_large(limit);
    }
  }
  // The string grows by doubling and only the new half is initialised, so the whole read is
  // linear in the body's length; `used` tracks the bytes that have arrived.
  std::string out;
  std::size_t used = 0;
  // A declared length sizes the string once (one byte more, so the end is read without growing).
  bool sized = false;
  if (exchange_->parser) {
    if (const auto length = exchange_->parser->content_length()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*length + 1, kMaxReserve)));
      sized = true;
    }
  }
  for (;;) {
    if (out.size() == used || (!sized && out.size() - used < kChunkSize / 4)) {
      out.resize(std::max(out.size() * 2, kChunkSize));
    }
    // One byte past the limit tells a body of exactly the limit from a longer one.
    const std::size_t room = std::min(out.size() - used, limit + 1 - used);
    auto got = co_await exchange_->read_some(out.data() + used, room);
    if (!got) co_return std::move(got).error();
    used += got.value();
    if (used > limit) co_return exchange_->fail_too_large(limit);
    if (got.value() == 0) {
      out.resize(used);
      co_return out;
    }
  }
}

asio::awaitable<BasicResult<std::string, HttpError>> ClientResponse::read_text() {
  auto body = co_await read_body();
  if (!body) co_return std::move(body).error();
  co_return decode_text(body.value(), header("content-type").value_or(""));
}

asio::awaitable<ClientResponse::Piece> ClientResponse::next_chunk() {
  if (exchange_->phase == Exchange::Phase::Done) co_return std::optional<std::string>();
  // Events are mostly small: read into one buffer kept for the whole body and hand out a piece
  // of exactly the size that arrived.
  if (!exchange_->scratch) exchange_->scratch.reset(new char[kChunkSize]);
  // The silence allowed before the next piece starts now: a stream is bounded by its pauses, not
  // by its length.
  if (exchange_->phase == Exchange::Phase::Body) exchange_->deadline = Clock::now() + exchange_->timeout;
  auto got = co_await exchange_->read_some(exchange_->scratch.get(), kChunkSize);
  if (!got) co_return std::move(got).error();
  if (got.value() == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::in_place, exchange_->scratch.get(), got.value());
}

std::optional<ClientResponse::Piece> ClientResponse::buffered_chunk() {
  if (exchange_->phase == Exchange::Phase::Done) return Piece(std::optional<std::string>());
  if (!exchange_->scratch) exchange_->scratch.reset(new char[kChunkSize]);
  auto got = exchange_->read_buffered(exchange_->scratch.get(), kChunkSize);
  if (!got) return std::nullopt;
  if (!*got) return Piece(std::move(*got).error());
  if (got->value() == 0) return Piece(std::optional<std::string>());
  return Piece(std::optional<std::string>(std::in_place, exchange_->scratch.get(), got->value()));
}

void ClientResponse::cancel() { exchange_->cancel(); }

std::optional<std::string> url_problem(std::string_view url) {
  auto target = parse_target(url);
  if (target) return std::nullopt;
  return std::move(target).error();
}

std::string status_with_reason(unsigned status) {
  const auto known = http::int_to_status(status);
  // Beast also names a few codes of particular servers (nginx's 444 and 499, 599); those have
  // no standard phrase.
  if (known == http::status::unknown || status == 444 || status == 499 || status == 599) return std::to_string(status);
  return fmt::format("{} {}", status, http::obsolete_reason(known));
}

namespace {

// The charset parameter of a content type, lower case and unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  for (const auto& param : http::param_list(content_type.substr(semicolon))) {
    if (ascii::lower(param.first) != "charset") continue;
    std::string_view value = param.second;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return ascii::lower(value);
  }
  return std::nullopt;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

HttpError decode_error(std::string cause) {
  return make_error(HttpError::Kind::Decode, std::nullopt, std::move(cause));
}

}  // namespace

BasicResult<std::string, HttpError> decode_text(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type).value_or("utf-8");
  const bool utf8 = charset == "utf-8" || charset == "utf8";
  if (utf8 && simdjson::validate_utf8(body.data(), body.size())) return std::string(body);

  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(utf8 ? "UTF-8" : charset.c_str(), &status));
  if (U_FAILURE(status)) {
    // A charset nobody knows: read the bytes as UTF-8, as when none is named.
    status = U_ZERO_ERROR;
    converter.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) return decode_error(fmt::format("no converter: {}", u_errorName(status)));
  }

  // Bytes that do not decode become U+FFFD (the converter's default substitution). One UTF-16
  // unit per byte is nearly always enough; the converter tells when it is not.
  std::u16string wide(body.size() + 1, u'\0');
  int32_t wide_length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    wide_length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                                static_cast<int32_t>(body.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    wide.resize(static_cast<std::size_t>(wide_length) + 1);
  }
  if (U_FAILURE(status)) return decode_error(fmt::format("cannot decode {}: {}", charset, u_errorName(status)));

  std::string out(static_cast<std::size_t>(wide_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), wide_length, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return decode_error(fmt::format("cannot encode UTF-8: {}", u_errorName(status)));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace quorvant::net
