#pragma once

// The state every handler shares: the configuration, the pipeline, the shared HTTP client and the
// traffic counters, each counter behind its own lock.

#include "config.hpp"
#include "error.hpp"
#include "history.hpp"
#include "pipeline.hpp"
#include "platform/http_client.hpp"
#include "server/served.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

class Metrics;

// A value behind a blocking read-write lock. The lock is held only while the given function runs,
// which must be a few counter updates, never a wait.
template <class T>
class Locked {
 public:
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// Traffic counters. Unsigned 64-bit, never reset, wrapping on overflow.
struct Stats {
  // Model names come from clients, so `per_model` is bounded: at most `kModelsKept` names of at most
  // `kModelNameLimit` bytes. A longer name, or a new one once the map is full, is counted in
  // `per_model_other`, which exists from the first such count on.
  static constexpr std::size_t kModelsKept = 1000;
  static constexpr std::size_t kModelNameLimit = 256;

  std::map<std::string, ModelStats, std::less<>> per_model;
  std::optional<ModelStats> per_model_other;
  // Kept in /stats for the clients that read them. Nothing adds to them: the local model answers
  // the pipeline's local route, and that counts as local-model traffic.
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  // The model's entry, created at zero the first time the name is seen while there is room for
  // it; otherwise `per_model_other`.
  ModelStats& model(std::string_view name);

  void record_llm(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_bypass(std::string_view model);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);

  friend bool operator==(const Stats&, const Stats&) = default;
};

// What a road or the usage tap counts; `account` turns each into its counter changes.
enum class TallyKind : std::uint8_t {
  Bypass,             // a bypass answer: `record_bypass`, its usage to the remote totals and the model
  Remote,             // a whole remote answer that is JSON: `record_remote`
  Local,              // a whole local answer that is JSON: `record_llm`
  RemoteStream,       // a streamed request sent to the remote upstream: `record_stream`
  LocalStream,        // a streamed request sent to the local model: `record_llm_stream`
  RemoteStreamUsage,  // a usage event of a remote stream
  LocalStreamUsage,   // a usage event of a local stream
  StreamBreak,        // a relayed stream that broke off
};
struct Tally {
  TallyKind kind = TallyKind::Remote;
  std::string_view model = {};
  TokenUsage usage = {};
};

// Shared by all handlers through one reference-counted pointer. The configuration and the
// pipeline are read-only; the two counters are separately locked and never held together.
struct AppState {
  AppState() = default;
  AppState(AppState&&) = default;
  AppState& operator=(AppState&&) = default;

  // The state the router hands its handlers: it shares every member with this one except the
  // pipeline, which it builds anew from its own copy of the configuration. Fails as building a
  // pipeline fails.
  Result<AppState> copy_for_router() const;

  // The client of a call to the local model or to the remote upstream.
  const std::shared_ptr<net::HttpClient>& client_for(bool local) const {
    return !local && upstream_client ? upstream_client : http_client;
  }

  Config config;
  // Null only in a state built by hand (tests of handlers that do not use it).
  std::shared_ptr<const Pipeline> pipeline;
  // Every outgoing call of the server's roads, to the remote upstream and to the local model
  // alike. Built by `Server::create`; a test that builds a state itself sets it from
  // `make_http_client`.
  std::shared_ptr<net::HttpClient> http_client;
  // The remote upstream's calls when they go through `upstream-proxy.url`: a client of their own,
  // so that calls to the local model never use the proxy. Null: `http_client` serves them too.
  std::shared_ptr<net::HttpClient> upstream_client;
  // Counted only with `observability.metrics`; null otherwise.
  std::shared_ptr<Metrics> metrics;
  // With `history.enabled`, where every chat and Messages request leaves one row (`record`, which
  // never waits); null otherwise. A file that could not be opened gives a History that records
  // nothing and answers `/history/*` with 503.
  std::shared_ptr<history::History> history;
  std::shared_ptr<Locked<std::uint64_t>> requests_processed = std::make_shared<Locked<std::uint64_t>>();
  std::shared_ptr<Locked<Stats>> stats = std::make_shared<Locked<Stats>>();

 private:
  // Shares every member; only `copy_for_router` uses it, so that a copy never shares the pipeline
  // by accident.
  AppState(const AppState&) = default;
};

// One number of the /stats answer outside "per_model", by its group and key ("remote",
// "input_tokens"), the derived totals included: what /stats and /metrics both show.
struct StatsFigure {
  std::string_view group;
  std::string_view key;
  std::uint64_t value = 0;
};
std::vector<StatsFigure> stats_figures(const Stats& stats);
// A model's numbers in "per_model", by key, its derived total included.
std::array<std::pair<std::string_view, std::uint64_t>, 5> model_figures(const ModelStats& model);

// Every counter change of one tally, under the write lock of `stats` and nothing else; and, given
// the request's `served`, where the tally says it was served and the tokens it carried.
void account(Locked<Stats>& stats, const Tally& tally, Served* served = nullptr);

// The shared client's settings: the request time-out `server.upstream-timeout-secs` (up to the
// answer's head, for a whole answer up to its end, and for a stream each silence), connect 10 s, idle pooled connections closed after 30 s, keep-alive probes after 15 s.
net::ClientOptions http_client_options(const Config& config);
// Fails with a Config validation error holding the client's own error text.
Result<std::shared_ptr<net::HttpClient>> make_http_client(const Config& config);
// With `upstream-proxy.url`, a client like the shared one that reaches the remote upstream through
// that proxy; null without it. A URL that is no http:// proxy fails with a Config validation error
// that never repeats the URL (it may hold a password).
Result<std::shared_ptr<net::HttpClient>> make_upstream_client(const Config& config);

}  // namespace quorvant
