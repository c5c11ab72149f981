#pragma once

// The built programs as a user runs them: `fake-model` processes in the places of the local model
// endpoint and the remote upstream, and `quorvant` between them with a configuration written into
// a temporary directory. For tests that drive the whole proxy over real loopback sockets and look
// at what each fake received, what /stats shows and what the proxy logged.

#include "platform/socket_address.hpp"
#include "support/process.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::testing {

inline constexpr std::chrono::seconds kPatience{20};  // only guards against a hang
inline constexpr std::string_view kLocalModel = "local-model";  // llm.model of the proxy

net::SocketAddress address_in(const std::string& text);

// A child program that serves HTTP on a loopback port.
struct Program {
  std::unique_ptr<Process> process;
  net::SocketAddress address;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
};

// The environment of every child: no colour, and a home without a user configuration or data.
ProcessOptions options_in(const std::filesystem::path& dir);

// A fake model server named `name` ("local", "remote"), with its extra command-line options.
Program start_fake(const std::string& name, const std::filesystem::path& dir,
                   const std::vector<std::string>& extra_args = {});

struct ProxySetup {
  std::string upstream_url;  // server.upstream-url
  std::string llm_endpoint;  // llm.endpoint
  std::string llm_model{kLocalModel};
  std::string log_level = "info";
  std::optional<std::string> log_file{};  // logging.file
  std::string llm_yaml{};                 // further keys of the llm section, indented
  std::string extra_yaml{};               // further sections, appended as they are
  std::map<std::string, std::string> environment{};  // further variables of the proxy's process
  bool stdout_read_later = false;                     // see `ProcessOptions`
};

// The usual places: the remote's base URL ends in /v1, the local endpoint is its full URL.
ProxySetup proxy_between(const Program& local, const Program& remote);

// The proxy on a port that was free a moment ago, tried again on another port if it was taken;
// returns once it answers /health. Its configuration is `dir`/quorvant.yaml.
Program start_proxy(const std::filesystem::path& dir, const ProxySetup& setup);

// A fresh directory under the system's temporary one, removed with everything in it at the end.
struct TempDir {
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// The usual scene: a "local" and a "remote" fake and the proxy between them, in a directory of
// their own. The programs end before the directory goes.
struct Stage {
  explicit Stage(const std::string& prefix, const std::string& extra_yaml = "", const std::string& llm_yaml = "");

  TempDir dir;
  Program local, remote, proxy;
};

// The requests a fake received, newest last.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> all_headers;  // names lower case, in order
  std::map<std::string, std::string> headers;                   // the first of each name
  std::string body;
  bool classification = false;  // the pipeline asking the local model for an intent
};

struct FakeRecord {
  std::uint64_t received = 0;
  std::vector<Seen> requests;
};

FakeRecord record_of(const Program& fake);
void clear(const Program& fake);
// The chat requests a fake answered, classification questions left out, as JSON.
std::vector<nlohmann::json> chats_of(const Program& fake);

using Counters = std::map<std::string, std::int64_t>;

// Every number of the /stats answer by its path ("remote/bypass_requests", "per_model/m/requests").
Counters stats_of(const Program& proxy);

// The lines of the daily log files ("<name>.YYYY-MM-DD") in `dir`, all days together.
std::string log_files_text(const std::filesystem::path& dir, const std::string& name);

}  // namespace quorvant::testing
