/*
 * Checks a proxy URL once, while building the value, so that the later const methods can use the
 * stored host, port and credentials as they are. Bypass decisions compare a host with the list
 * normalised at that time. The tunnel step works on a socket the caller has already connected to
 * the proxy and sets no deadline itself: closing that socket ends a wait. TLS may start on the
 * socket only after an empty result.
 */
#include "platform/forward_proxy.hpp"

#include "platform/ascii.hpp"
#include "platform/http_client.hpp"
#include "platform/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace quorvant::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;

// Errors come back as tuple values, so a failed read or write becomes a returned text instead of
// an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: 5 bytes
  // need 4 * 2 + 1 = 9. It returns 8, and the resize cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::string without_dot(std::string_view suffix) {
  while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  return ascii::lower(suffix);
}

}  // namespace

BasicResult<ForwardProxy, std::string> ForwardProxy::parse(std::string_view url, std::vector<std::string> no_proxy) {
  const auto parsed = urls::parse_uri(url);
  // The URL itself is never quoted back: it may carry a password.
  if (parsed.has_error()) return std::string("not a URL");
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http) return std::string("the scheme must be http");
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return std::string("a proxy URL has no path");

  ForwardProxy proxy;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      proxy.host_ = u.host_address();
      break;
    case urls::host_type::name:
      proxy.host_ = ascii::lower(u.host_address());
      break;
    // Other host kinds leave `host_` empty and are refused just below.
    default:
      break;
  }
  if (proxy.host_.empty()) return std::string("the host is missing");
  if (u.has_port()) {
    // Boost.URL also gives 0 for an empty or unrepresentable port, so "p:" and "p:70000" are
    // refused rather than falling back to 80.
    if (u.port_number() == 0) return std::string("invalid port number");
    proxy.port_ = u.port_number();
  }
  if (u.has_userinfo()) {
    // Decoding comes before the encoding: "a%40b:c" is sent as the base64 of "a@b:c". Without a
    // password the colon stays.
    proxy.authorization_ = "Basic " + base64(fmt::format("{}:{}", u.user(), u.password()));
  }
  for (const std::string& entry : no_proxy) {
    std::string suffix = without_dot(entry);
    // An entry of dots alone is dropped here; kept as an empty suffix, it would match a host
    // ending in ".".
    if (!suffix.empty()) proxy.no_proxy_.push_back(std::move(suffix));
  }
  return proxy;
}

bool ForwardProxy::bypasses(std::string_view host) const {
  return std::any_of(no_proxy_.begin(), no_proxy_.end(), [host](const std::string& suffix) {
    if (suffix == "*" || host == suffix) return true;
    // The dot must stand right before the suffix: for "example.com", "api.example.com" has it at
    // 15 - 11 - 1 = 3, while "badexample.com" has "d" at 2.
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
  });
}

std::string ForwardProxy::display() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host_, port_) : fmt::format("{}:{}", host_, port_);
}

// `authority` is a view, so its characters, the socket and this object must outlive the coroutine.
asio::awaitable<std::optional<std::string>> ForwardProxy::open_tunnel(asio::ip::tcp::socket& socket,
                                                                      std::string_view authority) const {
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (authorization_) request.set(http::field::proxy_authorization, *authorization_);
  if (auto [ec, written] = co_await http::async_write(socket, request, use_tuple); ec) {
    co_return fmt::format("proxy {} CONNECT: {}", display(), describe(ec));
  }

  // A 2xx answer to CONNECT has no body: the tunnel starts right after its head.
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.skip(true);
  boost::beast::flat_buffer buffer;
  if (auto [ec, read] = co_await http::async_read_header(socket, buffer, parser, use_tuple); ec) {
    co_return fmt::format("proxy {} CONNECT: {}", display(), describe(ec));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    // A 407, for instance, ends here; the phrase comes from the status number, not from the
    // proxy's own text.
    co_return fmt::format("proxy {} refused CONNECT: {}", display(), status_with_reason(status));
  }
  // TLS reads the socket itself from here; bytes the proxy sent early would be lost to it.
  if (buffer.size() != 0) co_return fmt::format("proxy {} sent data before the tunnel was used", display());
  co_return std::nullopt;
}

}  // namespace quorvant::net
