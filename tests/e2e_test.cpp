// The built proxy end to end, as a user runs it: the `quorvant` program with a configuration in a
// temporary directory, and two `fake-model` programs in the places of the local model endpoint and
// the remote upstream. Every road of a chat request is checked through real HTTP: what each fake
// received, what the client received, how /stats moved and what the proxy logged.

#include "support/http_test_client.hpp"
#include "support/proxy_rig.hpp"
#include "support/tinyproxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace quorvant {
namespace {

using nlohmann::json;
using testing::Counters;
using testing::FakeRecord;
using testing::HttpCall;
using testing::HttpReply;
using testing::kLocalModel;
using testing::kPatience;
using testing::Program;
using testing::Seen;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The counters that moved, and by how much.
Counters moved(const Counters& before, const Counters& after) {
  Counters out;
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    const std::int64_t delta = value - (old == before.end() ? 0 : old->second);
    if (delta != 0) out[name] = delta;
  }
  return out;
}

Counters operator+(Counters a, const Counters& b) {
  for (const auto& [name, value] : b) a[name] += value;
  return a;
}

Counters times(Counters counters, std::int64_t n) {
  for (auto& [name, value] : counters) value *= n;
  return counters;
}

// How /stats moves for one request on each road, given the usage the fakes report.
Counters parsed() { return {{"requests_processed", 1}}; }
Counters per_model(std::string_view model, std::int64_t requests, std::int64_t streams, std::int64_t in,
                   std::int64_t out) {
  const std::string p = fmt::format("per_model/{}/", model);
  return {{p + "requests", requests},  {p + "stream_requests", streams}, {p + "input_tokens", in},
          {p + "output_tokens", out}, {p + "total_tokens", in + out}};
}
Counters without_zeros(Counters counters) {
  std::erase_if(counters, [](const auto& entry) { return entry.second == 0; });
  return counters;
}
Counters remote_stream(std::string_view model, std::int64_t in, std::int64_t out) {
  return without_zeros(parsed() + per_model(model, 0, 1, in, out) +
                       Counters{{"remote/stream_requests", 1},
                                {"remote/stream_input_tokens", in},
                                {"remote/stream_output_tokens", out},
                                {"remote/total_input_tokens", in},
                                {"remote/total_output_tokens", out},
                                {"remote/total_tokens", in + out}});
}
Counters local_stream(std::int64_t in, std::int64_t out) {
  return without_zeros(parsed() + per_model(kLocalModel, 0, 1, in, out) +
                       Counters{{"llm/stream_requests", 1},
                                {"llm/stream_input_tokens", in},
                                {"llm/stream_output_tokens", out},
                                {"llm/total_tokens", in + out}});
}
Counters remote_whole(std::string_view counter, std::string_view model, std::int64_t in, std::int64_t out) {
  return without_zeros(parsed() + per_model(model, 1, 0, in, out) +
                       Counters{{fmt::format("remote/{}", counter), 1},
                                {"remote/input_tokens", in},
                                {"remote/output_tokens", out},
                                {"remote/total_input_tokens", in},
                                {"remote/total_output_tokens", out},
                                {"remote/total_tokens", in + out}});
}
Counters bypass(std::string_view model, std::int64_t in, std::int64_t out) {
  return remote_whole("bypass_requests", model, in, out);
}
Counters remote(std::string_view model, std::int64_t in, std::int64_t out) {
  return remote_whole("requests", model, in, out);
}
Counters local_model(std::int64_t in, std::int64_t out) {
  return without_zeros(parsed() + per_model(kLocalModel, 1, 0, in, out) +
                       Counters{{"llm/requests", 1},
                                {"llm/input_tokens", in},
                                {"llm/output_tokens", out},
                                {"llm/total_tokens", in + out}});
}

// What a fake received of one request, besides classification questions.
struct Sent {
  std::string target;
  std::string body;
  std::optional<std::string> authorization;
};

// One row of the decision table, and everything it should cause.
struct Row {
  std::string name{};
  // The request.
  std::string body{};
  Headers headers{};
  std::string content_type = "application/json";
  std::optional<std::uint64_t> head_only_length{};  // send only a head declaring this length
  // The answer.
  unsigned status = 200;
  std::string reply_content_type = "application/json";
  std::vector<std::string> reply_holds{};
  bool request_id = false;  // "x-quorvant-request-id" copied from the remote's x-request-id
  // With `observability.route-headers` on: "x-quorvant-route", and "INTENT CONFIDENCE" from
  // "x-quorvant-intent" and "x-quorvant-confidence" when a classifier ran. Nothing before a road.
  std::string route{};
  std::optional<std::string> intent{};
  // What the fakes received.
  std::optional<Sent> remote{};
  std::optional<Sent> local{};
  bool classified = false;
  // How /stats moved, and the log lines ("LEVEL target: message start").
  Counters stats{};
  std::vector<std::string> logs{};
  std::vector<std::string> absent_logs{};
};

constexpr std::string_view kAuth = "Bearer sk-e2e-secret";

// Members in the order in which the proxy writes them.
using ordered = nlohmann::ordered_json;
std::string chat(std::string_view model, const ordered& messages, std::string_view extra = "") {
  return fmt::format(R"({{"model":{},"messages":{}{}}})", json(model).dump(), messages.dump(), extra);
}
ordered msg(std::string_view role, std::string_view text) { return {{"role", role}, {"content", text}}; }
std::string request_line(std::string_view model, int messages, bool stream, bool bypass) {
  return fmt::format("INFO quorvant::server: Chat completion request: model={}, messages={}, stream={}, bypass={}",
                     model, messages, stream, bypass);
}

// A conversation whose old turns do not fit the local budget of 6,144 tokens: the walk keeps the
// last question (221) and the short answer (202), then meets 13,200 characters and stops; the
// window opens with the answer, which goes, so the system message and the last question remain.
const ordered kLongShell = ordered::array({msg("system", "be brief"), msg("user", std::string(13000, 'a')),
                                     msg("assistant", "ok"), msg("user", "list the files in src")});

// 25 lines: the pipeline cuts them to the first 20 behind a notice before they go remote.
std::string design_question() {
  std::string text = "please design a cache ARCHITECTURE";
  for (int i = 2; i <= 25; ++i) text += fmt::format("\nline {}", i);
  return text;
}
std::string design_compressed() {
  std::string text = "[Output truncated: 25 lines -> showing first 20]\nplease design a cache ARCHITECTURE\n";
  for (int i = 2; i <= 20; ++i) text += fmt::format("line {}\n", i);
  return text;
}

// In the OpenAI-compatible mode members no record lists go on, and a null content is refused
// only where the OpenAI API refuses it; the table is otherwise the same, with one row more: an
// agent's turn after a tool call.
std::vector<Row> decision_table(bool openai = false) {
  const std::string hello = chat("gpt-4", ordered::array({msg("user", "hello there")}), R"(,"stream":true)");
  const std::string hello_sent = chat("gpt-4", ordered::array({msg("user", "hello there")}),
                                      R"(,"stream":true,"stream_options":{"include_usage":true})");
  const std::string shell = chat("gpt-4", ordered::array({msg("user", "list the files in src")}));
  const std::string shell_local = chat(kLocalModel, ordered::array({msg("user", "list the files in src")}));
  const std::string long_local = chat(kLocalModel, kLongShell, R"(,"temperature":0.2)");
  const std::string too_long = "list the files " + std::string(12300, 'x');
  const std::string design_compressed_body = chat("gpt-4", ordered::array({msg("user", design_compressed())}));
  const std::string event_stream = "text/event-stream";
  const std::string stream_complete = "INFO quorvant::server: Stream complete (model=";
  const std::string fast = "INFO quorvant::server: Fast routing";
  const std::string pipeline_done = "INFO quorvant::pipeline: Pipeline completed in ";
  const std::string auth(kAuth);
  const Headers with_auth = {{"authorization", auth}};
  const Headers bypassed = {{"authorization", auth}, {"x-quorvant-bypass", "true"}};

  std::vector<Row> rows;
  rows.push_back({.name = "streamed: remote upstream",
                  .body = hello,
                  .headers = with_auth,
                  .reply_content_type = event_stream,
                  .reply_holds = {"remote-1 ", "data: [DONE]\n\n"},
                  .route = "stream_remote",
                  .intent = "UNKNOWN 0.30",
                  .remote = Sent{"/v1/chat/completions", hello_sent, auth},
                  .stats = remote_stream("gpt-4", 11 / 4, 5),
                  .logs = {request_line("gpt-4", 1, true, false), stream_complete + "gpt-4 "},
                  .absent_logs = {fast}});
  rows.push_back({.name = "streamed with the bypass header: the same road",
                  .body = hello,
                  .headers = bypassed,
                  .reply_content_type = event_stream,
                  .reply_holds = {"remote-1 ", "data: [DONE]\n\n"},
                  .route = "stream_remote",
                  .intent = "UNKNOWN 0.30",
                  .remote = Sent{"/v1/chat/completions", hello_sent, auth},
                  .stats = remote_stream("gpt-4", 11 / 4, 5),
                  .logs = {request_line("gpt-4", 1, true, true), stream_complete + "gpt-4 "},
                  .absent_logs = {fast}});
  rows.push_back({.name = "streamed shell question: the streaming road's own fast route",
                  .body = chat("gpt-4", ordered::array({msg("user", "list the files in src")}), R"(,"stream":true)"),
                  .headers = with_auth,
                  .reply_content_type = event_stream,
                  .reply_holds = {"local-1 ", "data: [DONE]\n\n"},
                  .route = "stream_local",
                  .intent = "SHELL 0.80",
                  .local = Sent{"/v1/chat/completions",
                                chat(kLocalModel, ordered::array({msg("user", "list the files in src")}),
                                     R"(,"stream":true,"stream_options":{"include_usage":true})"),
                                std::nullopt},
                  .stats = local_stream(21 / 4, 5),
                  .logs = {request_line("gpt-4", 1, true, false),
                           "INFO quorvant::server: Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1",
                           stream_complete + "local-model "}});
  rows.push_back({.name = "bypass TRUE: remote, even for the local model and a shell question",
                  .body = chat(kLocalModel, ordered::array({msg("user", "list the files in src")}),
                               R"(,"temperature":0.2,"n":2)"),
                  .headers = {{"authorization", auth}, {"x-quorvant-bypass", "TRUE"}},
                  .reply_holds = {"remote-1 remote-2"},
                  .route = "upstream_passthrough",
                  .remote = Sent{"/v1/chat/completions",
                                 chat(kLocalModel, ordered::array({msg("user", "list the files in src")}),
                                      openai ? R"(,"temperature":0.2,"n":2)" : R"(,"temperature":0.2)"),
                                 auth},
                  .stats = bypass(kLocalModel, 21 / 4, 5),
                  .logs = {request_line(kLocalModel, 1, false, true)},
                  .absent_logs = {fast, pipeline_done}});
  rows.push_back({.name = "bypass: an error status is relayed and counted",
                  .body = chat("gpt-4 fake:status=429", ordered::array({msg("user", "hi")})),
                  .headers = bypassed,
                  .status = 429,
                  .reply_holds = {"fake status 429"},
                  .route = "upstream_passthrough",
                  .remote = Sent{"/v1/chat/completions", chat("gpt-4 fake:status=429", ordered::array({msg("user", "hi")})),
                                 auth},
                  .stats = bypass("gpt-4 fake:status=429", 0, 0),
                  .logs = {request_line("gpt-4 fake:status=429", 1, false, true)}});
  rows.push_back({.name = "bypass: an authorization beyond ASCII is not forwarded",
                  .body = chat("gpt-4", ordered::array({msg("user", "hi")})),
                  .headers = {{"authorization", "Bearer sk-\xC3\xA9"}, {"x-quorvant-bypass", "True"}},
                  .reply_holds = {"remote-1"},
                  .route = "upstream_passthrough",
                  .remote = Sent{"/v1/chat/completions", chat("gpt-4", ordered::array({msg("user", "hi")})), std::nullopt},
                  .stats = bypass("gpt-4", 0, 5),
                  .logs = {request_line("gpt-4", 1, false, true)}});
  rows.push_back({.name = "fast route: the local model with the conversation cut",
                  .body = chat("gpt-4", kLongShell, R"(,"temperature":0.2)"),
                  .headers = with_auth,
                  .reply_holds = {"local-1 local-2"},
                  .route = "local_llm_passthrough",
                  .intent = "SHELL 0.80",
                  .local = Sent{"/v1/chat/completions",
                                chat(kLocalModel, ordered::array({msg("system", "be brief"), msg("user", "list the files in src")}),
                                     R"(,"temperature":0.2)"),
                                std::nullopt},
                  .stats = local_model((8 + 21) / 4, 5),
                  .logs = {request_line("gpt-4", 4, false, false),
                           "INFO quorvant::server: Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, "
                           "messages 2/4",
                           "INFO quorvant::server: Local LLM complete (model=local-model elapsed="},
                  .absent_logs = {pipeline_done}});
  rows.push_back({.name = "bypass yes is no bypass: the fast route",
                  .body = shell,
                  .headers = {{"authorization", auth}, {"x-quorvant-bypass", "yes"}},
                  .reply_holds = {"local-1"},
                  .route = "local_llm_passthrough",
                  .intent = "SHELL 0.80",
                  .local = Sent{"/v1/chat/completions", shell_local, std::nullopt},
                  .stats = local_model(21 / 4, 5),
                  .logs = {request_line("gpt-4", 1, false, false),
                           "INFO quorvant::server: Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, "
                           "messages 1/1"}});
  rows.push_back({.name = "the local model by name: whole and unaltered",
                  .body = long_local,
                  .headers = with_auth,
                  .reply_holds = {"local-1"},
                  .route = "local_llm_passthrough",
                  .intent = "SHELL 0.80",
                  .local = Sent{"/v1/chat/completions", long_local, std::nullopt},
                  .stats = local_model((8 + 13000 + 2 + 21) / 4, 5),
                  .logs = {request_line(kLocalModel, 4, false, false),
                           "INFO quorvant::server: Local LLM complete (model=local-model elapsed="},
                  .absent_logs = {fast, pipeline_done}});
  rows.push_back({.name = "pipeline, remote_only: compressed and sent with the request id back",
                  .body = chat("gpt-4", ordered::array({msg("user", design_question())})),
                  .headers = with_auth,
                  .reply_holds = {"remote-1"},
                  .request_id = true,
                  .route = "remote_only",
                  .intent = "ARCHITECTURE 0.90",
                  .remote = Sent{"/v1/chat/completions", design_compressed_body, auth},
                  .classified = true,
                  .stats = remote("gpt-4", static_cast<std::int64_t>(design_compressed().size() / 4), 5),
                  .logs = {request_line("gpt-4", 1, false, false), pipeline_done,
                           "INFO quorvant::server: Intent: ARCHITECTURE, Route: remote_only, Local: false"},
                  .absent_logs = {fast}});
  rows.push_back({.name = "pipeline, local_then_remote: remote as well",
                  .body = chat("gpt-4", ordered::array({msg("user", "fake:intent=DEBUG it broke")})),
                  .headers = with_auth,
                  .reply_holds = {"remote-1"},
                  .request_id = true,
                  .route = "local_then_remote",
                  .intent = "DEBUG 0.90",
                  .remote = Sent{"/v1/chat/completions",
                                 chat("gpt-4", ordered::array({msg("user", "fake:intent=DEBUG it broke")})), auth},
                  .classified = true,
                  .stats = remote("gpt-4", 26 / 4, 5),
                  .logs = {"INFO quorvant::server: Intent: DEBUG, Route: local_then_remote, Local: false"}});
  rows.push_back({.name = "pipeline, local_only: the local model answers, without the key",
                  .body = chat("gpt-4", ordered::array({msg("user", "fake:intent=SHELL what now")})),
                  .headers = with_auth,
                  .reply_holds = {"local-1"},
                  .route = "local_only",
                  .intent = "SHELL 0.90",
                  .local = Sent{"/v1/chat/completions",
                                chat(kLocalModel, ordered::array({msg("user", "fake:intent=SHELL what now")})),
                                std::nullopt},
                  .classified = true,
                  .stats = local_model(26 / 4, 5),
                  .logs = {"INFO quorvant::server: Intent: SHELL, Route: local_only, Local: true",
                           "INFO quorvant::server: Local LLM complete (model=local-model elapsed="}});
  rows.push_back({.name = "fast route with nothing that fits: the pipeline, unchanged",
                  .body = chat("gpt-4", ordered::array({msg("user", too_long)})),
                  .headers = with_auth,
                  .reply_holds = {"remote-1"},
                  .request_id = true,
                  .route = "remote_only",
                  .intent = "UNKNOWN 0.50",
                  .remote = Sent{"/v1/chat/completions", chat("gpt-4", ordered::array({msg("user", too_long)})), auth},
                  .classified = true,
                  .stats = remote("gpt-4", static_cast<std::int64_t>(too_long.size() / 4), 5),
                  .logs = {"INFO quorvant::server: Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages "
                           "exceed local budget, falling back",
                           "INFO quorvant::server: Intent: UNKNOWN, Route: remote_only, Local: false"}});

  // Rejected before the handler: never counted, nothing sent anywhere.
  const std::vector<std::string> none_logged = {"INFO quorvant::server: Chat completion request:"};
  rows.push_back({.name = "rejected: not JSON by content type",
                  .body = shell,
                  .content_type = "text/plain",
                  .status = 415,
                  .reply_content_type = "text/plain; charset=utf-8",
                  .reply_holds = {"Expected request with `Content-Type: application/json`"},
                  .absent_logs = none_logged});
  rows.push_back({.name = "rejected: not JSON",
                  .body = R"({"model":"gpt-4","messages":[)",
                  .status = 400,
                  .reply_content_type = "text/plain; charset=utf-8",
                  .reply_holds = {"Failed to parse the request body as JSON: "},
                  .absent_logs = none_logged});
  rows.push_back({.name = "rejected: not a chat request",
                  .body = openai ? R"({"model":"m","messages":[{"role":"user","content":null}]})"
                                 : R"({"model":"m","messages":[{"role":"assistant","content":null}]})",
                  .status = 422,
                  .reply_content_type = "text/plain; charset=utf-8",
                  .reply_holds = {fmt::format("Failed to deserialize the JSON body into the target type: messages[0].content: "
                                              "data did not match any variant of untagged enum MessageContent at line 1 column {}",
                                              openai ? 54 : 59)},
                  .absent_logs = none_logged});
  if (openai) {
    // The tool's answer goes back with the call it answers; the stream options are the proxy's
    // own member, set in its place, and the client's other members follow as written.
    const ordered turn = ordered::array(
        {msg("user", "hello there"),
         {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", ordered::array({{{"id", "c1"}, {"type", "function"},
                                                          {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}},
         {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c1"}}});
    rows.push_back({.name = "streamed agent turn after a tool call: remote, members kept",
                    .body = chat("gpt-4", turn, R"(,"stream":true,"parallel_tool_calls":false,"seed":7)"),
                    .headers = with_auth,
                    .reply_content_type = event_stream,
                    .reply_holds = {"remote-1 ", "data: [DONE]\n\n"},
                    .route = "stream_remote",
                    .intent = "UNKNOWN 0.30",
                    .remote = Sent{"/v1/chat/completions",
                                   chat("gpt-4", turn,
                                        R"(,"stream":true,"stream_options":{"include_usage":true},)"
                                        R"("parallel_tool_calls":false,"seed":7)"),
                                   auth},
                    .stats = remote_stream("gpt-4", (11 + 2) / 4, 5),
                    .logs = {request_line("gpt-4", 3, true, false), stream_complete + "gpt-4 "},
                    .absent_logs = {fast}});
    // A whole answer that is a tool call is relayed as it came and counted like any other.
    const ordered agent_shell = ordered::array({msg("user", "list the files in src fake:tool=bash")});
    const std::string bash_tool = R"(,"tools":[{"type":"function","function":{"name":"bash"}}])";
    rows.push_back({.name = "whole shell question offering a tool: the local model's tool call",
                    .body = chat("gpt-4", agent_shell, bash_tool),
                    .headers = with_auth,
                    .reply_holds = {R"("content":null)", R"("finish_reason":"tool_calls")", R"("id":"call_local_)"},
                    .route = "local_llm_passthrough",
                    .intent = "SHELL 0.80",
                    .local = Sent{"/v1/chat/completions", chat(kLocalModel, agent_shell, bash_tool), std::nullopt},
                    .stats = local_model(36 / 4, 1),
                    .logs = {request_line("gpt-4", 1, false, false), fast}});
  }
  rows.push_back({.name = "rejected: longer than 2 MiB",
                  .head_only_length = 2 * 1024 * 1024 + 1,
                  .status = 413,
                  .reply_content_type = "text/plain; charset=utf-8",
                  .reply_holds = {"Failed to buffer the request body: length limit exceeded"},
                  .absent_logs = none_logged});
  return rows;
}

// Only the head of a request, declaring a body it never sends: the answer must come without it.
HttpReply post_head_only(const net::SocketAddress& address, std::uint64_t length) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address(address.to_string().substr(0, address.to_string().rfind(':'))), address.port});
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      address.to_string(), length);
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  reply.body = std::move(response.body());
  return reply;
}

HttpReply send(const Program& proxy, const Row& row) {
  if (row.head_only_length) return post_head_only(proxy.address, *row.head_only_length);
  HttpCall call{"POST", "/v1/chat/completions", row.headers, row.body};
  if (!row.content_type.empty()) call.headers.emplace_back("content-type", row.content_type);
  return testing::http_call(proxy.address, call);
}

void check_route_headers(const Row& row, const HttpReply& reply, bool route_headers) {
  const auto route = reply.header("x-quorvant-route");
  const auto intent = reply.header("x-quorvant-intent");
  const auto confidence = reply.header("x-quorvant-confidence");
  if (!route_headers || row.route.empty()) {
    EXPECT_FALSE(route || intent || confidence) << row.name;
    return;
  }
  EXPECT_EQ(route, row.route) << row.name;
  EXPECT_EQ(intent.has_value(), confidence.has_value()) << row.name;
  const std::optional<std::string> classified =
      intent ? std::optional<std::string>(fmt::format("{} {}", *intent, confidence.value_or(""))) : std::nullopt;
  EXPECT_EQ(classified, row.intent) << row.name;
}

// Checks the answer to one request of the row.
void check_reply(const Row& row, const HttpReply& reply, bool route_headers = false) {
  check_route_headers(row, reply, route_headers);
  EXPECT_EQ(reply.status, row.status) << row.name;
  EXPECT_EQ(reply.header("content-type"), row.reply_content_type) << row.name;
  for (const std::string& part : row.reply_holds) {
    EXPECT_NE(reply.body.find(part), std::string::npos) << row.name << ": " << reply.body;
  }
  const auto request_id = reply.header("x-quorvant-request-id");
  EXPECT_EQ(request_id.has_value(), row.request_id) << row.name;
  if (request_id) {
    EXPECT_TRUE(request_id->starts_with("fake-remote-")) << *request_id;
  }
  EXPECT_FALSE(reply.header("x-request-id")) << row.name;
}

// Long bodies shown by their size and their ends, so that a failure stays readable; two different
// texts of the same size and ends are told apart by a hash.
std::string abridged(const std::string& text) {
  if (text.size() <= 400) return text;
  return fmt::format("{}...({} bytes, hash {:x})...{}", text.substr(0, 200), text.size(), std::hash<std::string>()(text),
                     text.substr(text.size() - 200));
}

void check_sent(const std::string& row, const char* fake, const std::optional<Sent>& expected,
                const std::vector<Seen>& seen) {
  std::vector<const Seen*> chats;
  for (const Seen& s : seen) {
    if (!s.classification) chats.push_back(&s);
  }
  ASSERT_EQ(chats.size(), expected ? 1u : 0u) << row << ": requests to the " << fake;
  if (!expected) return;
  EXPECT_EQ(chats[0]->target, expected->target) << row;
  EXPECT_EQ(abridged(chats[0]->body), abridged(expected->body)) << row << ": body sent to the " << fake;
  const auto auth = chats[0]->headers.find("authorization");
  EXPECT_EQ(auth == chats[0]->headers.end() ? std::nullopt : std::optional<std::string>(auth->second),
            expected->authorization)
      << row << ": authorization sent to the " << fake;
  EXPECT_EQ(chats[0]->headers.count("x-quorvant-bypass"), 0u) << row;
}

// One level and target, and the start of the message: "INFO quorvant::server: Chat completion".
bool has_line(const std::string& log, const std::string& expected) {
  const auto space = expected.find(' ');
  const std::string level = fmt::format(" {} ThreadId(", expected.substr(0, space));
  const std::string rest = fmt::format(") {}", expected.substr(space + 1));
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string_view line(log.data() + start, end - start);
    if (line.find(level) != std::string_view::npos && line.find(rest) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

std::size_t count_lines(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The proxy's output from `mark` on, once it holds every line in `expected`.
std::string log_since(const Program& proxy, std::size_t mark, const std::vector<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::string log = proxy.process->stdout_text().substr(mark);
    const bool all = std::all_of(expected.begin(), expected.end(), [&](const auto& e) { return has_line(log, e); });
    if (all || std::chrono::steady_clock::now() > deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = std::make_unique<testing::Stage>("quorvant-e2e");
    local_ = &stage_->local;
    remote_ = &stage_->remote;
    proxy_ = &stage_->proxy;
  }
  static void TearDownTestSuite() { stage_.reset(); }

  static inline std::unique_ptr<testing::Stage> stage_;
  static inline Program *local_ = nullptr, *remote_ = nullptr, *proxy_ = nullptr;
};

// Each row alone: its answer, what each fake received, how /stats moved and what was logged.
void check_each_row(const testing::Stage& stage, const std::vector<Row>& rows, bool route_headers = false) {
  const Program* local_ = &stage.local;
  const Program* remote_ = &stage.remote;
  const Program* proxy_ = &stage.proxy;
  for (const Row& row : rows) {
    clear(*local_);
    clear(*remote_);
    const Counters before = stats_of(*proxy_);
    const std::size_t mark = proxy_->process->stdout_text().size();

    const HttpReply reply = send(*proxy_, row);
    check_reply(row, reply, route_headers);

    const FakeRecord remote = record_of(*remote_);
    const FakeRecord local = record_of(*local_);
    check_sent(row.name, "remote", row.remote, remote.requests);
    check_sent(row.name, "local model", row.local, local.requests);
    EXPECT_TRUE(std::none_of(remote.requests.begin(), remote.requests.end(), [](const Seen& s) { return s.classification; }))
        << row.name;
    const auto classifications =
        std::count_if(local.requests.begin(), local.requests.end(), [](const Seen& s) { return s.classification; });
    EXPECT_EQ(classifications, row.classified ? 1 : 0) << row.name;
    for (const Seen& s : local.requests) EXPECT_EQ(s.headers.count("authorization"), 0u) << row.name;

    EXPECT_EQ(moved(before, stats_of(*proxy_)), row.stats) << row.name;

    const std::string log = log_since(*proxy_, mark, row.logs);
    for (const std::string& line : row.logs) EXPECT_TRUE(has_line(log, line)) << row.name << ": " << line << "\n" << log;
    for (const std::string& line : row.absent_logs) EXPECT_FALSE(has_line(log, line)) << row.name << ": " << line;
    EXPECT_EQ(log.find("sk-e2e-secret"), std::string::npos) << row.name;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << row.name << "\n" << log;
  }
}

TEST_F(EndToEnd, EveryRowOfTheDecisionTakesItsRoad) { check_each_row(*stage_, decision_table()); }

TEST(EndToEndOpenAi, EveryRowOfTheDecisionTakesItsRoadInTheOpenAiMode) {
  const testing::Stage stage("quorvant-e2e-openai", "compat:\n  requests: \"openai\"\n");
  check_each_row(stage, decision_table(true));
}

// The OpenAI-compatible mode forwards a whole bypass request as the client wrote it, spacing,
// member order, escapes and members it does not know included; a streamed one takes the streaming
// road, which adds its stream options, and the strict mode writes the parsed request.
TEST(EndToEndOpenAi, AWholeBypassRequestGoesAsTheClientWroteIt) {
  const std::string body =
      "{ \"messages\" : [ {\"content\":\"caf\\u00e9 \\/ hi\", \"role\":\"user\"} ],\n \"x_vendor\": {\"k\": [1, 2]},"
      " \"model\":\"gpt-4\" }";
  const Headers bypassed = {{"authorization", std::string(kAuth)}, {"x-quorvant-bypass", "true"}};
  const auto remote_got = [&](const std::string& yaml, const std::string& sent) {
    const testing::Stage stage("quorvant-e2e-as-written", yaml);
    const HttpReply reply = send(stage.proxy, Row{.body = sent, .headers = bypassed});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const FakeRecord remote = record_of(stage.remote);
    return remote.requests.empty() ? std::string() : remote.requests.back().body;
  };
  const std::string openai = "compat:\n  requests: \"openai\"\n";
  EXPECT_EQ(remote_got(openai, body), body);
  const std::string streamed = remote_got(openai, body.substr(0, body.size() - 1) + ", \"stream\": true}");
  EXPECT_NE(streamed.find(R"("stream_options":{"include_usage":true})"), std::string::npos) << streamed;
  EXPECT_EQ(remote_got("", body), R"({"model":"gpt-4","messages":[{"role":"user","content":"café / hi"}]})");
}

// The same roads with the route headers and the metrics on: each answer names its road and what
// classified it, and nothing else changes.
TEST(EndToEndRouteHeaders, EveryRowOfTheDecisionNamesItsRoad) {
  const testing::Stage stage("quorvant-e2e-routes", "observability:\n  route-headers: true\n  metrics: true\n");
  check_each_row(stage, decision_table(), true);
}

// The same roads with the remote upstream behind a real forward proxy: nothing a client or a
// model service sees changes, and every call to the remote went through the proxy.
TEST(EndToEndUpstreamProxy, EveryRowOfTheDecisionTakesItsRoadThroughAForwardProxy) {
  const testing::TempDir dir("quorvant-e2e-tinyproxy");
  const testing::Tinyproxy tinyproxy(dir.path);
  const testing::Stage stage("quorvant-e2e-forward-proxy",
                             fmt::format("upstream-proxy:\n  url: \"{}\"\n", tinyproxy.url()));
  check_each_row(stage, decision_table());
  const std::string seen = tinyproxy.log_text();
  EXPECT_NE(seen.find(fmt::format("POST {}/v1/chat/completions HTTP/1.1", stage.remote.base_url())), std::string::npos)
      << seen;
  EXPECT_EQ(seen.find(fmt::format(":{}/", stage.local.address.port)), std::string::npos) << seen;
}

// The answers the decision table does not reach: a streamed request that the local model refuses
// for its context (the header names both destinations), a whole answer that breaks off (the
// proxy's own error answer) and a streamed error status.
TEST(EndToEndRouteHeaders, FallbackAndErrorAnswersNameTheirRoad) {
  const testing::TempDir dir("quorvant-e2e-route-edges");
  const Program local = testing::start_fake("local", dir.path, {"--context", "16"});
  const Program remote = testing::start_fake("remote", dir.path);
  testing::ProxySetup setup = testing::proxy_between(local, remote);
  setup.extra_yaml = "observability:\n  route-headers: true\n";
  const Program proxy = testing::start_proxy(dir.path, setup);

  const Headers with_auth = {{"authorization", std::string(kAuth)}};
  const Headers bypassed = {{"authorization", std::string(kAuth)}, {"x-quorvant-bypass", "true"}};
  const std::string story = "tell me a story " + std::string(200, 'z');
  std::vector<Row> rows;
  rows.push_back({.name = "streamed, refused by the local model for its context, answered by the remote",
                  .body = chat(kLocalModel, ordered::array({msg("user", story)}), R"(,"stream":true)"),
                  .headers = with_auth,
                  .reply_content_type = "text/event-stream",
                  .reply_holds = {"remote-1 "},
                  .route = "stream_local_then_remote",
                  .intent = "UNKNOWN 0.30"});
  rows.push_back({.name = "bypass, the answer breaks off: the proxy's error answer",
                  .body = chat("gpt-4 fake:cut=5", ordered::array({msg("user", "hi")})),
                  .headers = bypassed,
                  .status = 502,
                  .reply_holds = {R"("code":"UPSTREAM_ERROR")", "Failed to read upstream response: "},
                  .route = "upstream_passthrough"});
  rows.push_back({.name = "streamed, an error status from the remote",
                  .body = chat("gpt-4 fake:status=500", ordered::array({msg("user", "hello there")}), R"(,"stream":true)"),
                  .headers = with_auth,
                  .status = 500,
                  .reply_content_type = "text/event-stream",
                  .reply_holds = {"fake status 500"},
                  .route = "stream_remote",
                  .intent = "UNKNOWN 0.30"});
  for (const Row& row : rows) check_reply(row, send(proxy, row), true);
}

TEST_F(EndToEnd, ManyClientsAtOnceOnMixedRoadsAddUpExactly) {
  constexpr int kRounds = 4;
  constexpr int kClients = 12;
  const std::vector<Row> rows = decision_table();
  std::vector<std::size_t> order;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(20240601));

  clear(*local_);
  clear(*remote_);
  const Counters before = stats_of(*proxy_);
  const std::size_t mark = proxy_->process->stdout_text().size();

  std::atomic<std::size_t> next{0};
  std::mutex failures_mutex;
  std::vector<std::pair<std::size_t, HttpReply>> replies;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < order.size(); i = next++) {
        HttpReply reply = send(*proxy_, rows[order[i]]);
        std::lock_guard lock(failures_mutex);
        replies.emplace_back(order[i], std::move(reply));
      }
    });
  }
  for (auto& client : clients) client.join();

  ASSERT_EQ(replies.size(), order.size());
  for (const auto& [row, reply] : replies) check_reply(rows[row], reply);

  Counters expected;
  std::uint64_t to_remote = 0, to_local = 0, parsed_requests = 0;
  for (const Row& row : rows) {
    expected = expected + times(row.stats, kRounds);
    to_remote += row.remote ? kRounds : 0;
    to_local += (row.local ? kRounds : 0) + (row.classified ? kRounds : 0);
    parsed_requests += row.stats.contains("requests_processed") ? kRounds : 0;
  }
  EXPECT_EQ(moved(before, stats_of(*proxy_)), expected);
  EXPECT_EQ(record_of(*remote_).received, to_remote);
  EXPECT_EQ(record_of(*local_).received, to_local);

  const std::string log = log_since(*proxy_, mark, {});
  EXPECT_EQ(count_lines(log, "quorvant::server: Chat completion request: "), parsed_requests);
}

// With history on, a mixed load on every road (the decision table, a local context overflow
// answered by the remote, an error status, the Messages front whole and streamed) leaves one row
// per parsed request, and the rows add up to /stats: their tokens by where they were served, and
// their local rows with the overflow's, which /stats counts as a local stream and the history as
// the remote's answer that it was.
TEST(EndToEndHistory, EveryRoadLeavesOneRowAndTheRowsAddUpToStats) {
  const testing::TempDir dir("quorvant-e2e-history");
  const Program local = testing::start_fake("local", dir.path);
  const Program remote = testing::start_fake("remote", dir.path, {"--context", "1000000"});
  testing::ProxySetup setup = testing::proxy_between(local, remote);
  setup.extra_yaml = fmt::format("anthropic:\n  enabled: true\n  upstream-url: \"{}\"\nhistory:\n  enabled: true\n"
                                 "  path: \"{}\"\n",
                                 remote.base_url(), (dir.path / "history.db").string());
  const Program proxy = testing::start_proxy(dir.path, setup);

  std::vector<Row> rows = decision_table();
  rows.push_back({.name = "streamed to the local model by name, refused for its context",
                  .body = chat(kLocalModel, ordered::array({msg("user", std::string(100000, 'z'))}), R"(,"stream":true)"),
                  .headers = {{"authorization", std::string(kAuth)}}});
  rows.push_back({.name = "a streamed shell question whose turn does not fit",
                  .body = chat("gpt-4", ordered::array({msg("user", "list the files in " + std::string(20000, 'a'))}),
                               R"(,"stream":true)"),
                  .headers = {{"authorization", std::string(kAuth)}}});
  for (const Row& row : rows) send(proxy, row);
  for (const char* text : {"design a cache", "list the files in src"}) {
    for (const char* stream : {"false", "true"}) {
      for (const char* model : {"claude-x", "claude-x fake:status=529"}) {
        testing::http_call(proxy.address,
                           {"POST", "/v1/messages", {{"content-type", "application/json"}, {"x-api-key", "sk-ant-e2e"}},
                            fmt::format(R"({{"model":"{}","max_tokens":64,"stream":{},"messages":[{{"role":"user",)"
                                        R"("content":"{}"}}]}})",
                                        model, stream, text)});
      }
    }
  }

  const Counters stats = stats_of(proxy);
  const auto requests = static_cast<std::size_t>(stats.at("requests_processed"));
  json recent;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    recent = json::parse(testing::http_call(proxy.address, {"GET", "/history/recent?limit=1000", {}, ""}).body);
    if (recent["requests"].size() >= requests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(recent["requests"].size(), requests);

  std::map<std::string, std::int64_t> tokens;
  std::int64_t local_rows = 0, overflows = 0;
  std::set<std::string> reasons, fronts;
  for (const json& row : recent["requests"]) {
    const std::string destination = row["destination"];
    tokens[destination + "/input"] += row["input_tokens"].get<std::int64_t>();
    tokens[destination + "/output"] += row["output_tokens"].get<std::int64_t>();
    local_rows += destination == "local" ? 1 : 0;
    overflows += row["reason"] == "local_overflow" ? 1 : 0;
    reasons.insert(row["reason"].get<std::string>());
    fronts.insert(row["front"].get<std::string>());
    EXPECT_GT(row["duration_ms"].get<double>(), 0.0) << row.dump();
    if (row["stream"] == true && row["status"] == 200) {
      EXPECT_FALSE(row["first_byte_ms"].is_null()) << row.dump();
    }
    EXPECT_EQ(row["served_model"], destination == "local" ? json(kLocalModel) : row["client_model"]) << row.dump();
  }
  const auto stat = [&](const std::string& name) { return stats.contains(name) ? stats.at(name) : 0; };
  EXPECT_EQ(tokens["local/input"], stat("llm/input_tokens") + stat("llm/stream_input_tokens"));
  EXPECT_EQ(tokens["local/output"], stat("llm/output_tokens") + stat("llm/stream_output_tokens"));
  EXPECT_EQ(tokens["remote/input"], stat("remote/total_input_tokens"));
  EXPECT_EQ(tokens["remote/output"], stat("remote/total_output_tokens"));
  EXPECT_EQ(local_rows + overflows, stat("llm/requests") + stat("llm/stream_requests"));
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(fronts, (std::set<std::string>{"chat", "messages"}));
  for (const char* reason : {"bypass", "local_model_named", "keyword_match", "budget_exceeded", "no_local_match",
                             "model_classifier", "local_overflow"}) {
    EXPECT_TRUE(reasons.contains(reason)) << reason;
  }

  const json summary = json::parse(testing::http_call(proxy.address, {"GET", "/history/summary?since=1h", {}, ""}).body);
  EXPECT_EQ(summary["requests"].get<std::size_t>(), requests);
  EXPECT_EQ(summary["local"]["requests"].get<std::int64_t>(), local_rows);
  EXPECT_EQ(summary["local"]["input_tokens"].get<std::int64_t>(), tokens["local/input"]);
  EXPECT_EQ(summary["remote"]["output_tokens"].get<std::int64_t>(), tokens["remote/output"]);
}

// A standard output that nobody reads (a stuck log shipper, a paused pager) holds up no road:
// far more requests than the pipe has room for the lines of are answered on each, and once the
// pipe is read again a line says how many log lines could not be kept.
TEST(EndToEndStalledOutput, EveryRoadAnswersWhileNothingReadsTheLog) {
  const testing::TempDir dir("quorvant-e2e-stalled-output");
  const Program local = testing::start_fake("local", dir.path);
  const Program remote = testing::start_fake("remote", dir.path);
  testing::ProxySetup setup = testing::proxy_between(local, remote);
  setup.extra_yaml = fmt::format("anthropic:\n  enabled: true\n  upstream-url: \"{}\"\n", remote.base_url());
  setup.stdout_read_later = true;
  const Program proxy = testing::start_proxy(dir.path, setup);

  // One request of every chat road of the decision table, and the four of the Messages front.
  std::vector<HttpCall> calls;
  std::set<std::string> roads;
  for (const Row& row : decision_table()) {
    if (row.status != 200 || row.route.empty() || !roads.insert(row.route).second) continue;
    HttpCall call{"POST", "/v1/chat/completions", row.headers, row.body};
    call.headers.emplace_back("content-type", "application/json");
    calls.push_back(std::move(call));
  }
  for (const char* text : {"design a cache", "list the files in src"}) {
    for (const char* stream : {"false", "true"}) {
      calls.push_back({"POST", "/v1/messages", {{"content-type", "application/json"}, {"x-api-key", "sk-ant-e2e"}},
                       fmt::format(R"({{"model":"claude-x","max_tokens":64,"stream":{},"messages":[{{"role":"user",)"
                                   R"("content":"{}"}}]}})",
                                   stream, text)});
    }
  }
  ASSERT_EQ(calls.size(), 11u);

  constexpr std::size_t kPerRoad = 600;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::map<std::string, std::size_t> answered;  // by request body
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < kPerRoad * calls.size(); i = next++) {
        const HttpCall& call = calls[i % calls.size()];
        const HttpReply reply = testing::http_call(proxy.address, call);
        std::lock_guard lock(mutex);
        if (reply.status == 200 && reply.complete) ++answered[call.body];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const HttpCall& call : calls) EXPECT_EQ(answered[call.body], kPerRoad) << call.body;

  proxy.process->read_stdout();
  ASSERT_TRUE(proxy.process->wait_for_stdout("log lines while the output did not keep up\n", kPatience));
  const std::string out = proxy.process->stdout_text();
  const auto notice = out.find(" WARN ThreadId(");
  ASSERT_NE(notice, std::string::npos);
  const std::string line = out.substr(notice, out.find('\n', notice) - notice);
  EXPECT_NE(line.find(") quorvant: Dropped "), std::string::npos) << line;
  // Lines flow again as they come.
  testing::http_call(proxy.address, {"POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                     chat("after-the-stall", ordered::array({msg("user", "hi")}))});
  EXPECT_TRUE(proxy.process->wait_for_stdout("model=after-the-stall", kPatience));
}

}  // namespace
}  // namespace quorvant
