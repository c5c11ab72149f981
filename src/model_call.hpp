#pragma once

// The one way a chat request is sent to a model service, shared by the server's roads and the local
// model client: the request as JSON posted with the caller's HTTP client (each keeps its own
// time-outs), time-outs taken from configured seconds, and the failures worded alike.

#include "error.hpp"
#include "platform/http_client.hpp"
#include "types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// A configured number of seconds as a whole-request time-out. Far beyond any useful time-out the
// value is capped, so that a deadline computed from it cannot overflow the clock.
std::chrono::seconds capped_timeout(std::uint64_t secs);

// A status from 200 to 299.
bool is_success(unsigned status);

// Posts `request` written as JSON to `url` with the given headers and nothing else of a client's.
boost::asio::awaitable<net::HttpClient::PostResult> post_chat(net::HttpClient& client, std::string url,
                                                              const ChatCompletionRequest& request,
                                                              std::vector<net::Header> headers = std::vector<net::Header>());

// "{what}: {the client error's own text}", the wording of every failed call or read.
std::string failure_text(std::string_view what, const net::HttpError& error);

// An error answer's body, read whole; a body that cannot be read counts as empty.
boost::asio::awaitable<std::string> body_or_empty(net::ClientResponse& response);
// The same, decoded by the charset of the content type; empty when it cannot be read.
boost::asio::awaitable<std::string> text_or_empty(net::ClientResponse& response);

}  // namespace quorvant
