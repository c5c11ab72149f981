#pragma once

// tinyproxy, a real HTTP forward proxy, in the foreground on a loopback port with a configuration
// of its own, for tests of `upstream-proxy.url`. It allows loopback clients that give its one
// user's credentials, and logs each request line it serves.

#include "support/process.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvant::testing {

inline constexpr std::string_view kTinyproxyUser = "proxyuser";
inline constexpr std::string_view kTinyproxyPassword = "pr0xy-s3cret";

class Tinyproxy {
 public:
  // Configuration and log in `dir`; returns once it accepts connections.
  explicit Tinyproxy(const std::filesystem::path& dir);

  std::uint16_t port() const { return port_; }
  // "http://proxyuser:PASSWORD@127.0.0.1:PORT"
  std::string url(std::string_view password = kTinyproxyPassword) const;
  std::string log_text() const;

 private:
  std::uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<Process> process_;
};

}  // namespace quorvant::testing
