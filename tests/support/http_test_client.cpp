/*
 * Blocking request helper and background event loop for driving a server from a test. http_call
 * builds an io_context of its own for each call, writes the request, reads the response and copies
 * it into an HttpReply, so it blocks only its caller and not the work on an IoThread's context.
 */
#include "support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quorvant::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins. Stored names are lower case, so `name` must be too.
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpReply http_call(const net::SocketAddress& addr, const HttpCall& call) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  const auto address = addr.is_v6 ? asio::ip::address(asio::ip::address_v6(addr.bytes))
                                  : asio::ip::address(asio::ip::address_v4(
                                        {addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]}));
  socket.connect({address, addr.port});

  http::request<http::string_body> request(http::string_to_verb(call.method), call.target, 11);
  if (request.method() == http::verb::unknown) request.method_string(call.method);
  request.set(http::field::host, addr.to_string());
  for (const auto& [name, value] : call.headers) request.insert(name, value);
  request.body() = call.body;
  request.prepare_payload();
  http::write(socket, request);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but has no body; without this the read would wait for
  // bytes that never come.
  parser.skip(request.method() == http::verb::head);
  boost::beast::error_code error;
  http::read(socket, buffer, parser, error);
  if (error && !(call.allow_cut && parser.is_header_done())) throw boost::system::system_error(error);
  HttpReply reply;
  reply.complete = !error;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  reply.body = std::move(parser.get().body());
  return reply;
}

// The guard keeps run() from returning while the context has no work yet.
IoThread::IoThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

IoThread::~IoThread() {
  guard_.reset();
  // Drops handlers still pending, so the join below doesn't wait for servers that would accept
  // forever.
  context_.stop();
  thread_.join();
}

}  // namespace quorvant::testing
