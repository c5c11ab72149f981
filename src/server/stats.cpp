#include "server.hpp"

#include "platform/json_writer.hpp"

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

namespace {

// Compact JSON objects written member by member. Callers list the members in ascending byte order
// of their names, the order of every object the proxy composes.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }

  // Starts a member; its value is written next (a nested JsonObject, for example).
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_string(out_, name);
    out_ += ':';
    return out_;
  }
  JsonObject& number(std::string_view name, std::uint64_t value) {
    json::append_uint(key(name), value);
    return *this;
  }
  JsonObject& text(std::string_view name, std::string_view value) {
    json::append_string(key(name), value);
    return *this;
  }
  JsonObject& flag(std::string_view name, bool value) {
    key(name) += value ? "true" : "false";
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string stats_json(const AppState& state) {
  const std::uint64_t requests = state.requests_processed->read([](const std::uint64_t& n) { return n; });
  const Config& config = state.config;
  std::string out;
  // One read lock over the whole answer, so that every counter comes from the same instant.
  state.stats->read([&](const Stats& s) {
    out.reserve(1024 + s.per_model.size() * 160);
    JsonObject root(out);
    root.flag("image_pipeline_enabled", config.image_pipeline.enabled);
    JsonObject(root.key("llm"))
        .number("input_tokens", s.llm_input_tokens)
        .number("output_tokens", s.llm_output_tokens)
        .number("requests", s.llm_requests)
        .number("stream_input_tokens", s.llm_stream_input_tokens)
        .number("stream_output_tokens", s.llm_stream_output_tokens)
        .number("stream_requests", s.llm_stream_requests)
        .number("total_tokens",
                s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens + s.llm_stream_output_tokens);
    JsonObject(root.key("local"))
        .number("input_tokens_estimated", s.local_input_tokens_estimated)
        .number("requests", s.local_requests);
    root.text("local_llm", config.llm.endpoint);
    {
      // std::map orders names by their bytes, as the answer requires.
      JsonObject per_model(root.key("per_model"));
      for (const auto& [name, m] : s.per_model) {
        JsonObject(per_model.key(name))
            .number("input_tokens", m.input_tokens)
            .number("output_tokens", m.output_tokens)
            .number("requests", m.requests)
            .number("stream_requests", m.stream_requests)
            .number("total_tokens", m.input_tokens + m.output_tokens);
      }
    }
    const std::uint64_t total_input = s.remote_stream_input_tokens + s.remote_input_tokens;
    const std::uint64_t total_output = s.remote_stream_output_tokens + s.remote_output_tokens;
    JsonObject(root.key("remote"))
        .number("bypass_requests", s.bypass_requests)
        .number("input_tokens", s.remote_input_tokens)
        .number("output_tokens", s.remote_output_tokens)
        .number("requests", s.remote_requests)
        .number("stream_input_tokens", s.remote_stream_input_tokens)
        .number("stream_mid_errors", s.stream_mid_errors)
        .number("stream_output_tokens", s.remote_stream_output_tokens)
        .number("stream_requests", s.remote_stream_requests)
        .number("total_input_tokens", total_input)
        .number("total_output_tokens", total_output)
        .number("total_tokens", total_input + total_output);
    root.number("requests_processed", requests);
    root.flag("tool_execution_enabled", config.tool_execution.enabled);
    root.text("upstream", config.server.upstream_url);
    return 0;
  });
  return out;
}

}  // namespace quorvant
