#pragma once

// Small pieces shared by the roads of a chat request inside the server module.

#include "server.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvant {

// `server.upstream-url` followed by "/chat/completions", with no slash added or removed: a
// configured URL ending in a slash gives two.
std::string remote_url(const Config& config);

// The client's credentials as the one header forwarded to the remote upstream.
std::vector<net::Header> authorization_headers(const std::optional<std::string>& authorization);

// `text` with every occurrence of the client's authorization value, and of the credential after its
// scheme word ("Bearer sk-..." and "sk-..."), replaced by "[redacted]": for logging what a remote
// sent back, since providers repeat a refused key in their error bodies.
std::string without_credentials(std::string text, const std::optional<std::string>& authorization);

// The byte length of a message's text content, without building it for a plain text.
std::size_t text_length(const ChatMessage& message);

// Letters A to Z and a to z compared without regard to case; every other byte as it is.
bool ascii_iequal(std::string_view a, std::string_view b);

// The byte lengths of the messages' texts summed, for log lines about failed calls.
std::size_t approximate_body_bytes(const ChatCompletionRequest& request);

// An error answer's body, read whole; a body that cannot be read counts as empty.
boost::asio::awaitable<std::string> body_or_empty(net::ClientResponse& response);

}  // namespace quorvant
