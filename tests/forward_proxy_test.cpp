// Reading a forward proxy's URL and deciding which hosts bypass it.

#include "platform/forward_proxy.hpp"

#include <gtest/gtest.h>

namespace quorvant::net {
namespace {

struct UrlCase {
  std::string url;
  std::optional<std::string> display;        // none: refused
  std::optional<std::string> authorization;  // the proxy-authorization value
  std::string error{};
};

TEST(ForwardProxy, ReadsItsUrl) {
  const std::vector<UrlCase> cases = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128", std::nullopt},
      {"http://Proxy.Example:8080/", "proxy.example:8080", std::nullopt},
      {"http://proxy.example", "proxy.example:80", std::nullopt},
      {"http://[::1]:3128", "[::1]:3128", std::nullopt},
      // base64("user:secret") and base64("u@corp:p@ss:x"): user info is percent-decoded.
      {"http://user:secret@proxy:1", "proxy:1", "Basic dXNlcjpzZWNyZXQ="},
      {"http://u%40corp:p%40ss%3Ax@proxy:1", "proxy:1", "Basic dUBjb3JwOnBAc3M6eA=="},
      {"https://user:secret@proxy:1", std::nullopt, std::nullopt, "the scheme must be http"},
      {"http://user:secret@proxy:1/path", std::nullopt, std::nullopt, "a proxy URL has no path"},
      {"http://user:secret@:1", std::nullopt, std::nullopt, "the host is missing"},
      {"not a url at all", std::nullopt, std::nullopt, "not a URL"},
  };
  for (const UrlCase& c : cases) {
    const auto proxy = ForwardProxy::parse(c.url, {});
    ASSERT_EQ(proxy.has_value(), c.display.has_value()) << c.url;
    if (!proxy) {
      EXPECT_EQ(proxy.error(), c.error) << c.url;
      EXPECT_EQ(proxy.error().find("secret"), std::string::npos) << c.url;
      continue;
    }
    EXPECT_EQ(proxy.value().display(), *c.display) << c.url;
    EXPECT_EQ(proxy.value().authorization(), c.authorization) << c.url;
  }
}

TEST(ForwardProxy, NoProxyEntriesAreHostSuffixesAtALabelBoundary) {
  const auto proxy = ForwardProxy::parse("http://proxy:3128", {"Example.com", ".internal", "10.0.0.5", ""}).value();
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"example.com", true},       {"api.example.com", true}, {"notexample.com", false},
      {"example.com.evil", false}, {"svc.internal", true},    {"internal", true},
      {"10.0.0.5", true},          {"110.0.0.5", false},      {"api.openai.com", false},
  };
  for (const auto& [host, bypassed] : hosts) EXPECT_EQ(proxy.bypasses(host), bypassed) << host;
  EXPECT_TRUE(ForwardProxy::parse("http://proxy:3128", {"*"}).value().bypasses("anything.example"));
}

}  // namespace
}  // namespace quorvant::net
