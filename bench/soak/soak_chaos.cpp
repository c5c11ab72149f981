// The soak's misbehaving upstream (bench/soak/run.sh): a relay in front of the remote fake model
// server that passes every exchange through byte for byte, except where a word in the request body
// asks it to misbehave the way real upstreams and the middle boxes before them do:
//
//   chaos:drop-reused  on a connection that already carried a request, take this one and close
//                      without answering (an upstream's keep-alive time-out racing the request)
//   chaos:interim      send "103 Early Hints" and "100 Continue" heads before the answer
//   chaos:huge         pad a whole answer to 4 MB (trailing blanks, the JSON stays the same)
//   chaos:oversize     answer 200 with a declared body of 100 MB, of which only a few bytes come
//
// It counts every POST by its authorization value (unique per request in the soak), so that a
// request the proxy sent twice shows up: GET /_chaos/counts answers {"posts":N,"duplicate_posts":D}.
// When the fake is down the relay closes the connection without answering.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHugeBody = 4 * 1000 * 1000;
constexpr std::string_view kInterimHeads =
    "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kOversizeAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100000000\r\n\r\n{\"id\":";

struct Counts {
  std::map<std::string, unsigned> posts_by_authorization;
  std::uint64_t posts = 0;
  std::uint64_t duplicates = 0;
};

tcp::endpoint parse_endpoint(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  return {asio::ip::make_address(host_port.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))};
}

bool asks(const http::request<http::string_body>& request, std::string_view word) {
  return request.body().find(word) != std::string::npos;
}

// Returns when the proxy closes its side (it never sends a next request before an answer).
asio::awaitable<void> proxy_closes(tcp::socket& proxy) {
  co_await proxy.async_wait(tcp::socket::wait_read, use_tuple);
}

// The fake's answer passed on as raw bytes, read through a parser only to find where it ends.
// False when the answer did not end normally (the fake cut it or went away).
asio::awaitable<bool> pass_answer(tcp::socket& fake, tcp::socket& proxy, bool interim) {
  if (interim) {
    if (auto [ec, n] = co_await asio::async_write(proxy, asio::buffer(kInterimHeads), use_tuple); ec) co_return false;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  beast::flat_buffer unparsed;
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await fake.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return false;
    if (auto [write_ec, w] = co_await asio::async_write(proxy, asio::buffer(chunk, n), use_tuple); write_ec) {
      co_return false;
    }
    asio::buffer_copy(unparsed.prepare(n), asio::buffer(chunk, n));
    unparsed.commit(n);
    while (unparsed.size() > 0 && !parser.is_done()) {
      beast::error_code parse_ec;
      const std::size_t used = parser.put(unparsed.data(), parse_ec);
      unparsed.consume(used);
      if (parse_ec == http::error::need_more) break;
      if (parse_ec) co_return false;
    }
    parser.get().body().clear();
    if (parser.is_done()) co_return parser.keep_alive();
  }
}

// The fake's whole answer with its body padded by blanks.
asio::awaitable<bool> pass_padded_answer(tcp::socket& fake, tcp::socket& proxy) {
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read(fake, buffer, parser, use_tuple); ec) co_return false;
  answer = parser.release();
  if (answer.body().size() < kHugeBody) answer.body().append(kHugeBody - answer.body().size(), ' ');
  answer.chunked(false);
  answer.prepare_payload();
  auto [ec, n] = co_await http::async_write(proxy, answer, use_tuple);
  co_return !ec && answer.keep_alive();
}

// One request through to the fake and its answer back. False when the proxy connection must close.
asio::awaitable<bool> relay(http::request<http::string_body> request, tcp::socket& proxy, const tcp::endpoint& target) {
  if (asks(request, "chaos:oversize")) {
    co_await asio::async_write(proxy, asio::buffer(kOversizeAnswer), use_tuple);
    co_return false;
  }
  tcp::socket fake(proxy.get_executor());
  if (auto [ec] = co_await fake.async_connect(target, use_tuple); ec) co_return false;
  if (auto [ec, n] = co_await http::async_write(fake, request, use_tuple); ec) co_return false;
  const bool stream = request.body().find("\"stream\":true") != std::string::npos;
  // A proxy that gives up (its client left) closes its side: the fake's connection closes too.
  const bool huge = asks(request, "chaos:huge") && !stream;
  auto passed = huge ? co_await (pass_padded_answer(fake, proxy) || proxy_closes(proxy))
                     : co_await (pass_answer(fake, proxy, asks(request, "chaos:interim")) || proxy_closes(proxy));
  co_return passed.index() == 0 && std::get<0>(passed);
}

std::string counts_json(const Counts& counts) {
  return fmt::format(R"({{"duplicate_posts":{},"posts":{}}})", counts.duplicates, counts.posts);
}

asio::awaitable<void> serve(tcp::socket proxy, tcp::endpoint target, Counts& counts) {
  beast::flat_buffer buffer;
  for (unsigned number = 1;; ++number) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (auto [ec, n] = co_await http::async_read(proxy, buffer, parser, use_tuple); ec) co_return;
    http::request<http::string_body> request = parser.release();
    if (request.target() == "/_chaos/counts") {
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.body() = counts_json(counts);
      answer.prepare_payload();
      co_await http::async_write(proxy, answer, use_tuple);
      continue;
    }
    if (request.method() == http::verb::post) {
      ++counts.posts;
      const auto authorization = request.find(http::field::authorization);
      if (authorization != request.end() &&
          ++counts.posts_by_authorization[std::string(authorization->value())] == 2) {
        ++counts.duplicates;
        std::fprintf(stderr, "duplicate POST: %s\n", std::string(authorization->value()).c_str());
      }
    }
    if (number > 1 && asks(request, "chaos:drop-reused")) co_return;
    if (!co_await relay(std::move(request), proxy, target)) co_return;
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, tcp::endpoint target, Counts& counts) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), target, counts), asio::detached);
  }
}

}  // namespace

// soak-chaos TARGET_HOST:PORT: listens on a free loopback port and prints "listening on ADDRESS".
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: soak-chaos TARGET_HOST:PORT\n");
    return 2;
  }
  asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Counts counts;
  asio::co_spawn(context, accept_all(acceptor, parse_endpoint(argv[1]), counts), asio::detached);
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  context.run();
}
