// Every change of the traffic counters: the record operations and `account`, through which the
// roads and the tap count what they see.

#include "server.hpp"

#include <nlohmann/json.hpp>

namespace quorvant {

// Counts requests and tokens, both in overall totals and per model, and turns them into figures
// and a JSON answer. A tally enters through `account`, which takes the write lock and passes it to
// `apply`; that picks the record operation or adds the tokens itself. Per-model counts go to the
// entry `model` finds or creates: a name already held keeps its entry even when the map is full,
// while a new name beyond `kModelsKept`, or one longer than `kModelNameLimit`, shares
// `per_model_other`. `stats_json` reads everything back under one read lock.
ModelStats& Stats::model(std::string_view name) {
  if (name.size() <= kModelNameLimit) {
    auto it = per_model.find(name);
    if (it != per_model.end()) return it->second;
    if (per_model.size() < kModelsKept) return per_model.emplace(std::string(name), ModelStats{}).first->second;
  }
  if (!per_model_other) per_model_other.emplace();
  return *per_model_other;
}

// Each amount is added twice, to the total and to the model's entry, so that both views agree.
// With 10 tokens in and 5 out, `llm_requests` grows by 1 and the model's `total_tokens` later
// shows 15 more.
void Stats::record_llm(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  llm_requests += 1;
  llm_input_tokens += input_tokens;
  llm_output_tokens += output_tokens;
  ModelStats& entry = model(name);
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

void Stats::record_remote(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  remote_requests += 1;
  remote_input_tokens += input_tokens;
  remote_output_tokens += output_tokens;
  ModelStats& entry = model(name);
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

// Counts the request alone; `apply` adds a bypass's tokens itself. Only the model's entry counts
// it under `requests`: the remote total stays as it was.
void Stats::record_bypass(std::string_view name) {
  bypass_requests += 1;
  model(name).requests += 1;
}

// Counted when the stream is sent, before its usage is known. The tokens come in a
// `RemoteStreamUsage` tally, so a stream that never reports usage still counts as a request.
void Stats::record_stream(std::string_view name) {
  remote_stream_requests += 1;
  model(name).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view name) {
  llm_stream_requests += 1;
  model(name).stream_requests += 1;
}

namespace {

// Leaves the entry's request counts alone, because the request itself is counted by a record
// operation. Counting here too would count it twice.
void add_model_tokens(Stats& stats, std::string_view model, const TokenUsage& usage) {
  ModelStats& entry = stats.model(model);
  entry.input_tokens += usage.prompt_tokens;
  entry.output_tokens += usage.completion_tokens;
}

void apply(Stats& stats, const Tally& tally) {
  const TokenUsage& usage = tally.usage;
  switch (tally.kind) {
    case TallyKind::Bypass:
      stats.record_bypass(tally.model);
      // The totals that whole remote answers feed, but not their request count.
      stats.remote_input_tokens += usage.prompt_tokens;
      stats.remote_output_tokens += usage.completion_tokens;
      // A bypass with 10 tokens in and 5 out thus adds 1 to `bypass_requests`, 10 and 5 to the
      // remote totals, and 1 request with 10 and 5 tokens to the model's entry.
      add_model_tokens(stats, tally.model, usage);
      return;
    case TallyKind::Remote:
      stats.record_remote(tally.model, usage.prompt_tokens, usage.completion_tokens);
      return;
    case TallyKind::Local:
      stats.record_llm(tally.model, usage.prompt_tokens, usage.completion_tokens);
      return;
    case TallyKind::RemoteStream:
      stats.record_stream(tally.model);
      return;
    case TallyKind::LocalStream:
      stats.record_llm_stream(tally.model);
      return;
    // The stream's request was counted under `RemoteStream`, so only tokens are added here, to
    // stream totals kept apart from those of whole answers.
    case TallyKind::RemoteStreamUsage:
      stats.remote_stream_input_tokens += usage.prompt_tokens;
      stats.remote_stream_output_tokens += usage.completion_tokens;
      add_model_tokens(stats, tally.model, usage);
      return;
    case TallyKind::LocalStreamUsage:
      stats.llm_stream_input_tokens += usage.prompt_tokens;
      stats.llm_stream_output_tokens += usage.completion_tokens;
      add_model_tokens(stats, tally.model, usage);
      return;
    case TallyKind::StreamBreak:
      stats.stream_mid_errors += 1;
      return;
  }
}

// Where a tally's request was served: a stream's break tells nothing new.
std::optional<history::Destination> destination_of(TallyKind kind) {
  switch (kind) {
    case TallyKind::Local:
    case TallyKind::LocalStream:
    case TallyKind::LocalStreamUsage:
      return history::Destination::Local;
    case TallyKind::Bypass:
    case TallyKind::Remote:
    case TallyKind::RemoteStream:
    case TallyKind::RemoteStreamUsage:
      return history::Destination::Remote;
    case TallyKind::StreamBreak:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Updates the shared counters under the lock, then the request's own `served` record outside it. A
// null `served` means that only the counters are wanted.
void account(Locked<Stats>& stats, const Tally& tally, Served* served) {
  stats.write([&](Stats& s) { apply(s, tally); });
  if (served == nullptr) return;
  // A stream break has no destination, so the one set by an earlier tally stays.
  if (const auto destination = destination_of(tally.kind)) served->destination = destination;
  // Added rather than assigned, since one request can bring several tallies, such as a stream's
  // start and then its usage.
  served->tokens.prompt_tokens += tally.usage.prompt_tokens;
  served->tokens.completion_tokens += tally.usage.completion_tokens;
}

// Lists the figures as group, key and value, including sums that are derived here and stored
// nowhere. With 30 remote input tokens from streams and 20 from whole answers,
// `total_input_tokens` is 50; bypass tokens are within the 20.
std::vector<StatsFigure> stats_figures(const Stats& s) {
  const std::uint64_t remote_input = s.remote_stream_input_tokens + s.remote_input_tokens;
  const std::uint64_t remote_output = s.remote_stream_output_tokens + s.remote_output_tokens;
  return {
      {"llm", "input_tokens", s.llm_input_tokens},
      {"llm", "output_tokens", s.llm_output_tokens},
      {"llm", "requests", s.llm_requests},
      {"llm", "stream_input_tokens", s.llm_stream_input_tokens},
      {"llm", "stream_output_tokens", s.llm_stream_output_tokens},
      {"llm", "stream_requests", s.llm_stream_requests},
      {"llm", "total_tokens",
       s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens + s.llm_stream_output_tokens},
      {"local", "input_tokens_estimated", s.local_input_tokens_estimated},
      {"local", "requests", s.local_requests},
      {"remote", "bypass_requests", s.bypass_requests},
      {"remote", "input_tokens", s.remote_input_tokens},
      {"remote", "output_tokens", s.remote_output_tokens},
      {"remote", "requests", s.remote_requests},
      {"remote", "stream_input_tokens", s.remote_stream_input_tokens},
      {"remote", "stream_mid_errors", s.stream_mid_errors},
      {"remote", "stream_output_tokens", s.remote_stream_output_tokens},
      {"remote", "stream_requests", s.remote_stream_requests},
      {"remote", "total_input_tokens", remote_input},
      {"remote", "total_output_tokens", remote_output},
      {"remote", "total_tokens", remote_input + remote_output},
  };
}

// The array's size must follow the rows: a sixth row would not compile, and a missing one would
// leave an entry with an empty key and 0.
std::array<std::pair<std::string_view, std::uint64_t>, 5> model_figures(const ModelStats& m) {
  return {{
      {"input_tokens", m.input_tokens},
      {"output_tokens", m.output_tokens},
      {"requests", m.requests},
      {"stream_requests", m.stream_requests},
      {"total_tokens", m.input_tokens + m.output_tokens},
  }};
}

std::string stats_json(const AppState& state) {
  // Read under a lock of its own before the counters, so it may be slightly older than they are.
  const std::uint64_t requests = state.requests_processed->read([](const std::uint64_t& n) { return n; });
  const Config& config = state.config;
  // Objects keep their members sorted by name, byte order, as the answer requires.
  nlohmann::json answer;
  // One read lock over every counter, so that all come from the same instant.
  state.stats->read([&](const Stats& s) {
    for (const StatsFigure& figure : stats_figures(s)) answer[figure.group][figure.key] = figure.value;
    // Set to an object at once, so that with no models yet the answer shows an empty object and
    // not null.
    nlohmann::json& per_model = answer["per_model"] = nlohmann::json::object();
    for (const auto& [name, m] : s.per_model) {
      nlohmann::json& entry = per_model[name];
      for (const auto& [key, value] : model_figures(m)) entry[key] = value;
    }
    // Left out of the answer until some name has had to share this entry.
    if (s.per_model_other) {
      nlohmann::json& other = answer["per_model_other"];
      for (const auto& [key, value] : model_figures(*s.per_model_other)) other[key] = value;
    }
    return 0;
  });
  answer["image_pipeline_enabled"] = config.image_pipeline.enabled;
  answer["local_llm"] = config.llm.endpoint;
  answer["requests_processed"] = requests;
  answer["tool_execution_enabled"] = config.tool_execution.enabled;
  answer["upstream"] = config.server.upstream_url;
  // Written without indentation and with non-ASCII text unescaped. Model names can hold invalid
  // UTF-8, on which the default handler would throw; `replace` writes a replacement character
  // instead.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvant
