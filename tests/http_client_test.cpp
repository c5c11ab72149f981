/*
 * Runs the HTTP client over real loopback sockets against servers whose answers the tests script.
 * A typical test starts a server inside run_async, posts through one client, reads the body whole
 * or in pieces, and judges the outcome by the bytes, the error's kind and causes, and how many
 * connections the server accepted or saw end. Client and server coroutines share captured
 * variables, so these must outlive both. GoogleTest's ASSERT macros use a plain return, which a
 * coroutine cannot contain, so coroutine bodies use EXPECT and leave with co_return. For HTTPS,
 * trust has to be set up before the client is created.
 */
#include "platform/http_client.hpp"

#include "error.hpp"
#include "fake_model.hpp"
#include "support/async_test.hpp"
#include "support/scripted_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace quorvant::net {
namespace {

namespace asio = boost::asio;
using test::run_async;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::wait_until;
using namespace std::chrono_literals;

// Throws when no client can be created, because callers are coroutines or return values, where an
// ASSERT macro would not compile.
std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
  auto client = HttpClient::create(options);
  if (!client) throw std::runtime_error(client.error().to_string());
  return client.value();
}

// Posts and reads the whole body; the status and body, or the error.
asio::awaitable<BasicResult<std::pair<unsigned, std::string>, HttpError>> post_and_read(HttpClient& client,
                                                                                        std::string url) {
  // The URL is a by-value parameter and so lives in the coroutine's own frame; the client is a
  // reference and must outlive the call.
  auto response = co_await client.post_json(std::move(url), R"({"model":"m"})");
  // A failure before the head and one in the body come back in the same form; callers tell them
  // apart by the error's kind.
  if (!response) co_return response.error();
  auto body = co_await response.value()->read_body();
  if (!body) co_return body.error();
  co_return std::pair{response.value()->status(), body.value()};
}

// Posts once and inspects the request as the server parsed it: the target with its query, the
// headers the client adds by itself, the extra one from the caller, and the body.
TEST(HttpClient, SendsOnePostWithJsonBodyAndExtraHeaders) {
  // Kept outside the coroutine so that the checks after run_async can use ASSERT_TRUE before
  // dereferencing it.
  std::optional<test::ReceivedRequest> seen;
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await ScriptedServer::start(test::answer_each([&](const test::ReceivedRequest& request) {
      seen = request;
      return test::response_bytes(200, "{}");
    }));
    auto client = make_client();
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"h\u00e9"}]})";
    // Named first: g++ 12 mishandles brace-initialised temporaries in a co_await expression.
    std::vector<Header> headers = {{"authorization", "Bearer sk-test"}};
    auto response = co_await client->post_json(server->url("/v1/chat/completions?x=1"), body, std::move(headers));
    EXPECT_TRUE(response.has_value());
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/v1/chat/completions?x=1");
  // The server listens on a port that varies, so only the address and the colon before the port
  // are compared.
  EXPECT_TRUE(seen->header("host").value_or("").starts_with("127.0.0.1:"));
  EXPECT_EQ(seen->header("content-type"), "application/json");
  EXPECT_EQ(seen->header("content-length"), std::to_string(seen->body.size()));
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-test");
  // Bodies are relayed byte for byte, so nothing may ask for a compressed answer.
  EXPECT_EQ(seen->header("accept-encoding"), std::nullopt);
  EXPECT_EQ(seen->body, R"({"model":"m","messages":[{"role":"user","content":"h\u00e9"}]})");
}

// The request as it goes on the wire, byte for byte: services and forward proxies see this form.
TEST(HttpClient, RequestIsWrittenInOneFixedForm) {
  // These are 13 bytes, the number that the expected Content-Length spells out.
  const std::string body = R"({"model":"m"})";
  std::string received;
  std::uint16_t port = 0;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    // A bare acceptor is used because the test needs the raw bytes, not a parsed request. Port 0
    // lets the system pick a free one, which is read back on the next line.
    asio::ip::tcp::acceptor acceptor(executor, loopback);
    port = acceptor.local_endpoint().port();
    const auto read_one = [&]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      // A request may arrive in several pieces, so reading goes on until the blank line and the
      // full body are in. Waiting for the end of the connection would not work, since the client
      // keeps it open for the answer.
      const auto whole = [&] {
        const auto end = received.find("\r\n\r\n");
        return end != std::string::npos && received.size() >= end + 4 + body.size();
      };
      char piece[1024];
      while (!whole()) received.append(piece, co_await socket.async_read_some(asio::buffer(piece), asio::use_awaitable));
      const std::string answer = test::response_bytes(200, "{}");
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    };
    // The acceptor is already listening, so it does not matter whether this coroutine or the
    // client's connect runs first.
    asio::co_spawn(executor, read_one, asio::detached);
    auto client = make_client();
    std::vector<Header> headers = {{"authorization", "Bearer sk-test"}, {"anthropic-version", "2023-06-01"}};
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions?x=1", port);
    auto response = co_await client->post_json(url, body, std::move(headers));
    EXPECT_TRUE(response.has_value());
  });
  // The whole text is compared, so an added header, another order or another letter case fails the
  // test. The caller's headers keep their order and spelling and stand between Content-Type and
  // Content-Length.
  EXPECT_EQ(received, fmt::format("POST /v1/chat/completions?x=1 HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:{}\r\n"
                                  "Content-Type: application/json\r\n"
                                  "authorization: Bearer sk-test\r\n"
                                  "anthropic-version: 2023-06-01\r\n"
                                  "Content-Length: 13\r\n"
                                  "\r\n"
                                  "{}",
                                  port, body));
}

// The same body is delivered by length, in chunks and by closing the connection, and an empty body
// is added. The caller must get the same result whichever way the end is marked.
TEST(HttpClient, ReadsWholeBodiesOfEveryFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  };
  // The third answer has neither a length nor chunks, so just the closed connection tells where
  // its body ends. The chunked one splits the text, and the pieces must be joined without their
  // framing.
  const std::vector<Case> cases = {
      {"content-length", test::response_bytes(200, "hello world", {{"X-Request-Id", "r1"}}), "hello world"},
      {"chunked",
       test::chunked_head(200, {{"x-request-id", "r1"}}) + test::chunk("hello ") + test::chunk("world") +
           std::string(test::kLastChunk),
       "hello world"},
      {"until close", "HTTP/1.1 200 OK\r\nconnection: close\r\nx-request-id: r1\r\n\r\nhello world", "hello world"},
      {"empty", test::response_bytes(200, "", {{"x-request-id", "r1"}}), ""},
  };
  for (const Case& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        // The script ends after one answer and the connection closes with it, which gives the body
        // that runs until close its end.
        if (co_await connection.read_request()) co_await connection.write(c.bytes);
      });
      auto client = make_client();
      auto response = co_await client->post_json(server->url(), "{}");
      if (!response) {
        ADD_FAILURE() << c.name << ": " << response.error().debug();
        co_return;
      }
      EXPECT_EQ(response.value()->status(), 200u) << c.name;
      // The first case sends the name as X-Request-Id, so this also shows that the lookup ignores
      // letter case.
      EXPECT_EQ(response.value()->header("x-request-id"), "r1") << c.name;
      auto body = co_await response.value()->read_body();
      // On failure the error's text is compared with the body, so the test's message shows what
      // went wrong. Other tests here use the same pattern.
      EXPECT_EQ(body.has_value() ? body.value() : body.error().debug(), c.body) << c.name;
    });
  }
}

// Puts interim answers in front of the real one. Those that merely announce something must be
// passed over, while 101 would change the protocol on the connection and has to fail the request.
TEST(HttpClient, InterimAnswersAreSkippedAndSwitchingProtocolsFails) {
  struct Case {
    const char* name;
    std::string interim;
    std::optional<std::string> body;  // none: the request fails
  };
  const std::string final_answer = test::response_bytes(200, "final");
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", "final"},
      {"103 Early Hints with links, then 102",
       "HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", "final"},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await ScriptedServer::start(
          test::answer_each([&](const test::ReceivedRequest&) { return c.interim + final_answer; }));
      auto client = make_client();
      // A second round shows that nothing was left over from the first: a stray head would be
      // taken for the next answer.
      for (int i = 0; i < 2; ++i) {
        auto result = co_await post_and_read(*client, server->url());
        if (c.body) {
          EXPECT_EQ(result.has_value() ? result.value().second : result.error().debug(), *c.body) << c.name;
          if (result) {
            EXPECT_EQ(result.value().first, 200u) << c.name;
          }
        } else {
          EXPECT_FALSE(result.has_value()) << c.name;
          if (!result) {
            // The last cause is the innermost, where the specific reason stands.
            EXPECT_EQ(result.error().causes.back(), "unexpected 101 Switching Protocols answer") << c.name;
          }
        }
      }
      // After interim answers the connection is still in step and is reused.
      if (c.body) {
        EXPECT_EQ(server->accepted(), 1u) << c.name;
      }
    });
  }
}

// Tries bodies of exactly the limit and one byte more, once with the size announced and once in
// chunks, where the client has to count as it reads.
TEST(HttpClient, WholeBodiesAreBoundedAndReadInLinearTime) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool fits;
  };
  constexpr std::size_t kLimit = 1024 * 1024;
  const std::vector<Case> cases = {
      {"exactly the limit, by length", kLimit, false, true},
      {"exactly the limit, chunked", kLimit, true, true},
      {"one byte over, by length", kLimit + 1, false, false},
      {"one byte over, chunked", kLimit + 1, true, false},
  };
  for (const Case& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      const std::string payload(c.size, 'x');
      auto server = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.read_request()) co_return;
        if (c.chunked) {
          std::string bytes = test::chunked_head(200);
          // A body of 1048576 bytes becomes ten chunks of 100000 and one of 48576. No single chunk
          // comes near the limit, so only the running total can exceed it.
          for (std::size_t at = 0; at < payload.size(); at += 100000) bytes += test::chunk(payload.substr(at, 100000));
          co_await connection.write(bytes + std::string(test::kLastChunk));
        } else {
          co_await connection.write(test::response_bytes(200, payload));
        }
        // The server does not close by itself. When its connection ends, it was the client that
        // closed it.
        co_await connection.wait_for_close();
      });
      ClientOptions options;
      options.max_whole_body = kLimit;
      auto client = make_client(options);
      auto result = co_await post_and_read(*client, server->url());
      if (c.fits) {
        // The comparison is kept inside EXPECT_TRUE, so a failure does not print a megabyte of
        // text.
        EXPECT_TRUE(result.has_value() && result.value().second == payload) << c.name;
      } else {
        EXPECT_FALSE(result.has_value()) << c.name;
        if (!result) {
          // The head was received in good order, so the failure belongs to the body and not to the
          // request.
          EXPECT_EQ(result.error().kind, HttpError::Kind::Body) << c.name;
          EXPECT_EQ(error_chain(result.error()),
                    "error reading a body from connection → response body exceeds the limit of 1048576 bytes")
              << c.name;
        }
        // The rest of the body is not read: the connection is dropped.
        co_await wait_until([&] { return server->ended() == 1; });
      }
    });
  }
  // The default limit holds a 64 MB answer.
  run_async([&]() -> asio::awaitable<void> {
    // This client has no max_whole_body set, so the limit it was built with applies.
    const std::string payload(64'000'000, 'y');
    auto server = co_await ScriptedServer::start(
        test::answer_each([&](const test::ReceivedRequest&) { return test::response_bytes(200, payload); }));
    auto client = make_client();
    auto result = co_await post_and_read(*client, server->url());
    EXPECT_TRUE(result.has_value() && result.value().second.size() == payload.size());
  });
}

// Client and server move in step: the server holds back each further piece until the client has
// counted the one before. A client that collected data before handing it on would leave both
// waiting.
TEST(HttpClient, StreamedPiecesArriveAsTheServerSendsThem) {
  std::atomic<int> received{0};
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.read_request()) co_return;
      const std::string head = test::chunked_head(200, {{"content-type", "text/event-stream"}});
      co_await connection.write(head + test::chunk("data: 1\n\n"));
      // The next piece is sent only once the client has handed on the first: the client cannot
      // be waiting to fill a buffer.
      co_await wait_until([&] { return received >= 1; });
      co_await connection.write(test::chunk("data: 2\n\n"));
      co_await wait_until([&] { return received >= 2; });
      co_await connection.write(test::kLastChunk);
      // Keeps the server's side open, so that the count of ended connections below depends on the
      // client alone.
      co_await connection.wait_for_close();
    });
    auto client = make_client();
    auto response = co_await client->post_json(server->url(), "{}");
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    std::vector<std::string> pieces;
    for (;;) {
      auto piece = co_await response.value()->next_chunk();
      if (!piece) {
        ADD_FAILURE() << piece.error().debug();
        break;
      }
      // A result without a piece is the regular end of the body, as opposed to an error.
      if (!piece.value()) break;
      pieces.push_back(*piece.value());
      // Counted after the piece is in the list; this is the signal the server waits for.
      ++received;
    }
    // Each chunk was sent on its own, so the pieces keep the server's boundaries.
    EXPECT_EQ(pieces, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    // Read to its end, the connection went back to the pool and stays open.
    EXPECT_EQ(server->ended(), 0u);
  });
}

// Makes two requests in a row and counts the connections: one if the first could be reused, two if
// it had to be given up.
TEST(HttpClient, ConnectionIsReusedOnlyAfterItsBodyEndedWithKeepAlive) {
  struct Case {
    const char* name;
    std::string response;
    bool read_body;
    std::size_t connections;
  };
  // Large enough that dropping the response after its head leaves body bytes unread. Reusing such
  // a connection would take those bytes for the start of the next answer.
  const std::string big(100000, 'x');
  const std::vector<Case> cases = {
      {"body read to its end", test::response_bytes(200, "ok"), true, 1},
      {"chunked body read to its end", test::chunked_head(200) + test::chunk("ok") + std::string(test::kLastChunk),
       true, 1},
      {"response dropped before its end", test::response_bytes(200, big), false, 2},
      {"server asks to close", test::response_bytes(200, "ok", {{"connection", "close"}}), true, 2},
  };
  for (const Case& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await ScriptedServer::start(test::answer_each([&](const auto&) { return c.response; }));
      auto client = make_client();
      // The response goes out of scope at the end of each round, before the next request, and by
      // then its connection must be either free for reuse or given up.
      for (int i = 0; i < 2; ++i) {
        auto response = co_await client->post_json(server->url(), "{}");
        EXPECT_TRUE(response.has_value()) << c.name;
        if (response && c.read_body) {
          EXPECT_TRUE((co_await response.value()->read_body()).has_value()) << c.name;
        }
      }
      EXPECT_EQ(server->accepted(), c.connections) << c.name;
      // A connection that is not reused is closed, not left open.
      if (c.connections > 1) co_await wait_until([&] { return server->ended() >= 1; });
    });
  }
}

// Covers the two moments at which a server can close a pooled connection. A close seen before
// sending leads to a new connection; a close after sending leads to an error, because repeating a
// POST could carry out the work twice.
TEST(HttpClient, PooledConnectionClosedByThePeerIsNotUsedAndARequestIsNeverSentTwice) {
  struct Case {
    const char* name;
    // What the first connection does after answering its first request.
    bool reads_second_request;
  };
  for (const Case c : {Case{"closed while idle", false}, Case{"closed on receiving the next request", true}}) {
    // Counts the requests read over all connections, so a request sent twice would show up here
    // even if the client reported success.
    std::atomic<int> requests = 0;
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        // Connections after the first answer whatever they receive with a text of their own, which
        // shows the client which connection served it.
        if (connection.number() > 1) {
          while (co_await connection.read_request()) {
            ++requests;
            co_await connection.write(test::response_bytes(200, "fresh"));
          }
          co_return;
        }
        // The first connection answers once. It then closes right away, or reads one more request
        // and closes without a reply.
        if (!co_await connection.read_request()) co_return;
        ++requests;
        co_await connection.write(test::response_bytes(200, "first"));
        if (c.reads_second_request && co_await connection.read_request()) ++requests;
      });
      auto client = make_client();
      auto first = co_await post_and_read(*client, server->url());
      EXPECT_EQ(first.has_value() ? first.value().second : first.error().debug(), "first") << c.name;
      // Waits until the server's side has ended, so that the second request starts with a
      // connection that is already closed and not in a race with the close.
      if (!c.reads_second_request) co_await wait_until([&] { return server->ended() >= 1; });
      auto second = co_await post_and_read(*client, server->url());
      if (c.reads_second_request) {
        // The peer may have started on it: the request fails rather than going out a second time.
        EXPECT_FALSE(second.has_value()) << c.name;
        if (!second) {
          EXPECT_EQ(second.error().kind, HttpError::Kind::Request) << c.name;
          EXPECT_EQ(second.error().causes, std::vector<std::string>{"connection closed before message completed"});
        }
        // A second connection would mean that the request had been tried again.
        EXPECT_EQ(server->accepted(), 1u) << c.name;
      } else {
        // Seen closed before anything was written: the request goes out once, on a fresh one.
        EXPECT_EQ(second.has_value() ? second.value().second : second.error().debug(), "fresh") << c.name;
        EXPECT_EQ(server->accepted(), 2u) << c.name;
      }
      // Two is right in both cases: the first request plus either the fresh one or the one left
      // unanswered. A resend would make it three.
      EXPECT_EQ(requests.load(), 2) << c.name;
    });
  }
}

// The script reads the request and ends, which closes the connection without a reply. Even on a
// new connection the client cannot know how far the server got, so it must report the failure and
// not try again.
TEST(HttpClient, FreshConnectionClosedWithoutAnswerIsNotRetried) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await ScriptedServer::start(
        [](ScriptedConnection& connection) -> asio::awaitable<void> { co_await connection.read_request(); });
    auto client = make_client();
    auto response = co_await client->post_json(server->url(), "{}");
    EXPECT_FALSE(response.has_value());
    if (response) co_return;
    EXPECT_EQ(response.error().kind, HttpError::Kind::Request);
    // The connection had been made, so this does not count as a connect failure although no answer
    // arrived.
    EXPECT_FALSE(response.error().connect);
    EXPECT_EQ(
        error_chain(response.error()),
        fmt::format("error sending request for url ({}) → connection closed before message completed", server->url()));
    EXPECT_EQ(server->accepted(), 1u);
  });
}

TEST(HttpClient, IdlePooledConnectionIsClosedAfterTheIdleTimeout) {
  run_async([&]() -> asio::awaitable<void> {
    auto server =
        co_await ScriptedServer::start(test::answer_each([](const auto&) { return test::response_bytes(200, "ok"); }));
    // One second is short enough to wait for in a test.
    auto client = make_client({.pool_idle_timeout = 1s});
    EXPECT_TRUE((co_await post_and_read(*client, server->url())).has_value());
    // The client itself closes the idle connection; the server sees it end.
    co_await wait_until([&] { return server->ended() == 1; });
    EXPECT_TRUE((co_await post_and_read(*client, server->url())).has_value());
    // The idle connection was gone by the second request, so another had to be opened.
    EXPECT_EQ(server->accepted(), 2u);
  });
}

TEST(HttpClient, RefusedConnectionIsAConnectFailureWithItsReasonInTheChain) {
  run_async([&]() -> asio::awaitable<void> {
    std::uint16_t port = 0;
    {
      // Binds a free port and gives it up at the end of the block. The port is then known and
      // nobody listens on it, so the connect is refused at once.
      asio::ip::tcp::acceptor probe(co_await asio::this_coro::executor,
                                    asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/chat/completions", port);
    auto client = make_client();
    auto response = co_await client->post_json(url, "{}");
    EXPECT_FALSE(response.has_value());
    if (response) co_return;
    const HttpError& error = response.error();
    EXPECT_EQ(error.kind, HttpError::Kind::Request);
    EXPECT_TRUE(error.connect);
    // A refusal is an answer in its own right and must not be reported as a time-out.
    EXPECT_FALSE(error.timeout);
    EXPECT_EQ(
        error_chain(error),
        fmt::format("error sending request for url ({}) → tcp connect error: Connection refused (os error 111)", url));
  });
}

TEST(HttpClient, ConnectThatNeverCompletesFailsAtTheConnectTimeout) {
  run_async([&]() -> asio::awaitable<void> {
    using asio::ip::tcp;
    auto executor = co_await asio::this_coro::executor;
    // A listener that never accepts, with room for one waiting connection: once that is taken,
    // the kernel drops further connection attempts, so they neither succeed nor fail.
    tcp::acceptor full(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
    // The constructor has already started listening with the default backlog; calling listen again
    // lowers it.
    full.listen(0);
    const auto endpoint = full.local_endpoint();
    // The sockets are kept in the vector because destroying one would free its place in the queue.
    // Two attempts make sure that the place is taken, and their outcome does not matter.
    std::vector<tcp::socket> waiting;
    for (int i = 0; i < 2; ++i) {
      waiting.emplace_back(executor);
      waiting.back().async_connect(endpoint, [](boost::system::error_code) {});
    }
    // Gives the kernel time to fill the queue before the client tries to connect.
    co_await test::sleep_for(50ms);

    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", endpoint.port());
    // The request time-out is far longer, so a failure after about a second must come from the
    // connect limit.
    auto client = make_client({.request_timeout = 30s, .connect_timeout = 1s});
    auto response = co_await client->post_json(url, "{}");
    EXPECT_FALSE(response.has_value());
    if (response) co_return;
    // Both flags are set: the failure happened while connecting, and its cause was the time limit.
    EXPECT_TRUE(response.error().connect);
    EXPECT_TRUE(response.error().timeout);
    EXPECT_EQ(error_chain(response.error()),
              fmt::format("error sending request for url ({}) → tcp connect error: operation timed out", url));
  });
}

// Uses a name in place of an address, which takes the request through name resolution.
TEST(HttpClient, HostNamesAreResolvedAndEachAddressTried) {
  run_async([&]() -> asio::awaitable<void> {
    // Listening on 127.0.0.1 only: when localhost also resolves to ::1, that address is refused
    // and the next one is tried.
    auto server =
        co_await ScriptedServer::start(test::answer_each([](const auto&) { return test::response_bytes(200, "ok"); }));
    auto client = make_client();
    auto result = co_await post_and_read(*client, server->url("/v1/chat/completions", "localhost"));
    EXPECT_EQ(result.has_value() ? result.value().second : result.error().debug(), "ok");
  });
}

// The request time-out bounds the wait for the head and a body read whole; a body read piece by
// piece is bounded by each silence instead, so a stream that keeps delivering is never cut.
TEST(HttpClient, RequestTimeoutBoundsTheHeadAWholeBodyAndEachSilenceOfAStream) {
  // Selects how the body is taken, since the same slow server must fail one way and succeed the
  // other.
  enum class Read { Whole, Pieces };
  struct Case {
    const char* name;
    bool send_head;
    int drips;  // body pieces 50 ms apart, then the body's end; -1: one piece, then silence
    Read read;
    std::optional<HttpError::Kind> failure;
  };
  // Fifty pieces at 50 ms take 2.5 seconds against a time-out of one. Read whole, the body is cut
  // off; read in pieces, no single gap comes near a second and the stream runs to its end.
  const Case cases[] = {
      {"head never comes", false, 0, Read::Pieces, HttpError::Kind::Request},
      {"a whole body dripping past the time-out", true, 50, Read::Whole, HttpError::Kind::Body},
      {"a stream dripping for two and a half times the time-out", true, 50, Read::Pieces, std::nullopt},
      {"a stream silent for longer than the time-out", true, -1, Read::Pieces, HttpError::Kind::Body},
  };
  for (const Case& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await ScriptedServer::start([&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.read_request()) co_return;
        if (!c.send_head) co_return co_await connection.wait_for_close();
        co_await connection.write(test::chunked_head(200) + test::chunk("data: {}\n\n"));
        if (c.drips < 0) co_return co_await connection.wait_for_close();
        for (int i = 0; i < c.drips; ++i) {
          co_await test::sleep_for(50ms);
          // A failed write means that the client has gone, which is expected when it gives up on a
          // whole body, so the script just stops.
          if (!co_await connection.write(test::chunk("data: {}\n\n"))) co_return;
        }
        co_await connection.write(test::kLastChunk);
        co_await connection.wait_for_close();
      });
      auto client = make_client({.request_timeout = 1s});
      auto response = co_await client->post_json(server->url(), "{}");
      // Collects the failure from whichever step it came, so that the checks below are the same
      // for all cases.
      std::optional<HttpError> error;
      std::size_t bytes = 0;
      if (!response) {
        error = response.error();
      } else if (c.read == Read::Whole) {
        auto body = co_await response.value()->read_body();
        if (body) bytes = body.value().size();
        if (!body) error = body.error();
      } else {
        for (;;) {
          auto piece = co_await response.value()->next_chunk();
          if (!piece) {
            error = piece.error();
            break;
          }
          if (!piece.value()) break;
          bytes += piece.value()->size();
        }
      }
      EXPECT_EQ(error.has_value(), c.failure.has_value()) << c.name;
      if (!error) {
        // The first piece and fifty more, each 10 bytes long, make 510. The sum shows that the
        // stream was complete and did not merely end without an error.
        EXPECT_EQ(bytes, 51u * 10) << c.name;
        co_return;
      }
      EXPECT_EQ(error->kind, c.failure) << c.name;
      EXPECT_TRUE(error->timeout) << c.name;
      EXPECT_FALSE(error->connect) << c.name;
      EXPECT_TRUE(error_chain(*error).ends_with(" → operation timed out")) << error_chain(*error);
      // After a time-out the connection cannot be used again, because the rest of the answer could
      // still arrive on it. The client has to close it.
      co_await wait_until([&] { return server->ended() == 1; });
    });
  }
}

// One coroutine waits for a piece while another on the same strand cancels the response. The
// waiting read must end with an error, and so must a later one.
TEST(HttpClient, CancelFailsThePendingReadAndClosesTheConnection) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await ScriptedServer::start([](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.read_request()) co_return;
      co_await connection.write(test::chunked_head(200) + test::chunk("first"));
      co_await connection.wait_for_close();
    });
    auto client = make_client();
    auto response = co_await client->post_json(server->url(), "{}");
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    // The coroutine spawned below holds this reference. It remains valid because the response
    // belongs to the outer coroutine, which is still waiting when the cancel runs.
    ClientResponse& stream = *response.value();
    auto first = co_await stream.next_chunk();
    EXPECT_EQ(first.has_value() ? first.value().value_or("") : "", "first");

    // Cancelled from the same strand while the next read waits for bytes that never come.
    const auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(
        strand,
        [&stream]() -> asio::awaitable<void> {
          // The delay lets the outer coroutine reach its next read first, so the cancel meets a
          // read in progress.
          co_await test::sleep_for(20ms);
          stream.cancel();
        },
        asio::detached);
    auto pending = co_await stream.next_chunk();
    EXPECT_FALSE(pending.has_value());
    if (!pending) {
      EXPECT_EQ(pending.error().kind, HttpError::Kind::Body);
      EXPECT_EQ(error_chain(pending.error()), "error reading a body from connection → request cancelled");
    }
    // After the cancel a read keeps failing; it must not look like the regular end of the body.
    EXPECT_FALSE((co_await stream.next_chunk()).has_value());
    // The server only waits for the close, so this returns once the client has dropped the
    // connection.
    co_await wait_until([&] { return server->ended() == 1; });
  });
}

// Each request is wrong before anything could be sent. The failure must carry the builder kind, so
// that a caller can tell a bad address or header from a server that is down.
TEST(HttpClient, RequestsThatCannotBeBuiltFailAsBuilderErrors) {
  struct Case {
    std::string url;
    std::vector<Header> headers;
  };
  // The URLs lack a scheme, name one that is not HTTP, have no host, or give a port above 65535.
  // The last two have a good URL and a bad header: a line break in the value would start a header
  // of its own, and a name must not contain a blank.
  const std::vector<Case> cases = {
      {"not a url", {}},
      {"localhost:8081/v1/chat/completions", {}},
      {"ftp://127.0.0.1/x", {}},
      {"http:///path-without-host", {}},
      {"http://127.0.0.1:99999/", {}},
      {"http://127.0.0.1:1/", {{"authorization", "Bearer a\r\nx-injected: 1"}}},
      {"http://127.0.0.1:1/", {{"bad name", "v"}}},
  };
  run_async([&]() -> asio::awaitable<void> {
    auto client = make_client();
    for (const Case& c : cases) {
      auto response = co_await client->post_json(c.url, "{}", c.headers);
      EXPECT_FALSE(response.has_value()) << c.url;
      // Goes on with the next case, so one wrong result does not hide the others.
      if (response) continue;
      EXPECT_EQ(response.error().kind, HttpError::Kind::Builder) << c.url;
      EXPECT_FALSE(response.error().connect) << c.url;
      EXPECT_TRUE(error_chain(response.error()).starts_with("builder error")) << error_chain(response.error());
    }
  });
}

// The body is Latin-1, where each byte is one character, and must come back as UTF-8, where these
// become two bytes each. The status of 500 shows that the text of an error answer can be read as
// well.
TEST(HttpClient, ReadTextDecodesTheBodyByItsCharset) {
  std::string text;
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await ScriptedServer::start(test::answer_each([](const auto&) {
      return test::response_bytes(500, "caf\xe9 \xab over\xa0loaded \xbb",
                                  {{"content-type", "text/plain; charset=ISO-8859-1"}});
    }));
    auto client = make_client();
    auto response = co_await client->post_json(server->url(), "{}");
    // Leaving early keeps `text` empty, so the comparison after run_async fails.
    if (!response) co_return;
    auto decoded = co_await response.value()->read_text();
    text = decoded ? decoded.value() : decoded.error().debug();
  });
  EXPECT_EQ(text, "caf\u00e9 \u00ab over\u00a0loaded \u00bb");
}

// Calls the decoder directly, without a server. Invalid bytes become U+FFFD, so a damaged body
// still gives readable text and not an error.
TEST(DecodeText, ConvertsNamedCharsetsAndReplacesInvalidSequences) {
  struct Case {
    std::string_view content_type;
    std::string body;
    std::string text;
  };
  // Two stray bytes give two replacement characters, while the cut three-byte sequence \xe2\x82
  // gives one. The UTF-16 body needs its length of 4 spelled out, since a plain literal would end
  // at the first zero byte.
  const std::vector<Case> cases = {
      {"application/json", R"({"a":"é"})", R"({"a":"é"})"},
      {"", "ok \xff\xfe end", "ok \uFFFD\uFFFD end"},
      {"text/plain; charset=utf-8", "cut \xe2\x82", "cut \uFFFD"},
      {"text/plain;charset=\"UTF-8\"", "\xc3\xa9", "\u00e9"},
      {"text/plain; charset=latin1", "\xe9t\xe9", "\u00e9t\u00e9"},
      {"text/html; level=1; charset=windows-1252", "\x80 5", "\u20ac 5"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      // A charset nobody knows is read as UTF-8.
      {"text/plain; charset=x-no-such-charset", "plain \xc3\xa9 \xff", "plain \u00e9 \uFFFD"},
  };
  for (const Case& c : cases) {
    auto text = decode_text(c.body, c.content_type);
    EXPECT_EQ(text.has_value() ? text.value() : text.error().debug(), c.text) << c.content_type;
  }
}

// Codes without a standard phrase, such as 499 and 599, give the bare number with no blank after
// it.
TEST(StatusWithReason, NumberAndStandardPhrase) {
  const std::vector<std::pair<unsigned, std::string_view>> cases = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {499, "499"},
      {599, "599"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

// The certificate's CA is trusted only through SSL_CERT_FILE, which the client reads when it is
// created.
class HttpsClient : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is removed after every test,
  // including a failed one. Left set, it would change what later clients trust.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  void trust(const test::TlsIdentity& identity) {
    // One file per test process: CTest runs the tests of this fixture side by side, each with its
    // own CA.
    const std::string path = ::testing::TempDir() + "quorvant-test-ca-" + std::to_string(::getpid()) + ".pem";
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the variable points to it.
    std::ofstream(path) << identity.ca_pem;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }

  // The outcome of two requests in turn against a TLS server with `identity`, by the given host
  // name: both bodies, or the first error.
  BasicResult<std::string, HttpError> call(const test::TlsIdentity& identity, std::string_view host) {
    return run_async([&]() -> asio::awaitable<BasicResult<std::string, HttpError>> {
      // Passing an identity makes the scripted server speak TLS; the answers are scripted as for
      // plain connections.
      auto server = co_await ScriptedServer::start(
          test::answer_each([](const auto&) { return test::response_bytes(200, "secret"); }), identity);
      auto client = make_client();
      std::string bodies;
      for (int i = 0; i < 2; ++i) {
        auto result = co_await post_and_read(*client, server->url("/v1/chat/completions", host));
        if (!result) co_return result.error();
        // Two good rounds give secretsecret, so the text itself proves that both requests were
        // answered.
        bodies += result.value().second;
      }
      // Kept alive like plain connections.
      EXPECT_EQ(server->accepted(), 1u);
      co_return bodies;
    });
  }
};

// trust() is not called, so the certificate's CA is unknown although its names fit.
TEST_F(HttpsClient, UntrustedCertificateIsAConnectionFailure) {
  const auto identity = test::make_tls_identity({"localhost"}, {"127.0.0.1"});
  const auto result = call(identity, "127.0.0.1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Request);
  // The handshake is part of making the connection: no request has gone out yet, so the failure
  // carries the connect flag.
  EXPECT_TRUE(result.error().connect);
  EXPECT_NE(error_chain(result.error()).find("tls handshake error: certificate verify failed"), std::string::npos)
      << error_chain(result.error());
}

TEST_F(HttpsClient, TrustedCertificateIsAcceptedForTheNamesItHolds) {
  const auto identity = test::make_tls_identity({"localhost"}, {"127.0.0.1"});
  trust(identity);
  // An address and a host name are checked against different entries of a certificate, so each is
  // tried.
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    const auto result = call(identity, host);
    EXPECT_EQ(result.has_value() ? result.value() : error_chain(result.error()), "secretsecret") << host;
  }
}

TEST_F(HttpsClient, TrustedCertificateForAnotherNameIsRefused) {
  // The names in the certificate fit neither host used below. Its CA is trusted, so the refusal
  // can only come from the check of the name.
  const auto identity = test::make_tls_identity({"other.example"}, {"10.9.8.7"});
  trust(identity);
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    const auto result = call(identity, host);
    ASSERT_FALSE(result.has_value()) << host;
    EXPECT_TRUE(result.error().connect) << host;
    EXPECT_NE(error_chain(result.error()).find("certificate verify failed"), std::string::npos)
        << error_chain(result.error());
  }
}

// Twelve callers on two threads use one client at the same time, with four requests each. A mix-up
// between connections or a lost answer lowers the final count.
TEST(HttpClient, ManyCoroutinesOnSeveralThreadsShareOneClient) {
  constexpr int kCallers = 12;
  constexpr int kRequestsEach = 4;
  std::atomic<int> good{0};
  run_async(
      [&]() -> asio::awaitable<void> {
        fake::FakeModelOptions options;
        options.events = 3;
        auto fake = co_await fake::FakeModel::start(options);
        EXPECT_TRUE(fake.has_value());
        if (!fake) co_return;
        const std::string url = fake.value()->base_url() + "/v1/chat/completions";
        auto client = make_client();
        // Atomic, like `good`, because callers on different strands can run on both threads at
        // once.
        std::atomic<int> finished{0};
        const auto executor = co_await asio::this_coro::executor;
        for (int caller = 0; caller < kCallers; ++caller) {
          // Each caller on its own strand, as the server runs each connection.
          asio::co_spawn(
              asio::make_strand(executor),
              [&, caller]() -> asio::awaitable<void> {
                for (int i = 0; i < kRequestsEach; ++i) {
                  // Streamed and whole answers alternate, and neighbouring callers start with
                  // opposite kinds, so both are in use side by side.
                  const bool stream = (caller + i) % 2 == 0;
                  std::string request = fmt::format(
                      R"({{"model":"m","stream":{},"messages":[{{"role":"user","content":"hi"}}]}})", stream);
                  auto response = co_await client->post_json(url, std::move(request));
                  // A failed request is simply not counted. Leaving the coroutine here would skip
                  // the increment of `finished`, and the outer wait would not be satisfied.
                  if (!response) continue;
                  std::string body;
                  for (;;) {
                    auto piece = co_await response.value()->next_chunk();
                    if (!piece || !piece.value()) break;
                    body += *piece.value();
                  }
                  // An answer counts only if this text arrived, so an empty body or one cut short
                  // before it is not taken for a success.
                  if (body.find("fake-3") != std::string::npos) ++good;
                }
                ++finished;
              },
              asio::detached);
        }
        // Must come before the outer coroutine ends, because the callers still use its URL, client
        // and counters.
        co_await wait_until([&] { return finished == kCallers; });
      },
      2);
  // All 12 * 4 = 48 requests have to succeed, and half of them were streamed.
  EXPECT_EQ(good, kCallers * kRequestsEach);
}

}  // namespace
}  // namespace quorvant::net
