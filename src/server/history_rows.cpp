// The history row of a request, from its record: what the proxy decided and counted, and when.

#include "server/roads.hpp"
#include "server/usage.hpp"

namespace quorvant {

namespace {

std::chrono::microseconds since(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start);
}

}  // namespace

void record_history(const AppState& state, const RequestContext& context, std::string_view road,
                    std::string_view route, const net::Response& response) {
  if (!state.history || !state.history->recording() || !context.front) return;
  const auto now = std::chrono::steady_clock::now();
  history::Row row;
  row.at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() - (now - context.started_at));
  row.front = *context.front;
  row.road = road;
  row.route = route;
  if (context.classification) {
    row.intent = context.classification->intent.as_str();
    row.confidence = context.classification->confidence;
  }
  row.reason = context.reason;
  row.client_model = context.client_model;
  row.status = static_cast<std::uint16_t>(response.status);
  row.stream = context.stream;
  row.bypass = context.bypass;
  if (context.stream_tap) {
    context.stream_tap->keep_row(state.history, std::move(row), context.started_at);
    return;
  }
  // Set by the road before it sends, and by every answer counted since.
  row.destination = context.served.destination.value_or(history::Destination::Remote);
  row.served_model = row.destination == history::Destination::Local ? state.config.llm.model : context.client_model;
  row.input_tokens = context.served.tokens.prompt_tokens;
  row.output_tokens = context.served.tokens.completion_tokens;
  row.duration = since(context.started_at, now);
  // A whole answer's body goes out with its head, in one write.
  if (!response.body.empty()) row.first_byte = row.duration;
  state.history->record(std::move(row));
}

}  // namespace quorvant
