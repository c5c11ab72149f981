// The remote upstream through an HTTP forward proxy (`upstream-proxy.url`), with a real one:
// tinyproxy, started here on a loopback port with a configuration of its own. Behind it the fake
// model server stands in for the remote, over HTTPS (a TLS front with a test CA that only the
// proxy's process trusts) and over plain HTTP. Tinyproxy's log shows what went through it.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"
#include "support/scripted_server.hpp"
#include "support/tinyproxy.hpp"
#include "support/tls_front.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::kPatience;
using testing::Program;

constexpr std::string_view kClientAuthorization = "Bearer sk-through-the-proxy";
// base64("proxyuser:pr0xy-s3cret"), as it goes out in proxy-authorization.
constexpr std::string_view kProxyCredentialBase64 = "cHJveHl1c2VyOnByMHh5LXMzY3JldA==";
using testing::kTinyproxyPassword;
using testing::Tinyproxy;

// The fakes, the TLS front of the remote and tinyproxy, shared by every case; each case starts a
// proxy of its own.
class UpstreamProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene_ = std::make_unique<Scene>(); }
  static void TearDownTestSuite() { scene_.reset(); }

  struct Scene {
    testing::TempDir dir{"quorvant-upstream-proxy"};
    test::TlsIdentity identity = test::make_tls_identity({"localhost"}, {"127.0.0.1"});
    Program local = testing::start_fake("local", dir.path);
    Program remote = testing::start_fake("remote", dir.path);
    testing::TlsFront front{identity, remote.address.port};
    Tinyproxy tinyproxy{dir.path};
    fs::path ca = write_ca();

    fs::path write_ca() const {
      const fs::path path = dir.path / "ca.pem";
      std::ofstream(path) << identity.ca_pem;
      return path;
    }
  };

  // The proxy between the fakes, its remote at `upstream_url`, with `proxy_yaml` as its
  // upstream-proxy section and the test CA trusted; it logs at trace level.
  static Program start(const std::string& name, const std::string& upstream_url, const std::string& proxy_yaml) {
    const fs::path dir = scene_->dir.path / name;
    fs::create_directories(dir);
    testing::ProxySetup setup = testing::proxy_between(scene_->local, scene_->remote);
    setup.upstream_url = upstream_url;
    setup.log_level = "trace";
    setup.extra_yaml = "upstream-proxy:\n" + proxy_yaml;
    setup.environment = {{"SSL_CERT_FILE", scene_->ca.string()}};
    return testing::start_proxy(dir, setup);
  }

  static std::string https_upstream() { return fmt::format("https://localhost:{}/v1", scene_->front.port()); }
  static std::string http_upstream() { return scene_->remote.base_url() + "/v1"; }
  static std::string proxy_url(std::string_view password = kTinyproxyPassword) {
    return scene_->tinyproxy.url(password);
  }

  static inline std::unique_ptr<Scene> scene_;
};

HttpReply client_chat(const Program& proxy, std::string_view model, std::string_view text, bool stream, bool bypass) {
  testing::HttpCall call{"POST", "/v1/chat/completions",
                         {{"content-type", "application/json"}, {"authorization", std::string(kClientAuthorization)}},
                         fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})", model,
                                     text, stream ? R"(,"stream":true)" : "")};
  if (bypass) call.headers.emplace_back("x-quorvant-bypass", "true");
  return testing::http_call(proxy.address, call);
}

TEST_F(UpstreamProxy, TheRemoteIsReachedThroughTheProxyAndTheLocalModelDirectly) {
  struct Case {
    std::string name;
    std::string dir;
    std::string upstream_url;
    std::string seen_by_tinyproxy;  // the request line tinyproxy logs for the remote's calls
  };
  const std::vector<Case> cases = {
      {"https: a CONNECT tunnel, TLS to the real host", "tunnel", https_upstream(),
       fmt::format("CONNECT localhost:{} HTTP/1.1", scene_->front.port())},
      {"http: absolute-form requests", "absolute", http_upstream(),
       fmt::format("POST {}/chat/completions HTTP/1.1", http_upstream())},
  };
  for (const Case& c : cases) {
    const Program proxy = start(c.dir, c.upstream_url, fmt::format("  url: \"{}\"\n", proxy_url()));
    testing::clear(scene_->local);
    testing::clear(scene_->remote);
    const std::size_t mark = scene_->tinyproxy.log_text().size();

    // Whole and streamed, bypassed and through the pipeline, whose classifier asks the local model.
    const HttpReply bypassed = client_chat(proxy, "gpt-4", "hello", false, true);
    EXPECT_EQ(bypassed.status, 200u) << c.name << ": " << bypassed.body;
    EXPECT_NE(bypassed.body.find("remote-1"), std::string::npos) << c.name;
    const HttpReply streamed = client_chat(proxy, "gpt-4", "hello", true, false);
    EXPECT_EQ(streamed.status, 200u) << c.name;
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << c.name;
    const HttpReply routed = client_chat(proxy, "gpt-4", "fake:intent=DEBUG it broke", false, false);
    EXPECT_EQ(routed.status, 200u) << c.name;
    EXPECT_NE(routed.body.find("remote-1"), std::string::npos) << c.name;

    const std::string seen = scene_->tinyproxy.log_text().substr(mark);
    EXPECT_NE(seen.find(c.seen_by_tinyproxy), std::string::npos) << c.name << "\n" << seen;
    // The local model's port never appears: its calls do not use the proxy.
    EXPECT_EQ(seen.find(fmt::format(":{}", scene_->local.address.port)), std::string::npos) << c.name << "\n" << seen;
    const testing::FakeRecord remote = testing::record_of(scene_->remote);
    ASSERT_EQ(remote.requests.size(), 3u) << c.name;
    for (const testing::Seen& request : remote.requests) {
      EXPECT_EQ(request.headers.count("authorization") ? request.headers.at("authorization") : "",
                kClientAuthorization)
          << c.name;
    }
    EXPECT_GE(testing::record_of(scene_->local).requests.size(), 1u) << c.name;

    const std::string log = proxy.process->stdout_text();
    EXPECT_EQ(log.find(kTinyproxyPassword), std::string::npos) << c.name;
    EXPECT_EQ(log.find(kProxyCredentialBase64), std::string::npos) << c.name;
  }
}

TEST_F(UpstreamProxy, NoProxyHostsAreReachedDirectly) {
  const Program proxy =
      start("no-proxy", https_upstream(), fmt::format("  url: \"{}\"\n  no-proxy: [\".localhost\"]\n", proxy_url()));
  const std::size_t mark = scene_->tinyproxy.log_text().size();
  const HttpReply reply = client_chat(proxy, "gpt-4", "hello", false, true);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.body.find("remote-1"), std::string::npos);
  EXPECT_EQ(scene_->tinyproxy.log_text().substr(mark).find("CONNECT localhost"), std::string::npos);
}

// A proxy that cannot be reached, or that refuses the tunnel, is a failure to call the upstream:
// the client gets the upstream error, and a failed streamed call still probes the upstream's host
// (never the proxy's).
TEST_F(UpstreamProxy, AProxyThatRefusesGivesTheUpstreamError) {
  struct Case {
    std::string name;
    std::string url;
    std::string cause;  // in the error chain of the streamed call's log line
  };
  const std::vector<Case> cases = {
      {"refused", fmt::format("http://127.0.0.1:{}", testing::refused_port()), "proxy 127.0.0.1:"},
      // tinyproxy answers a CONNECT with wrong credentials 401, others 407.
      {"wrong password", proxy_url("not-the-password"), "refused CONNECT: 40"},
  };
  const std::string probe_line =
      fmt::format("TCP probe localhost:{}:443 → unreachable", scene_->front.port());
  for (const Case& c : cases) {
    const Program proxy = start("refusal-" + c.name.substr(0, 5), https_upstream(), fmt::format("  url: \"{}\"\n", c.url));
    for (const bool stream : {false, true}) {
      const HttpReply reply = client_chat(proxy, "gpt-4", "hello", stream, !stream);
      EXPECT_EQ(reply.status, 502u) << c.name;
      EXPECT_NE(reply.body.find(R"("code":"UPSTREAM_ERROR")"), std::string::npos) << c.name << ": " << reply.body;
      EXPECT_NE(reply.body.find("Failed to call upstream: "), std::string::npos) << c.name << ": " << reply.body;
      EXPECT_EQ(reply.body.find("not-the-password"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(proxy.process->wait_for_stdout(probe_line, kPatience)) << c.name << "\n" << proxy.process->stdout_text();
    const std::string log = proxy.process->stdout_text();
    const std::size_t failed = log.find("Stream connect failed");
    ASSERT_NE(failed, std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.substr(failed, log.find('\n', failed) - failed).find(c.cause), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(proxy.process->stdout_text().find("not-the-password"), std::string::npos) << c.name;
  }
}

TEST(UpstreamProxyConfig, AUrlThatIsNoHttpProxyStopsStartUpWithoutShowingIt) {
  const testing::TempDir dir("quorvant-upstream-proxy-config");
  std::ofstream(dir.path / "quorvant.yaml")
      << "server:\n  bind: \"127.0.0.1:1\"\nupstream-proxy:\n  url: \"https://user:hidden-pw@proxy.example:3128\"\n";
  testing::Process process(QUORVANT_BINARY, {"-c", "quorvant.yaml"}, testing::options_in(dir.path));
  EXPECT_EQ(process.wait(kPatience), 1);
  EXPECT_NE(process.stderr_text().find("Invalid upstream-proxy.url: the scheme must be http"), std::string::npos)
      << process.stderr_text();
  EXPECT_EQ(process.stderr_text().find("hidden-pw"), std::string::npos);
}

}  // namespace
}  // namespace quorvant
