#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant::net {

// A numeric IP address and a port: "127.0.0.1:8080" or "[::1]:8080". Host names are not
// addresses; resolving them is the business of the HTTP client.
struct SocketAddress {
  bool is_v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first four hold an IPv4 address
  std::uint16_t port = 0;

  // The parser's message for any text that is not a socket address.
  static constexpr std::string_view kSyntaxError = "invalid socket address syntax";
  static std::optional<SocketAddress> parse(std::string_view text);

  // IPv4 as dotted quad, IPv6 in brackets in its shortest form, then ":" and the port.
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace quorvant::net
