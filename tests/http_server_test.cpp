// The server glue as a client meets it on the wire: raw request bytes on a loopback socket, the raw
// answer read to the end. Framing the server cannot trust is refused and the connection closed, so
// bytes hidden in a body are never answered as a request of their own.

#include "platform/http_server.hpp"
#include "platform/logging.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <future>
#include <thread>

namespace quorvant {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A streamed body of the given pieces.
class Pieces final : public net::BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<net::StreamItem> next() override {
    if (next_ == pieces_.size()) co_return net::StreamItem::end();
    co_return net::StreamItem::data(pieces_[next_++]);
  }
  void client_gone() override {}

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// A streamed body whose items are each either already there (`next_if_ready` gives them) or
// have to be waited for.
class Scripted final : public net::BodyStream {
 public:
  struct Step {
    bool ready;
    net::StreamItem item;
  };
  explicit Scripted(std::vector<Step> steps) : steps_(std::move(steps)) {}
  asio::awaitable<net::StreamItem> next() override {
    if (next_ == steps_.size()) co_return net::StreamItem::end();
    co_return steps_[next_++].item;
  }
  std::optional<net::StreamItem> next_if_ready() override {
    if (next_ == steps_.size() || !steps_[next_].ready) return std::nullopt;
    return steps_[next_++].item;
  }
  void client_gone() override {}

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

net::Response streamed(unsigned status, std::vector<std::string> pieces) {
  net::Response response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}};
  response.stream = std::make_unique<Pieces>(std::move(pieces));
  return response;
}

// A blocking loopback client with a receive time-out, so a server that never answers fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }

  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close before it has read everything
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes (or the time-out).
  std::string read_all() {
    std::string out;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits, reading nothing, until the connection is reset (true) or `limit` has passed (false).
  bool wait_for_reset(std::chrono::milliseconds limit) {
    pollfd watched{fd_, 0, 0};  // no events asked for: only an error or a hang-up ends the wait
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
  }
  // At least `count` bytes, or what came before the time-out.
  std::string read_some_bytes(std::size_t count) {
    std::string out;
    char chunk[4096];
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ServerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ServerOptions options;
    options.body_limit = 1024;
    start(options);
  }

  void start(const net::ServerOptions& options) {
    std::vector<net::Route> routes;
    routes.push_back({"/echo", [](net::Request request) -> asio::awaitable<net::Response> {
                        co_return net::Response::text(200, fmt::format("{} {}", request.method, request.body));
                      }});
    routes.push_back({"/hidden", [this](net::Request) -> asio::awaitable<net::Response> {
                        ++hidden_calls_;
                        co_return net::Response::text(200, "hidden");
                      }});
    routes.push_back({"/stream", [](net::Request request) -> asio::awaitable<net::Response> {
                        const unsigned status = static_cast<unsigned>(std::stoul(std::string(request.header("x-status").value_or("200"))));
                        co_return streamed(status, {"data: a\n\n", "data: b\n\n"});
                      }});
    routes.push_back({"/scripted", [](net::Request request) -> asio::awaitable<net::Response> {
                        const auto a = net::StreamItem::data("data: a\n\n");
                        const auto b = net::StreamItem::data("data: b\n\n");
                        const std::map<std::string, std::vector<Scripted::Step>> scripts = {
                            {"ready", {{true, a}, {true, b}, {true, net::StreamItem::end()}}},
                            {"mixed", {{true, a}, {false, b}, {true, net::StreamItem::end()}}},
                            {"cut", {{true, a}, {true, b}, {true, net::StreamItem::error()}}},
                        };
                        net::Response response;
                        response.headers = {{"content-type", "text/event-stream"}};
                        response.stream =
                            std::make_unique<Scripted>(scripts.at(std::string(request.header("x-script").value_or(""))));
                        co_return response;
                      }});
    routes.push_back({"/throws", [](net::Request request) -> asio::awaitable<net::Response> {
                        if (request.body == "std") throw std::runtime_error("broken");
                        throw 42;
                        co_return net::Response::text(200, "unreachable");
                      }});
    routes.push_back({"/slow", [this](net::Request) -> asio::awaitable<net::Response> {
                        // Stands in for a pending upstream call: its wait is what the cancellation stops.
                        asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
                        auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                        slow_cancelled_ = ec == asio::error::operation_aborted;
                        slow_done_ = true;
                        co_return net::Response::text(200, "slow");
                      }});
    routes.push_back({"/large", [](net::Request) -> asio::awaitable<net::Response> {
                        // More than the socket buffers of both ends hold.
                        co_return net::Response::text(200, std::string(std::size_t{32} << 20, 'x'));
                      }});
    std::promise<std::shared_ptr<net::Listener>> bound;
    asio::co_spawn(
        io_,
        [&bound, routes, options]() -> asio::awaitable<void> {
          const net::SocketAddress address = *net::SocketAddress::parse("127.0.0.1:0");
          auto listener = co_await net::Listener::bind(address, routes, options);
          bound.set_value(listener.value());
          co_await listener.value()->serve();
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    listener_ = bound.get_future().get();
  }

  void TearDown() override {
    listener_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return listener_->local_address().port; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<net::Listener> listener_;
  std::atomic<int> hidden_calls_ = 0;
  std::atomic<bool> slow_done_ = false;
  std::atomic<bool> slow_cancelled_ = false;
};

// Requests whose framing the server cannot trust, each followed by a request hidden in what would
// be its body, and a control whose framing is sound.
struct FramingCase {
  const char* name;
  std::string request;
  std::string status_line;  // of the first answer
  bool hidden_answered;
};

std::vector<FramingCase> framing_cases() {
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  return {
      {"chunked body, then a pipelined request (the control)",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 200 OK", true},
      {"last coding is not chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request", false},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request", false},
      {"content-length with transfer-encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request", false},
      {"differing content-lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nabcde" + hidden,
       "HTTP/1.1 400 Bad Request", false},
      {"malformed request line", "POST /echo HTTP/1.1 extra\r\nHost: x\r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request",
       false},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request", false},
      {"head over the limit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n" + hidden,
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
}

// `sent` tells how the request went out, for the failure messages.
void expect_framing_answer(const FramingCase& c, const std::string& answer, int hidden_calls, const std::string& sent) {
  EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.name << sent << ": " << answer.substr(0, 200);
  EXPECT_EQ(hidden_calls, c.hidden_answered ? 1 : 0) << c.name << sent;
  EXPECT_EQ(count_of(answer, "HTTP/1.1 "), c.hidden_answered ? 2u : 1u) << c.name << sent;
  if (!c.hidden_answered) {
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << c.name << sent;
  }
}

TEST_F(ServerWire, RefusesFramingItCannotTrustAndAnswersNothingHiddenInTheBody) {
  for (const FramingCase& c : framing_cases()) {
    hidden_calls_ = 0;
    RawClient client(port());
    client.send(c.request);
    const std::string answer = client.read_all();
    expect_framing_answer(c, answer, hidden_calls_.load(), "");
  }
}

// The same requests in two writes, split at every byte, with a pause between them so that the
// server mostly reads the first part alone: wherever its reads end, it answers the same. The request
// whose head is over the limit, 70 KiB long, goes out a byte a write instead.
TEST_F(ServerWire, RefusesTheSameFramingWhereverItsBytesAreSplit) {
  for (const FramingCase& c : framing_cases()) {
    const std::string_view request = c.request;
    if (request.size() > 4096) {
      hidden_calls_ = 0;
      RawClient client(port());
      for (std::size_t i = 0; i < request.size(); ++i) client.send(request.substr(i, 1));
      const std::string answer = client.read_all();
      expect_framing_answer(c, answer, hidden_calls_.load(), ", a byte a write");
      continue;
    }
    for (std::size_t split = 1; split < request.size(); ++split) {
      hidden_calls_ = 0;
      RawClient client(port());
      client.send(request.substr(0, split));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      client.send(request.substr(split));
      const std::string answer = client.read_all();
      expect_framing_answer(c, answer, hidden_calls_.load(), fmt::format(", split at {}", split));
      if (HasFailure()) return;  // one split's failures tell enough
    }
  }
}

// A body of declared length is read as it arrives, however it is split: part of it with the head,
// the rest in pieces, and a pipelined request right after its last byte is answered in turn. A
// body cut short by the client's close is answered by nothing.
TEST_F(ServerWire, ReadsBodiesOfDeclaredLengthWhateverTheirSplit) {
  const std::string next = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnext";
  const auto head = [](std::size_t length) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", length);
  };
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // written one after the other, with a pause between them
    std::string first_body;          // what the first request's handler received; empty: no answer
    bool closes_early = false;       // the client stops sending and closes instead
  };
  const std::vector<Case> cases = {
      {"whole with the head", {head(5) + "hello" + next}, "hello"},
      {"head alone, then the body", {head(5), "hello" + next}, "hello"},
      {"part with the head, the rest in pieces", {head(11) + "hel", "lo w", "orld" + next}, "hello world"},
      {"cut short by the client", {head(10) + "hello"}, "", true},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    for (const std::string& part : c.sends) {
      client.send(part);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.closes_early) client.shutdown_send();
    const std::string answer = client.read_all();
    if (c.first_body.empty()) {
      EXPECT_EQ(answer, "") << c.name;
      continue;
    }
    EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 2u) << c.name;
    EXPECT_NE(answer.find("\r\n\r\nPOST " + c.first_body + "HTTP/1.1 200 OK\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST next")) << c.name;
  }
}

TEST_F(ServerWire, AnswersExpectContinueBeforeTheBodyIsSent) {
  RawClient client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_some_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  const std::string answer = client.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST hello")) << answer;
}

TEST_F(ServerWire, AnswersHeadWithoutBodyAndAcceptsAbsoluteFormTargets) {
  RawClient client(port());
  client.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"
              "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n" +
              fmt::format("POST http://127.0.0.1:{}/echo?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                          "Connection: close\r\n\r\nhi",
                          port()));
  const std::string answer = client.read_all();
  // The HEAD answers carry the head a GET would get and nothing after it, so the next answer
  // follows at once.
  const std::string head_of_echo = "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                                   "access-control-allow-origin: *\r\ncontent-length: 5\r\n\r\n";
  const std::string head_of_stream = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                     "access-control-allow-origin: *\r\ntransfer-encoding: chunked\r\n\r\n";
  EXPECT_TRUE(answer.starts_with(head_of_echo + head_of_stream + "HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST hi")) << answer;
}

// Whatever a handler throws, it answers 500 on its own connection, and the connection goes on.
TEST_F(ServerWire, HandlerThatThrowsIsAnsweredWithAServerError) {
  RawClient client(port());
  client.send("POST /throws HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nstd"
              "POST /throws HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nint"
              "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  const std::string answer = client.read_all();
  EXPECT_EQ(count_of(answer, "HTTP/1.1 500 Internal Server Error\r\n"), 2u) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST hi")) << answer;
}

TEST_F(ServerWire, StreamedAnswersWithBodilessStatusesCarryNoBody) {
  for (const unsigned status : {204u, 304u}) {
    RawClient client(port());
    client.send(fmt::format("GET /stream HTTP/1.1\r\nHost: x\r\nX-Status: {}\r\n\r\n", status) +
                "GET /hidden HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read_all();
    const std::string first = answer.substr(0, answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(first.starts_with(fmt::format("HTTP/1.1 {} ", status))) << answer;
    EXPECT_EQ(first.find("transfer-encoding"), std::string::npos) << answer;
    EXPECT_EQ(first.find("content-length"), std::string::npos) << answer;
    // The next answer follows the head directly: no body bytes in between.
    EXPECT_TRUE(answer.substr(first.size()).starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
}

// Pieces that are there at once go out together; whatever the grouping, the client reads the same
// framing, a cut body still lacks its terminating chunk, and HTTP/1.0 gets the bytes unframed.
TEST_F(ServerWire, StreamedPiecesReadyTogetherKeepTheirFramingAndEnding) {
  const std::string framed = "9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\n";
  const struct {
    const char* script;
    const char* version;
    std::string body;
  } cases[] = {
      {"ready", "1.1", framed + "0\r\n\r\n"},
      {"mixed", "1.1", framed + "0\r\n\r\n"},
      {"cut", "1.1", framed},
      {"ready", "1.0", "data: a\n\ndata: b\n\n"},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    // No Connection: close: a cut body or an HTTP/1.0 answer must close the connection by itself.
    client.send(fmt::format("GET /scripted HTTP/{}\r\nHost: x\r\nX-Script: {}\r\n{}\r\n", c.version, c.script,
                            c.body.ends_with("0\r\n\r\n") ? "Connection: close\r\n" : ""));
    const std::string answer = client.read_all();
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.script << " " << answer;
    EXPECT_EQ(answer.substr(head_end + 4), c.body) << c.script << " HTTP/" << c.version;
  }
}

TEST_F(ServerWire, ClientThatLeavesCancelsItsPendingHandler) {
  auto& capture = test::LogCapture::instance();
  capture.clear();
  {
    RawClient client(port());
    client.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    std::this_thread::sleep_for(100ms);
  }
  // The line is logged once the cancelled handler has returned, a moment after it has finished.
  constexpr std::string_view kLine = "Client closed the connection before its answer; request cancelled (path=/slow)";
  test::run_async([&]() -> asio::awaitable<void> {
    co_await test::wait_until([&] { return slow_done_.load() && !capture.containing(kLine).empty(); });
  });
  EXPECT_TRUE(slow_cancelled_);
  EXPECT_EQ(capture.containing(kLine).size(), 1u);

  // A further request already sent keeps the first one alive through the client's half-close.
  slow_done_ = false;
  slow_cancelled_ = false;
  RawClient pipelining(port());
  pipelining.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: x\r\n\r\n");
  pipelining.shutdown_send();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(slow_done_);
}

// Each of the server's time-outs set short alone, the others keeping their defaults of tens of
// seconds or minutes, so that what closes the connection is the one under test. It must close it no
// sooner than its value after the client's last move, and soon after: within a second, however
// loaded the machine.
class ServerWireTimeouts : public ServerWire {
 protected:
  static constexpr auto kLimit = 1000ms;
  using Clock = std::chrono::steady_clock;

  void SetUp() override {}

  void start_with(std::chrono::milliseconds net::ServerTimeouts::*limit) {
    net::ServerOptions options;
    options.timeouts.*limit = kLimit;
    start(options);
  }

  static void expect_on_time(Clock::time_point since, const char* name = "") {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    EXPECT_GE(elapsed, kLimit) << name;
    EXPECT_LT(elapsed, kLimit + 1s) << name;
  }
};

TEST_F(ServerWireTimeouts, HeadThatNeverEndsClosesTheConnectionUnanswered) {
  start_with(&net::ServerTimeouts::first_head);
  const auto since = Clock::now();
  RawClient client(port());
  client.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(client.read_all(), "");
  expect_on_time(since);
}

TEST_F(ServerWireTimeouts, IdleKeepAliveConnectionIsClosedAfterItsAnswer) {
  start_with(&net::ServerTimeouts::keep_alive);
  RawClient client(port());
  const auto since = Clock::now();
  client.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = client.read_all();
  expect_on_time(since);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nGET ")) << answer;
}

TEST_F(ServerWireTimeouts, BodyThatStopsClosesTheConnectionUnanswered) {
  start_with(&net::ServerTimeouts::body);
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    const auto since = Clock::now();
    client.send(c.request);
    EXPECT_EQ(client.read_all(), "") << c.name;
    expect_on_time(since, c.name);
  }
}

// A client that reads nothing cannot see the server give up on a large answer: the close waits
// behind the answer's bytes still queued. Bytes it sent that the server has not read make the
// close a reset, which reaches it at once.
TEST_F(ServerWireTimeouts, ClientThatStopsReadingALargeAnswerIsDropped) {
  start_with(&net::ServerTimeouts::write);
  RawClient client(port());
  const auto since = Clock::now();
  client.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_some_bytes(17), "HTTP/1.1 200 OK\r\n");
  client.send("GET /echo HTTP/1.1\r\n");
  EXPECT_TRUE(client.wait_for_reset(kLimit + 5s));
  expect_on_time(since);
}

// Its owner may let go of a listener as soon as it has stopped it, while the accept that the stop
// aborts is still to be resumed.
TEST(Listener, OwnerMayLetGoOfItOnceStopped) {
  asio::io_context io;
  bool served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const net::SocketAddress address = *net::SocketAddress::parse("127.0.0.1:0");
        const net::ServerOptions options;
        auto bound = co_await net::Listener::bind(address, std::vector<net::Route>(), options);
        std::shared_ptr<net::Listener> listener = bound.value();
        net::Listener* serving = listener.get();
        asio::co_spawn(
            io,
            [serving, &served]() -> asio::awaitable<void> {
              co_await serving->serve();
              served = true;
            },
            asio::detached);
        co_await asio::post(io, asio::use_awaitable);  // serving now waits in its accept
        listener->stop();
        listener.reset();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(served);
}

TEST(LoggedText, ControlCharactersAreEscapedAndBodiesCapped) {
  EXPECT_EQ(logging::escape_controls("model\r\nINFO forged\x1b[31mred\x7f\t\xc2\x9b" "2J é"),
            "model\\r\\nINFO forged\\x1b[31mred\\x7f\\t\\u{9b}2J é");
  EXPECT_EQ(logging::capped("short"), "short");
  const std::string body(50'000, 'b');
  EXPECT_EQ(logging::capped(body), std::string(4096, 'b') + "... [45904 more bytes not logged]");
  // A cut never splits a character.
  const std::string accents = std::string(4095, 'a') + "éé";
  EXPECT_EQ(logging::capped(accents), std::string(4095, 'a') + "... [4 more bytes not logged]");

  auto& capture = test::LogCapture::instance();
  capture.clear();
  logging::server().error("Local LLM 400 (model={}): {}", "m\nERROR forged line", logging::capped(body));
  const auto lines = capture.containing("Local LLM 400");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error quorvant::server: Local LLM 400 (model=m\\nERROR forged line): bbbb"));
  EXPECT_LT(lines[0].size(), 4200u);
}

}  // namespace
}  // namespace quorvant
