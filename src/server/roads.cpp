/*
 * Stateless helpers for the roads of a chat request: they shape what is sent upstream, read what
 * comes back and strip the client's credentials from text.
 */
#include "server/roads.hpp"

#include "server/plan.hpp"

#include <algorithm>

namespace quorvant {

std::string remote_url(const Config& config) { return fmt::format("{}/chat/completions", config.server.upstream_url); }

std::vector<net::Header> authorization_headers(const std::optional<std::string>& authorization) {
  std::vector<net::Header> headers;
  if (authorization) headers.push_back({"authorization", *authorization});
  return headers;
}

// For "Bearer abc" the first pass replaces the full value and the second each "abc" that stands
// without its scheme word.
std::string without_credentials(std::string text, const std::optional<std::string>& authorization) {
  if (!authorization) return text;
  const auto redact = [&text](std::string_view secret) {
    static constexpr std::string_view kMark = "[redacted]";
    // An empty secret matches everywhere: each insertion would lengthen the text as fast as the
    // search advances, and the loop would never end.
    if (secret.empty()) return;
    // Searching resumes behind the mark; otherwise a secret such as "red" would be found inside
    // "[redacted]" again and again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  };
  // The whole value first, so that its scheme word goes with it.
  const std::string_view whole = *authorization;
  redact(whole);
  const auto space = whole.find_first_of(" \t");
  if (space != std::string_view::npos) {
    const auto credential = whole.find_first_not_of(" \t", space);
    if (credential != std::string_view::npos) redact(whole.substr(credential));
  }
  return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Folds A to Z alone, whatever the locale; other bytes must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t approximate_body_bytes(const ChatCompletionRequest& request) {
  std::size_t total = 0;
  for (const ChatMessage& message : request.messages) total += text_length(message);
  return total;
}

// A failed read gives the same empty string as an empty body, so callers cannot tell them apart.
boost::asio::awaitable<std::string> body_or_empty(net::ClientResponse& response) {
  auto body = co_await response.read_body();
  co_return body ? std::move(body).value() : std::string();
}

}  // namespace quorvant
