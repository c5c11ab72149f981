#include "server.hpp"

#include <nlohmann/json.hpp>

namespace quorvant {

ModelStats& Stats::model(std::string_view name) {
  auto it = per_model.find(name);
  if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
  return it->second;
}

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

void Stats::record_bypass(std::string_view name) {
  bypass_requests += 1;
  model(name).requests += 1;
}

void Stats::record_stream(std::string_view name) {
  remote_stream_requests += 1;
  model(name).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view name) {
  llm_stream_requests += 1;
  model(name).stream_requests += 1;
}

std::string stats_json(const AppState& state) {
  const std::uint64_t requests = state.requests_processed->read([](const std::uint64_t& n) { return n; });
  const Config& config = state.config;
  // One read lock over the whole answer, so that every counter comes from the same instant.
  return state.stats->read([&](const Stats& s) {
    nlohmann::json per_model = nlohmann::json::object();
    for (const auto& [name, m] : s.per_model) {
      per_model[name] = {
          {"requests", m.requests},
          {"stream_requests", m.stream_requests},
          {"input_tokens", m.input_tokens},
          {"output_tokens", m.output_tokens},
          {"total_tokens", m.input_tokens + m.output_tokens},
      };
    }
    const nlohmann::json body = {
        {"requests_processed", requests},
        {"upstream", config.server.upstream_url},
        {"local_llm", config.llm.endpoint},
        {"image_pipeline_enabled", config.image_pipeline.enabled},
        {"tool_execution_enabled", config.tool_execution.enabled},
        {"local", {{"requests", s.local_requests}, {"input_tokens_estimated", s.local_input_tokens_estimated}}},
        {"remote",
         {
             {"requests", s.remote_requests},
             {"stream_requests", s.remote_stream_requests},
             {"bypass_requests", s.bypass_requests},
             {"input_tokens", s.remote_input_tokens},
             {"output_tokens", s.remote_output_tokens},
             {"stream_input_tokens", s.remote_stream_input_tokens},
             {"stream_output_tokens", s.remote_stream_output_tokens},
             {"stream_mid_errors", s.stream_mid_errors},
             {"total_input_tokens", s.remote_stream_input_tokens + s.remote_input_tokens},
             {"total_output_tokens", s.remote_stream_output_tokens + s.remote_output_tokens},
             {"total_tokens", s.remote_stream_input_tokens + s.remote_input_tokens + s.remote_stream_output_tokens +
                                  s.remote_output_tokens},
         }},
        {"llm",
         {
             {"requests", s.llm_requests},
             {"stream_requests", s.llm_stream_requests},
             {"input_tokens", s.llm_input_tokens},
             {"output_tokens", s.llm_output_tokens},
             {"stream_input_tokens", s.llm_stream_input_tokens},
             {"stream_output_tokens", s.llm_stream_output_tokens},
             {"total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                                  s.llm_stream_output_tokens},
         }},
        {"per_model", std::move(per_model)},
    };
    return body.dump();
  });
}

}  // namespace quorvant
