// The dashboard: one page compiled into the program, served as it is beside the history endpoints
// it reads.

#include "server.hpp"

namespace quorvant {

// Made at build time from server/dashboard.html (cmake/embed_text.cmake).
std::string_view dashboard_page();

namespace {

// The page may run its own inline script and style and ask its own origin, nothing more: a model
// name that a client made up cannot make it load or send anything, and no other site can frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

boost::asio::awaitable<net::Response> dashboard_handler(net::Request) {
  net::Response answer;
  answer.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"content-security-policy", std::string(kPagePolicy)},
      // A new program may bring a new page: a browser asks again rather than keep an old one.
      {"cache-control", "no-cache"},
  };
  answer.body = std::string(dashboard_page());
  co_return answer;
}

}  // namespace quorvant
