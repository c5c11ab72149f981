#pragma once

// A scriptable HTTP/1.1 server for tests that need byte-exact control over what a model service
// sends: each accepted connection runs the test's script, which reads requests and writes raw
// bytes (heads, chunks, cut bodies, silence) as it likes. Optionally speaks TLS.

#include "platform/http_header.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::test {

// A certificate authority and a server certificate it signed, all PEM.
struct TlsIdentity {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// A fresh CA and a server certificate valid now for the given DNS names and IP addresses.
TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<net::Header> headers;  // names in lower case, in the order received
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

class ScriptedConnection {
 public:
  virtual ~ScriptedConnection() = default;
  // The next whole request; none when the client closed the connection (or sent garbage).
  virtual boost::asio::awaitable<std::optional<ReceivedRequest>> read_request() = 0;
  // Writes the bytes as they are; false when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
  // Returns when the client has closed its side.
  virtual boost::asio::awaitable<void> wait_for_close() = 0;
  // 1 for the first connection the server accepted, 2 for the second, ...
  virtual std::size_t number() const = 0;
};

using Script = std::function<boost::asio::awaitable<void>(ScriptedConnection&)>;

class ScriptedServer {
 public:
  // Listens on 127.0.0.1, port 0, on the calling coroutine's executor. When the script of a
  // connection returns, the server closes that connection.
  static boost::asio::awaitable<std::shared_ptr<ScriptedServer>> start(Script script,
                                                                       std::optional<TlsIdentity> tls = std::nullopt);

  virtual ~ScriptedServer() = default;
  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:PORT/v1/chat/completions" (https with TLS).
  std::string url(std::string_view path = "/v1/chat/completions", std::string_view host = "127.0.0.1") const;
  // Connections accepted so far, and those of them that have ended.
  virtual std::size_t accepted() const = 0;
  virtual std::size_t ended() const = 0;
  virtual void stop() = 0;

 protected:
  bool tls_ = false;
};

// Raw response pieces. (Defaults in parentheses: these are called inside co_await expressions,
// where g++ 12 destroys brace-initialised temporaries twice.)
std::string response_bytes(unsigned status, std::string_view body,
                           const std::vector<net::Header>& headers = std::vector<net::Header>());
std::string chunked_head(unsigned status, const std::vector<net::Header>& headers = std::vector<net::Header>());
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One request on a fresh connection with any method, for endpoints the model client never calls
// (inspection, clearing). The response's status and body.
struct PlainResponse {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<PlainResponse> plain_request(std::string method, std::string host_port, std::string target,
                                                    std::string body = std::string());

// A loop script: answers every request on the connection with `respond(request)` until the
// client closes it.
Script answer_each(std::function<std::string(const ReceivedRequest&)> respond);

}  // namespace quorvant::test
