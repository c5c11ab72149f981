/*
 * Plays an HTTP server whose answers are dictated by a test's script, over plain TCP or TLS, and
 * makes throwaway certificates for it. ScriptedServer::start binds a loopback port and spawns the
 * accept loop; each accepted socket gets a coroutine that does the handshake, runs the script and
 * closes the socket. Scripts read parsed requests but write raw bytes, for which response_bytes,
 * chunked_head and chunk build the usual pieces. The coroutines hold shared pointers to the
 * server, so it outlives the caller's handle while they run.
 */
#include "scripted_server.hpp"

#include "platform/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorvant::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes operations return their error code as the first tuple element instead of throwing, so that
// a broken connection is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Connection final : public ScriptedConnection {
 public:
  Connection(tcp::socket socket, ssl::context* tls, std::size_t number) : socket_(std::move(socket)), number_(number) {
    // The TLS stream wraps a reference to socket_, not a socket of its own, so a Connection has to
    // stay where it was built. Without a context stream_ stays null, which marks plain TCP.
    if (tls) stream_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls);
  }

  // Both branches must yield the same type, which is why the callers pass generic lambdas that
  // return an awaitable for either kind of stream.
  template <class F>
  auto with_stream(F&& f) {
    return stream_ ? f(*stream_) : f(socket_);
  }

  asio::awaitable<bool> handshake() {
    if (!stream_) co_return true;
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::server, use_tuple);
    co_return !ec;
  }

  asio::awaitable<std::optional<ReceivedRequest>> read_request() override {
    // A parser handles one message, so each call makes a new one; buffer_ is a member because a
    // read may take in bytes of the next request, which must be kept for the next call.
    http::request_parser<http::string_body> parser;
    // Raises the parser's default body limit to 64 MiB (67,108,864 bytes); a larger body ends in
    // the error branch below.
    parser.body_limit(64 * 1024 * 1024);
    const auto read = [&](auto& s) { return http::async_read(s, buffer_, parser, use_tuple); };
    auto [ec, n] = co_await with_stream(read);
    // A client that closed and a request that could not be parsed look the same to the script: no
    // request.
    if (ec) co_return std::nullopt;
    auto message = parser.release();
    ReceivedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.push_back({lower(field.name_string()), std::string(field.value())});
    request.body = std::move(message.body());
    co_return request;
  }

  // Sends the bytes as they are, without framing. They are not copied, so the caller must keep
  // them alive until the await completes.
  asio::awaitable<bool> write(std::string_view bytes) override {
    const auto write = [&](auto& s) { return asio::async_write(s, asio::buffer(bytes), use_tuple); };
    auto [ec, n] = co_await with_stream(write);
    co_return !ec;
  }

  // Reads and drops bytes one at a time until the read fails, which is how the peer's close shows
  // up. Pipelined data sent meanwhile is lost to the script.
  asio::awaitable<void> wait_for_close() override {
    char byte;
    const auto read = [&](auto& s) { return s.async_read_some(asio::buffer(&byte, 1), use_tuple); };
    for (;;) {
      auto [ec, n] = co_await with_stream(read);
      if (ec) co_return;
    }
  }

  std::size_t number() const override { return number_; }

  void close() {
    // The peer may already be gone, so errors from either step are of no interest. Only the TCP
    // socket is closed; no TLS shutdown message is sent.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Declared before stream_, which refers to it, so that it is built first and destroyed last.
  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket&>> stream_;
  beast::flat_buffer buffer_;
  std::size_t number_;
};

class Server final : public ScriptedServer, public std::enable_shared_from_this<Server> {
 public:
  Server(tcp::acceptor acceptor, Script script, std::unique_ptr<ssl::context> tls)
      : acceptor_(std::move(acceptor)), script_(std::move(script)), tls_context_(std::move(tls)) {
    // tls_ belongs to the base class, whose url picks the scheme by it, so it can't be set in the
    // initialiser list.
    tls_ = tls_context_ != nullptr;
  }

  std::uint16_t port() const override { return port_; }
  std::size_t accepted() const override { return accepted_; }
  std::size_t ended() const override { return ended_; }

  void stop() override {
    // Posted to the acceptor's executor so that a call from another thread does not touch the
    // acceptor directly. Closing it makes the pending accept fail, which ends accept_loop;
    // connections already open run on.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Gives each connection its own strand, so its handlers do not overlap even when several
      // threads run the context.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), use_tuple);
      if (ec) co_return;
      // Counts before serving starts, so the first connection has number 1.
      const std::size_t number = ++accepted_;
      asio::co_spawn(socket.get_executor(), serve(shared_from_this(), std::move(socket), number), asio::detached);
    }
  }

  std::uint16_t port_ = 0;

 private:
  // Static with the pointer by value: the coroutine frame then owns a share of the server, and
  // with it the script and TLS context that the connection uses.
  static asio::awaitable<void> serve(std::shared_ptr<Server> self, tcp::socket socket, std::size_t number) {
    Connection connection(std::move(socket), self->tls_context_.get(), number);
    if (co_await connection.handshake()) co_await self->script_(connection);
    connection.close();
    // Reached after a failed handshake too, so such a connection counts as ended although its
    // script did not run.
    ++self->ended_;
  }

  tcp::acceptor acceptor_;
  Script script_;
  std::unique_ptr<ssl::context> tls_context_;
  // Atomic because connections on different strands and the test itself may touch the counters
  // from different threads.
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> ended_{0};
};

}  // namespace

std::optional<std::string_view> ReceivedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Compares exactly against names that read_request lowered, so ask for "content-type", not
    // "Content-Type". The first match wins, and the view is valid as long as the request is
    // unchanged.
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string ScriptedServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
}

asio::awaitable<std::shared_ptr<ScriptedServer>> ScriptedServer::start(Script script, std::optional<TlsIdentity> tls) {
  std::unique_ptr<ssl::context> context;
  if (tls) {
    context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(tls->cert_pem));
    context->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::acceptor acceptor(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the acceptor is moved into the server; binding to port 0 left the choice to the
  // system.
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto server = std::make_shared<Server>(std::move(acceptor), std::move(script), std::move(context));
  // Has to be set before the server is handed out, since url builds on it.
  server->port_ = port;
  asio::co_spawn(co_await asio::this_coro::executor, server->accept_loop(), asio::detached);
  co_return server;
}

std::string response_bytes(unsigned status, std::string_view body, const std::vector<net::Header>& headers) {
  // The length is taken from the body, so a content-length among the extra headers would appear a
  // second time.
  std::string out = fmt::format("HTTP/1.1 {}\r\ncontent-length: {}\r\n", net::status_with_reason(status), body.size());
  for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  out += body;
  return out;
}

std::string chunked_head(unsigned status, const std::vector<net::Header>& headers) {
  std::string out = fmt::format("HTTP/1.1 {}\r\ntransfer-encoding: chunked\r\n", net::status_with_reason(status));
  for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  return out;
}

// The size is in hexadecimal: 26 bytes are announced as 1a. Empty data gives "0\r\n\r\n", the end
// of a chunked body, so a script sends chunk("") to finish and must not send it earlier.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

asio::awaitable<PlainResponse> plain_request(std::string method, std::string host_port, std::string target,
                                             std::string body) {
  const auto colon = host_port.rfind(':');
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address(host_port.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoul(host_port.substr(colon + 1))));
  if (auto [ec] = co_await socket.async_connect(endpoint, use_tuple); ec) co_return PlainResponse{};
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, host_port);
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Derives the content length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(socket, request, use_tuple); ec) co_return PlainResponse{};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (auto [ec, n] = co_await http::async_read(socket, buffer, response, use_tuple); ec) co_return PlainResponse{};
  co_return PlainResponse{response.result_int(), std::move(response.body())};
}

Script answer_each(std::function<std::string(const ReceivedRequest&)> respond) {
  // The coroutine reaches respond through the closure itself, so the closure must outlive it; in a
  // Server it does, as script_ is held by the pointer that serve keeps.
  return [respond = std::move(respond)](ScriptedConnection& connection) -> asio::awaitable<void> {
    while (auto request = co_await connection.read_request()) {
      // The temporary string lives until the end of the full expression, the await included, so
      // write's view stays valid.
      if (!co_await connection.write(respond(*request))) co_return;
    }
  };
}

// --- certificates ---------------------------------------------------------------------------

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the handles below are freed on
// exceptions as well.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL whose keys to use for values such as "hash" and "keyid:always". The
  // issuer therefore needs its subject key identifier before a certificate it issues asks for the
  // authority one.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Adds a copy at the end (-1), so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves issuer, extensions and signature to the caller, as these differ between the CA and the
// server certificate.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour before now until seven days after (604,800 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied before bio is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, and start can load it without a
  // password callback.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Makes a fresh CA and a server certificate signed by it. A client has to trust the first PEM of
// the result; the CA's private key is dropped on return, so nothing more can be issued under it.
TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "quorvant test CA", 1);
  // Issuer and subject are the same here, as befits a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signing");

  const Key key = new_key();
  // Takes another serial than the CA's 1, because both certificates have the same issuer and
  // serials must differ within one.
  const Cert cert = new_cert(key.get(), "quorvant test server", 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // With no names at all the extension is left out, since an empty value would fail the check.
  if (!names.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  // Signing comes last because the signature covers the names and extensions set above; it uses
  // the CA's key, not the server's.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signing");

  return {pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace quorvant::test
