#pragma once

// An HTTP forward proxy for outgoing calls, for networks that reach the outside only through one:
// HTTPS goes through a tunnel the proxy opens with CONNECT (TLS then runs end to end with the real
// host, whose certificate is checked against its own name), plain HTTP as absolute-form requests
// to the proxy. Credentials from the proxy URL's user info go out as "proxy-authorization: Basic"
// and appear in no text this type produces.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::net {

class ForwardProxy {
 public:
  // Reads "http://[user[:password]@]host[:port][/]" (port 80 when none is given; user and password
  // percent-decoded). `no_proxy` lists host name suffixes reached directly. The error text never
  // holds the URL's user info.
  static BasicResult<ForwardProxy, std::string> parse(std::string_view url, std::vector<std::string> no_proxy);

  // Whether `host` (lower case) is reached directly: it equals a `no_proxy` entry or ends in "."
  // and the entry. A leading "." of an entry is ignored; "*" covers every host.
  bool bypasses(std::string_view host) const;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // "host:port" (IPv6 in brackets), for error texts; never the credentials.
  std::string display() const;
  // The "proxy-authorization" value, when the URL carries credentials.
  const std::optional<std::string>& authorization() const { return authorization_; }

  // Asks the proxy connected on `socket` for a tunnel to `authority` ("host:port") and reads its
  // answer. None when the tunnel is open; otherwise the reason, such as the proxy's status line.
  boost::asio::awaitable<std::optional<std::string>> open_tunnel(boost::asio::ip::tcp::socket& socket,
                                                                 std::string_view authority) const;

 private:
  std::string host_;  // lower case, IPv6 without brackets
  std::uint16_t port_ = 80;
  std::optional<std::string> authorization_;
  std::vector<std::string> no_proxy_;  // lower case, without a leading "."
};

}  // namespace quorvant::net
