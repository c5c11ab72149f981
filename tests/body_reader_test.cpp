// The chat route's body reader behind the real HTTP server on a loopback port: the four
// rejections a client can meet before any handler logic runs, with their exact texts.

#include "platform/http_server.hpp"
#include "types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorvant {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The parsed request is written out again as the reply, so a test sees what the reader kept, not
// the bytes that were sent. A rejection becomes a reply with its own status and text. The request
// is taken by value, so it lives in the coroutine's frame for as long as the handler runs.
asio::awaitable<net::Response> echo_parsed_request(net::Request request) {
  auto parsed = read_request_body(request.body);
  if (!parsed) co_return net::Response::text(parsed.error().status, parsed.error().text);
  co_return net::Response::json(200, write_json(parsed.value()));
}

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// The server runs on a thread and an io_context of its own, while the test thread talks to it
// through blocking sockets. SetUp hands the listener from one to the other through a promise, and
// each request opens a new connection.
class BodyReaderServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coroutine holds this local by reference. That works because SetUp waits for the value
    // before it returns, and the coroutine does not touch the promise after setting it.
    std::promise<std::shared_ptr<net::Listener>> bound;
    std::vector<net::Route> routes;
    routes.push_back({"/v1/chat/completions", echo_parsed_request, true});
    asio::co_spawn(
        server_io_,
        [&bound, routes]() -> asio::awaitable<void> {
          // Arguments as named values: temporaries inside a co_await operand are not safe with g++ 12.
          const net::SocketAddress address = *net::SocketAddress::parse("127.0.0.1:0");
          net::ServerOptions options;
          auto listener = co_await net::Listener::bind(address, routes, options);
          if (!listener) {
            // A failed bind still has to set a value, or SetUp would wait on the future forever;
            // the null pointer becomes a failed assertion there.
            bound.set_value(nullptr);
            co_return;
          }
          auto serving = listener.value();
          // The value is set before serve() is awaited, since that runs as long as the server does
          // and SetUp would never get its listener.
          bound.set_value(serving);
          co_await serving->serve();
        },
        asio::detached);
    server_thread_ = std::thread([this] { server_io_.run(); });
    listener_ = bound.get_future().get();
    // A failure here skips the test body but not TearDown, which therefore checks the listener for
    // null.
    ASSERT_NE(listener_, nullptr);
  }

  void TearDown() override {
    if (listener_) listener_->stop();
    work_.reset();
    // join() returns only once run() has. Releasing the work guard is not enough while operations
    // are pending, so the context is stopped outright. Leaving the thread unjoined would end the
    // whole test program when it is destroyed.
    server_io_.stop();
    server_thread_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    // The server was bound to port 0, so the port chosen by the system is read from the listener.
    socket.connect({asio::ip::make_address("127.0.0.1"), listener_->local_address().port});
    return socket;
  }

  static Reply read_reply(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // This blocks until a whole response has arrived. Bytes read past its end are lost with the
    // local buffer, so a connection serves for one reply only.
    http::read(socket, buffer, response);
    return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
  }

  Reply post(std::string_view content_type, std::string body) {
    tcp::socket socket = connect();
    http::request<http::string_body> request{http::verb::post, "/v1/chat/completions", 11};
    request.set(http::field::host, "127.0.0.1");
    // An empty content type sends no such header at all, which is a case of its own in the
    // rejection test.
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    request.body() = std::move(body);
    // This sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    http::write(socket, request);
    return read_reply(socket);
  }

  // The same body sent chunked, in pieces of a few hundred to a few thousand bytes.
  Reply post_chunked(std::string_view body) {
    tcp::socket socket = connect();
    std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // The offset moves on by the piece just sent before the next size is worked out: 300, then 300
    // * 7 % 9001 + 100 = 2200, then 6499, then 588. substr shortens the last piece, and an empty
    // body skips the loop, leaving only the closing chunk.
    for (std::size_t at = 0, piece = 300; at < body.size(); at += piece, piece = piece * 7 % 9001 + 100) {
      const std::string_view chunk = body.substr(at, piece);
      // Chunk sizes are written in hexadecimal: 300 bytes are announced as 12c.
      request += fmt::format("{:x}\r\n", chunk.size());
      request += chunk;
      request += "\r\n";
    }
    request += "0\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    return read_reply(socket);
  }

  asio::io_context server_io_;
  // The guard keeps run() from returning when there is nothing to do. It is built from server_io_
  // and so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(server_io_);
  std::thread server_thread_;
  std::shared_ptr<net::Listener> listener_;
  asio::io_context client_io_;
};

TEST_F(BodyReaderServer, AnswersEachRejectionWithItsStatusAndPlainText) {
  const std::string kJson = "application/json";
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;
  };
  // A wrong media type gives 415, broken JSON 400, and sound JSON of the wrong shape 422. The
  // columns count characters: the cut-off body is 25 long, the null content ends at 59, and the
  // body without a model closes at 15. The last case gets as far as 422, which shows that blanks,
  // letter case and a charset in the content type do no harm.
  const Case cases[] = {
      {"text/plain", R"({"model":"m","messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"model":"m","messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/+json", R"({"model":"m","messages":[]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {kJson, R"({"model":"m","messages":[)", 400,
       "Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 25"},
      {kJson, R"({"model":"m","messages":[{"role":"assistant","content":null}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did not match any "
       "variant of untagged enum MessageContent at line 1 column 59"},
      {" Application/JSON ; charset=utf-8", R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const Reply reply = post(c.content_type, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << reply.content_type;
  }
}

TEST_F(BodyReaderServer, RefusesAnOverlongBodyOnItsDeclaredLengthAlone) {
  tcp::socket socket = connect();
  // Only the head is sent: the answer must come without the body being waited for.
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097153\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  // The declared length is one byte over 2 MiB (2,097,152). A server that waited for the body
  // would leave this read blocked.
  const Reply reply = read_reply(socket);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(BodyReaderServer, ReadsAJsonBodyOfAnyJsonMediaTypeAtTheLimit) {
  // A request of exactly 2,097,152 bytes, padded with blanks, is read in place.
  std::string body = R"({"messages":[{"content":"hi","role":"user"}],"model":"m","n":1})";
  // Blanks after the closing brace are still valid JSON, so the padding changes the size and not
  // the meaning.
  body.append(2 * 1024 * 1024 - body.size(), ' ');
  const Reply reply = post("application/vnd.example+json; charset=utf-8", body);
  EXPECT_EQ(reply.status, 200u);
  // The reply has the model first, the role before the content and no "n", so it was written from
  // the parsed request.
  EXPECT_EQ(reply.body, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
}

// A body read piece by piece grows its buffer many times over: what is read is the body sent, as
// when it comes with its length, and an empty one is refused alike.
TEST_F(BodyReaderServer, ReadsAChunkedBodyAsTheSameBodySentWithItsLength) {
  // The backslashes in the raw string reach the server as JSON escapes, and a chunk may end in the
  // middle of one. No piece exceeds 9,100 bytes, so 300 KiB takes more than thirty chunks.
  std::string long_text;
  while (long_text.size() < 300 * 1024) long_text += R"(line \"quoted\" \\ and \u00e9 tab\t )";
  const std::string bodies[] = {
      R"({"model":"m","messages":[{"role":"user","content":")" + long_text + R"("}],"n":1})",
      "",
  };
  for (const std::string& body : bodies) {
    const Reply sized = post("application/json", body);
    const Reply chunked = post_chunked(body);
    EXPECT_EQ(chunked.status, sized.status) << body.size();
    EXPECT_EQ(chunked.body, sized.body) << body.size();
  }
  // Equal replies would also come from two equal failures, so the expected statuses are pinned
  // here.
  EXPECT_EQ(post("application/json", bodies[0]).status, 200u);
  EXPECT_EQ(post("application/json", bodies[1]).status, 400u);
}

}  // namespace
}  // namespace quorvant
