// Load client of the soak (bench/soak/run.sh): a long, mixed run of chat requests through the
// proxy over every road, with faults injected through the fake model servers' directives, while
// it keeps its own count of what the proxy must have counted. At the end it compares that count
// with /stats (exact agreement), checks that the proxy still answers /health, that its open file
// descriptors are back to the idle count and that its resident memory stayed flat.
//
// Everything it counts follows from what it observed, never from what it meant to cause: a
// request that was meant to reach the local answer but came back from the remote (the local
// classifier timed out under load) is counted as the remote answer it is. Usage figures are read
// from the very bytes the proxy relayed, with the proxy's own rules.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
// Completion results arrive as a tuple whose first member is the error code, so a failed connect,
// write or read is a value to test and not an exception. The fault kinds depend on this, since
// broken connections are ordinary outcomes here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// What the proxy must have counted, kept in the shape of its /stats answer.

struct ModelCounts {
  // Whole answers only; a stream raises stream_requests instead. The token fields take both sorts
  // together.
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// The three groups mirror the objects of the /stats answer, and the token fields of whole and
// streamed answers stay apart until to_stats adds them up. A field renamed or moved here has to be
// changed in to_stats as well, because compare_stats matches by member name.
struct Counts {
  std::uint64_t requests_processed = 0;
  // Nothing in the client raises this field or the estimate below it: an answer the pipeline takes
  // from the local model goes to the llm group. Both are therefore compared as 0, and any other
  // figure in /stats is a difference.
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::map<std::string, ModelCounts> per_model;

  json to_stats() const {
    // Made an object from the start, so that a run without counted models yields {} and not null.
    // compare_stats recurses into objects only, and a null would be compared as a plain value.
    json per = json::object();
    for (const auto& [name, m] : per_model) {
      // The total is derived here and never stored, so it cannot drift from its parts: 12 input
      // and 5 output tokens give a total of 17.
      per[name] = {{"requests", m.requests},
                   {"stream_requests", m.stream_requests},
                   {"input_tokens", m.input_tokens},
                   {"output_tokens", m.output_tokens},
                   {"total_tokens", m.input_tokens + m.output_tokens}};
    }
    // Whole and streamed usage together. Bypass answers are in these sums too, since account adds
    // their tokens to the same remote fields and gives them only a request counter of their own.
    const std::uint64_t remote_in = remote_stream_input_tokens + remote_input_tokens;
    const std::uint64_t remote_out = remote_stream_output_tokens + remote_output_tokens;
    return {
        {"requests_processed", requests_processed},
        {"local", {{"requests", local_requests}, {"input_tokens_estimated", local_input_tokens_estimated}}},
        {"remote",
         {{"requests", remote_requests},
          {"stream_requests", remote_stream_requests},
          {"bypass_requests", bypass_requests},
          {"input_tokens", remote_input_tokens},
          {"output_tokens", remote_output_tokens},
          {"stream_input_tokens", remote_stream_input_tokens},
          {"stream_output_tokens", remote_stream_output_tokens},
          {"stream_mid_errors", stream_mid_errors},
          {"total_input_tokens", remote_in},
          {"total_output_tokens", remote_out},
          {"total_tokens", remote_in + remote_out}}},
        {"llm",
         {{"requests", llm_requests},
          {"stream_requests", llm_stream_requests},
          {"input_tokens", llm_input_tokens},
          {"output_tokens", llm_output_tokens},
          {"stream_input_tokens", llm_stream_input_tokens},
          {"stream_output_tokens", llm_stream_output_tokens},
          {"total_tokens", llm_input_tokens + llm_output_tokens + llm_stream_input_tokens + llm_stream_output_tokens}}},
        {"per_model", per},
    };
  }
};

// Every counter the client can determine, compared member by member; the configuration echoes
// ("upstream", "local_llm", ...) are not traffic and are left out.
std::vector<std::string> compare_stats(const json& expected, const json& actual, const std::string& path = "") {
  // Walks the expected document and looks each member up in the actual one, building a dotted path
  // such as remote.total_tokens for the messages. An empty result means agreement.
  std::vector<std::string> differences;
  // Covers both an answer that is no object and a group that /stats holds as a plain value.
  // Without this check the lookups below would run on something that has no members.
  if (!actual.is_object()) {
    differences.push_back(fmt::format("{}: missing in /stats", path.empty() ? "(whole answer)" : path));
    return differences;
  }
  for (const auto& [key, value] : expected.items()) {
    const std::string where = path.empty() ? key : path + "." + key;
    if (!actual.contains(key)) {
      differences.push_back(fmt::format("{}: counted {}, absent from /stats", where, value.dump()));
    } else if (value.is_object()) {
      // The differences of a nested group come back with their full path already in them, so they
      // are appended unchanged.
      auto inner = compare_stats(value, actual[key], where);
      differences.insert(differences.end(), inner.begin(), inner.end());
    } else if (actual[key] != value) {
      differences.push_back(fmt::format("{}: /stats {}, counted {}", where, actual[key].dump(), value.dump()));
    }
  }
  // The reverse check runs for this group alone. Elsewhere an extra member in /stats is ignored,
  // but an unexpected model name here means traffic was booked under a name the client never
  // counted.
  if (path == "per_model") {
    for (const auto& [key, value] : actual.items()) {
      if (!expected.contains(key)) differences.push_back(fmt::format("per_model.{}: in /stats, never counted", key));
    }
  }
  return differences;
}

// A usage figure as the proxy takes it: a non-negative integer, anything else 0.
std::uint64_t usage_figure(const json& doc, const char* name) {
  // The document is const, and indexing a const json by a missing key is undefined, so every level
  // is tested before it is read. A body that failed to parse is no object and ends here with 0.
  if (!doc.is_object() || !doc.contains("usage") || !doc["usage"].is_object()) return 0;
  const json& usage = doc["usage"];
  // The parser stores a non-negative integer as unsigned. So 7 is taken, while -7, 7.0 and "7" all
  // give 0. Each figure stands alone here: a missing completion count does not void the prompt
  // count, unlike in stream_usage.
  if (!usage.contains(name) || !usage[name].is_number_unsigned()) return 0;
  return usage[name].get<std::uint64_t>();
}

// The two figures of one usage event. stream_usage returns one of these for each qualifying line,
// and account_stream adds up all of them, so a stream with two usage events counts both.
struct Usage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// The usage events of an event stream, read the way the proxy's tap reads them: complete lines
// only (ended by a line feed, one carriage return before it dropped), "data: " lines other than
// [DONE] holding JSON whose two usage figures are non-negative integers, not both 0.
std::vector<Usage> stream_usage(std::string_view body) {
  std::vector<Usage> found;
  std::size_t start = 0;
  // The search for the line feed is the loop condition, so text after the last line feed is never
  // looked at. A stream cut in the middle of its usage line therefore contributes nothing from
  // that line.
  for (std::size_t end; (end = body.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    // Six is the length of the prefix just tested, space included. What remains is the bare
    // payload, ready for the comparison with [DONE] and for the parser.
    line.remove_prefix(6);
    // A line without the word cannot carry usage; skipping its parse only saves time.
    if (line == "[DONE]" || line.find("usage") == std::string_view::npos) continue;
    // The last argument turns parse exceptions off; a broken payload comes back as a discarded
    // value and is skipped, so it cannot end the worker.
    const json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("usage") || !doc["usage"].is_object()) continue;
    const json& usage = doc["usage"];
    // Returns an empty optional for a missing or unsuitable figure, which keeps that case apart
    // from a real 0. The test below needs the distinction.
    const auto unsigned_member = [&](const char* name) -> std::optional<std::uint64_t> {
      if (!usage.contains(name) || !usage[name].is_number_unsigned()) return std::nullopt;
      return usage[name].get<std::uint64_t>();
    };
    const auto prompt = unsigned_member("prompt_tokens");
    const auto completion = unsigned_member("completion_tokens");
    // Both figures must be present, but one may be 0: 0 and 5 are kept, 0 and 0 are dropped, and
    // 12 with no completion figure is dropped as a whole.
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) continue;
    found.push_back({*prompt, *completion});
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// The mix of requests.

enum class Road { Bypass, LocalPassthrough, Pipeline, StreamRemote, StreamLocal, Rejected };

// The text is also the key of the per-road totals in the report, so two roads with the same text
// would be summed together.
const char* road_name(Road road) {
  switch (road) {
    case Road::Bypass: return "bypass (whole)";
    case Road::LocalPassthrough: return "local passthrough (whole)";
    case Road::Pipeline: return "pipeline (whole)";
    case Road::StreamRemote: return "stream, remote";
    case Road::StreamLocal: return "stream, local";
    case Road::Rejected: return "rejected before the handler";
  }
  return "?";
}

// The shape decides three things: the body in build_kind, the content type and framing in
// request_head, and, for the two oversized shapes, how much failure exchange and account tolerate.
// A new shape has to be considered in each of them.
enum class BodyShape { Chat, BrokenJson, NullContent, MessagesNotList, NoContentType, TextContentType, Oversize,
                       OversizeChunked };

struct Message {
  std::string role;
  std::string content;
};

// kind_specs fills this by position, so the order of the fields matters: a field put in the middle
// would shift the values of the entries below it, and some of those would still compile because
// bool and optional<bool> accept the same literals.
struct KindSpec {
  std::string label;
  std::string fault;  // empty for the ordinary traffic
  // Main turns it into that many slots of by_weight, and kind_of takes the hash modulo the number
  // of slots, so what counts is a weight's share of the sum. A weight of 0 gives no slot and
  // leaves the kind its one early request.
  unsigned weight;    // per 10,000 requests
  Road road;
  // For remote answers this whole string, directive included, is also the per_model key. The 429
  // and 500 bypass kinds thus have separate entries, which shows which kind a difference came
  // from.
  std::string model;  // the client's model name; "@local" stands for the configured local model
  std::vector<Message> messages;
  bool bypass = false;
  // Three states: empty leaves stream_options out of the request, true and false send it. Empty is
  // treated like true when account_stream works out how many lines a finished stream should have.
  std::optional<bool> include_usage{};
  // Leaves after the first body bytes have been read, whereas leave_at_once goes before reading
  // anything. The two are handled at different places in exchange and accounted differently.
  bool disconnect = false;
  BodyShape shape = BodyShape::Chat;
  // The client closes its connection as soon as the request is written, before any answer.
  bool leave_at_once = false;
};

// Built once before the load and then shared by all workers: the request parts stay fixed while
// account raises the tallies. The tallies serve the printed table; the comparison with /stats uses
// Counts.
struct Kind {
  KindSpec spec;
  std::string model;  // resolved
  std::string body;
  // What a fake answers it: the bytes after which it cuts the body, and the words of a stream.
  std::optional<std::size_t> cut_at;
  // Read from the fake:events directive if the body has one. account_stream derives the expected
  // number of data lines from it, so it has to match what the fake really sends.
  unsigned events = 5;
  // What happened to it.
  std::uint64_t sent = 0, ok = 0, relayed_error_status = 0, proxy_errors = 0, rejected = 0, local_answers = 0,
                cut_streams = 0, cut_exact = 0, fallbacks = 0, disconnects = 0, transport_failures = 0;
};

// The loop overshoots by less than one phrase and the resize trims it to the exact length. For
// 7000 bytes the 27-byte phrase is added 260 times, giving 7020, and the last 20 bytes are cut
// off.
std::string padding(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "lorem ipsum dolor sit amet ";
  text.resize(bytes);
  return text;
}

// The order of the list has an effect: kind_of sends the first requests in this order, one of
// each, before the weighted choice begins. Faults are chosen by directives inside the model name
// or the message text, and build_kind reads some of them back out of the finished body.
std::vector<KindSpec> kind_specs() {
  using M = std::vector<Message>;
  const std::string gpt = "gpt-soak";
  // The fast route takes this to the local model; its truncation keeps only the newest user turn.
  const M truncated = {{"system", "You are terse."},
                       {"user", padding(12500)},
                       {"assistant", "ok"},
                       {"user", "how many files are in src"}};
  // Fits the fast route's budget, not the local fake's context: the local model refuses it.
  const std::string too_long_for_local = "list the files: " + padding(7000);
  // Sixty path lines followed by one line of instruction, so that the message is mostly listing
  // and the directive for the classifier comes last.
  std::string listing;
  for (int i = 1; i <= 60; ++i) listing += fmt::format("src/module_{}.cpp\n", i);
  listing += "please REVIEW these fake:intent=REVIEW";

  std::vector<KindSpec> kinds = {
      // Ordinary traffic.
      {"bypass", "", 800, Road::Bypass, gpt, M{{"user", "list the files in src"}}, true},
      {"bypass naming the local model", "", 100, Road::Bypass, "@local", M{{"user", "summarise this"}}, true},
      {"local model name", "", 900, Road::LocalPassthrough, "@local", M{{"user", "summarise our conversation"}}},
      {"fast route", "", 900, Road::LocalPassthrough, gpt, M{{"user", "list the files in src"}}},
      {"fast route, truncated", "", 250, Road::LocalPassthrough, gpt, truncated},
      {"fast route, over the local context (400)", "", 100, Road::LocalPassthrough, gpt,
       M{{"user", too_long_for_local}}},
      {"pipeline, SHELL: local answer", "", 400, Road::Pipeline, gpt, M{{"user", "hello there fake:intent=SHELL"}}},
      {"pipeline, META: local answer", "", 100, Road::Pipeline, gpt,
       M{{"system", "be brief"}, {"user", "good morning fake:intent=META"}}},
      {"pipeline, UTF-8 text: local answer", "", 100, Road::Pipeline, gpt,
       M{{"user", "gr\u00fc\u00dfe aus k\u00f6ln \u2603 fake:intent=SHELL"}}},
      {"pipeline, ARCHITECTURE: remote", "", 500, Road::Pipeline, gpt,
       M{{"user", "tidy up the module fake:intent=ARCHITECTURE"}}},
      {"pipeline, DEBUG: local then remote", "", 200, Road::Pipeline, gpt,
       M{{"user", "why does it fail fake:intent=DEBUG"}}},
      {"pipeline, long listing compressed", "", 150, Road::Pipeline, gpt, M{{"user", listing}}},
      {"pipeline, UNKNOWN: remote", "", 100, Road::Pipeline, gpt, M{{"user", "good evening"}}},
      {"stream", "", 1200, Road::StreamRemote, gpt, M{{"user", "hello there"}}},
      {"stream with bypass header", "", 200, Road::StreamRemote, gpt, M{{"user", "hello there"}}, true},
      {"stream, usage asked by client", "", 100, Road::StreamRemote, gpt, M{{"user", "hello there"}}, false, true},
      {"stream, usage turned off", "", 100, Road::StreamRemote, gpt, M{{"user", "hello there"}}, false, false},
      {"stream fast route", "", 800, Road::StreamLocal, gpt, M{{"user", "list the files in src"}}},
      {"stream local model name", "", 600, Road::StreamLocal, "@local", M{{"user", "summarise our conversation"}}},
      {"stream, local context overflow: fallback", "", 200, Road::StreamLocal, gpt, M{{"user", too_long_for_local}}},

      // Statuses.
      {"bypass, 429", "status", 60, Road::Bypass, gpt + " fake:status=429", M{{"user", "hello"}}, true},
      {"bypass, 500", "status", 60, Road::Bypass, gpt + " fake:status=500", M{{"user", "hello"}}, true},
      {"bypass, 502", "status", 60, Road::Bypass, gpt + " fake:status=502", M{{"user", "hello"}}, true},
      {"bypass, 503", "status", 60, Road::Bypass, gpt + " fake:status=503", M{{"user", "hello"}}, true},
      {"pipeline, remote 503", "status", 100, Road::Pipeline, gpt + " fake:status=503",
       M{{"user", "tidy up the module fake:intent=ARCHITECTURE"}}},
      {"pipeline, remote 429", "status", 50, Road::Pipeline, gpt + " fake:status=429",
       M{{"user", "why does it fail fake:intent=DEBUG"}}},
      {"stream, remote 500", "status", 100, Road::StreamRemote, gpt + " fake:status=500", M{{"user", "hello"}}},
      {"stream, remote 429", "status", 50, Road::StreamRemote, gpt + " fake:status=429", M{{"user", "hello"}}},
      {"local model, 500", "status", 100, Road::LocalPassthrough, "@local", M{{"user", "summarise fake:status=500"}}},
      {"stream local, 400 without context word", "status", 50, Road::StreamLocal, "@local",
       M{{"user", "summarise fake:status=400"}}},
      {"stream local, 503", "status", 50, Road::StreamLocal, "@local", M{{"user", "summarise fake:status=503"}}},

      // Cut answers.
      {"stream, cut at 0", "cut", 60, Road::StreamRemote, gpt + " fake:cut=0", M{{"user", "hello"}}},
      {"stream, cut at 1", "cut", 60, Road::StreamRemote, gpt + " fake:cut=1", M{{"user", "hello"}}},
      {"stream, cut at 120", "cut", 60, Road::StreamRemote, gpt + " fake:cut=120", M{{"user", "hello"}}},
      {"stream, cut at 400", "cut", 60, Road::StreamRemote, gpt + " fake:cut=400", M{{"user", "hello"}}},
      {"stream, cut at 900", "cut", 60, Road::StreamRemote, gpt + " fake:cut=900", M{{"user", "hello"}}},
      {"stream, cut at 1350", "cut", 60, Road::StreamRemote, gpt + " fake:cut=1350", M{{"user", "hello"}}},
      {"stream, cut at 1600", "cut", 60, Road::StreamRemote, gpt + " fake:cut=1600", M{{"user", "hello"}}},
      {"stream, cut after its end", "cut", 60, Road::StreamRemote, gpt + " fake:cut=100000", M{{"user", "hello"}}},
      {"stream local model name, cut", "cut", 60, Road::StreamLocal, "@local", M{{"user", "summarise fake:cut=300"}}},
      {"stream fast route, cut", "cut", 60, Road::StreamLocal, gpt, M{{"user", "list the files fake:cut=1200"}}},
      {"stream fallback, local 400 cut", "cut", 30, Road::StreamLocal, gpt,
       M{{"user", too_long_for_local + " fake:cut=30"}}},
      {"bypass, cut", "cut", 50, Road::Bypass, gpt + " fake:cut=40", M{{"user", "hello"}}, true},
      {"local model, cut", "cut", 50, Road::LocalPassthrough, "@local", M{{"user", "summarise fake:cut=40"}}},
      {"pipeline, remote cut", "cut", 30, Road::Pipeline, gpt + " fake:cut=40",
       M{{"user", "tidy up the module fake:intent=ARCHITECTURE"}}},

      // Slower than the time-outs (whole requests 2 s, classifier 1 s; see run.sh).
      {"bypass, slower than the time-out", "slow", 8, Road::Bypass, gpt + " fake:delay-ms=2500", M{{"user", "hello"}},
       true},
      {"pipeline, remote slower than the time-out", "slow", 5, Road::Pipeline, gpt + " fake:delay-ms=2500",
       M{{"user", "tidy up the module fake:intent=ARCHITECTURE"}}},
      {"local model, slower than the time-out", "slow", 5, Road::LocalPassthrough, "@local",
       M{{"user", "summarise fake:delay-ms=2500"}}},
      {"stream, events slower than the time-out", "slow", 8, Road::StreamRemote, gpt + " fake:delay-ms=400",
       M{{"user", "hello"}}},
      {"stream, remote hangs", "slow", 3, Road::StreamRemote, gpt + " fake:hang", M{{"user", "hello"}}},
      {"pipeline, classifier slower than its time-out", "slow", 8, Road::Pipeline, gpt,
       M{{"user", "tidy fake:delay-ms=1300 fake:intent=SHELL"}}},

      // Clients that leave mid-stream. Without usage events, so that no count depends on how far
      // the proxy got before it noticed.
      {"stream local, client leaves", "disconnect", 100, Road::StreamLocal, "@local",
       M{{"user", "summarise fake:delay-ms=50 fake:events=6"}}, false, false, true},
      {"stream fast route, client leaves", "disconnect", 50, Road::StreamLocal, gpt,
       M{{"user", "list the files fake:delay-ms=50 fake:events=6"}}, false, false, true},

      // The upstream misbehaving as real ones do (soak-chaos, in front of the remote fake): closing a
      // reused connection without answering, interim heads before the answer, huge answers.
      {"bypass, reused upstream connection closed", "upstream", 150, Road::Bypass, gpt,
       M{{"user", "hello chaos:drop-reused"}}, true},
      {"stream, reused upstream connection closed", "upstream", 150, Road::StreamRemote, gpt,
       M{{"user", "hello chaos:drop-reused"}}},
      {"pipeline, reused upstream connection closed", "upstream", 50, Road::Pipeline, gpt,
       M{{"user", "tidy up the module fake:intent=ARCHITECTURE chaos:drop-reused"}}},
      {"bypass, interim heads first", "upstream", 100, Road::Bypass, gpt, M{{"user", "hello chaos:interim"}}, true},
      {"stream, interim heads first", "upstream", 100, Road::StreamRemote, gpt, M{{"user", "hello chaos:interim"}}},
      // Once, early in the run (weight 0): the allocator keeps the memory of a 4 MB answer for
      // reuse, which the flat-memory check must see before its reference point.
      {"bypass, 4 MB answer", "upstream", 0, Road::Bypass, gpt, M{{"user", "hello chaos:huge"}}, true},
      {"bypass, answer over the proxy's limit", "upstream", 10, Road::Bypass, gpt,
       M{{"user", "hello chaos:oversize"}}, true},

      // Clients that leave before the first byte of the answer: the proxy cancels the upstream call.
      {"stream, client leaves before the answer", "disconnect", 50, Road::StreamRemote, gpt + " fake:hang",
       M{{"user", "hello"}}, false, std::nullopt, false, BodyShape::Chat, true},
      {"bypass, client leaves before the answer", "disconnect", 30, Road::Bypass, gpt + " fake:hang",
       M{{"user", "hello"}}, true, std::nullopt, false, BodyShape::Chat, true},

      // Bodies the proxy refuses before its handler.
      {"broken JSON (400)", "malformed", 30, Road::Rejected, gpt, {}, false, std::nullopt, false, BodyShape::BrokenJson},
      {"null content (422)", "malformed", 30, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::NullContent},
      {"messages not a list (422)", "malformed", 10, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::MessagesNotList},
      {"no content type (415)", "malformed", 20, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::NoContentType},
      {"text/plain content type (415)", "malformed", 10, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::TextContentType},
      {"body over 2 MiB (413)", "oversize", 2, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::Oversize},
      {"chunked body over 2 MiB (413)", "oversize", 1, Road::Rejected, gpt, {}, false, std::nullopt, false,
       BodyShape::OversizeChunked},
  };
  return kinds;
}

// Has to equal the limit the proxy enforces. The oversized bodies are made one byte longer,
// 2,097,153 bytes, so a proxy with a larger limit would accept them and the kind would show up as
// unexplained.
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Does all the work that does not depend on the single request. The body is serialised once and
// resent unchanged; only the authorization line, added by request_head, differs between two
// requests of a kind.
Kind build_kind(KindSpec spec, const std::string& local_model) {
  Kind kind;
  kind.model = spec.model == "@local" ? local_model : spec.model;
  json messages = json::array();
  for (const Message& m : spec.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  json request = {{"model", kind.model}, {"messages", messages}};
  // The member is left out for whole requests rather than sent as false. The road thus decides
  // both how the request is made and how its answer is accounted.
  if (spec.road == Road::StreamLocal || spec.road == Road::StreamRemote) request["stream"] = true;
  if (spec.include_usage) request["stream_options"] = {{"include_usage", *spec.include_usage}};
  // Only the Chat shape uses the document assembled above. The others carry fixed text, so the
  // messages in their specs have no effect and are left empty.
  switch (spec.shape) {
    case BodyShape::Chat:
      kind.body = request.dump();
      break;
    case BodyShape::BrokenJson:
      kind.body = R"({"model":"gpt-soak","messages":[{"role":"user","content":"hel)";
      break;
    case BodyShape::NullContent:
      kind.body = R"({"model":"gpt-soak","messages":[{"role":"user","content":null}]})";
      break;
    case BodyShape::MessagesNotList:
      kind.body = R"({"model":"gpt-soak","messages":{"role":"user","content":"hello"}})";
      break;
    case BodyShape::NoContentType:
    case BodyShape::TextContentType:
      kind.body = R"({"model":"gpt-soak","messages":[{"role":"user","content":"hello"}]})";
      break;
    case BodyShape::Oversize:
    case BodyShape::OversizeChunked: {
      // Valid JSON, one byte over the limit.
      const std::string head = R"({"model":"gpt-soak","messages":[{"role":"user","content":")";
      const std::string tail = R"("}]})";
      // The filler takes whatever head and tail leave of the limit plus one, so the total stays
      // right if either text is edited.
      kind.body = head + std::string(kBodyLimit + 1 - head.size() - tail.size(), 'a') + tail;
      break;
    }
  }
  // Searches the finished body, so a directive is found in the model name and in a message alike.
  // The conversion stops at the first character that is no digit: from fake:cut=400 followed by a
  // quote it reads 400. Only the first occurrence counts, and a key without a number after it
  // throws.
  const auto directive = [&](std::string_view key) -> std::optional<unsigned long> {
    const auto at = kind.body.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(kind.body.substr(at + key.size()));
  };
  // Stays empty without the directive, which differs from a cut at 0: that one is a real cut
  // before the first byte, and account_stream expects a body of 0 bytes for it.
  kind.cut_at = directive("fake:cut=");
  kind.events = static_cast<unsigned>(directive("fake:events=").value_or(5));
  // Moved last, because the code above still reads the road, the shape and the messages from it.
  kind.spec = std::move(spec);
  return kind;
}

// ---------------------------------------------------------------------------------------------
// One exchange with the proxy.

struct Outcome {
  // Without a head, account cannot tell whether the proxy counted the request. With one, it counts
  // the request as processed whatever the status says.
  bool head = false;      // a response head arrived
  bool complete = false;  // and its body to the end
  // Set only when leaving went as planned, either with the whole request written or with the body
  // begun and unfinished. If the connection broke first, it stays false and the outcome is judged
  // as a failure.
  bool left = false;      // we closed the connection mid-body on purpose
  unsigned status = 0;
  std::string content_type;
  // Holds what arrived even if the body broke off. The usage events and the length of a cut stream
  // are read from this part.
  std::string body;
  beast::error_code error;
};

// One keep-alive connection, owned by one worker and used for one exchange at a time. Stream and
// buffer belong together: a read may take in more bytes than the current answer needs, and these
// stay in the buffer for the next one.
struct Connection {
  explicit Connection(asio::any_io_executor executor) : stream(executor) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool open = false;

  // Errors of the shutdown are ignored because the peer may already be gone. The buffer has to be
  // emptied as well, or leftover bytes of the old connection would be parsed as the start of the
  // next answer on a new one.
  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    buffer.clear();
    open = false;
  }
};

struct Options {
  std::string proxy = "127.0.0.1:8080";
  int proxy_pid = 0;
  std::string local_model = "soak-local";
  // If left empty, the check of the authorization at this fake is skipped and its port is not
  // recognised among the proxy's sockets. The same holds for the remote fake below.
  std::string local_fake;   // host:port of the fake standing in for the local model
  std::string remote_fake;  // host:port of the fake standing in for the remote upstream
  std::string chaos;        // host:port of soak-chaos, which counts the POSTs the remote received
  std::uint64_t requests = 1000000;
  unsigned connections = 160;
  std::uint64_t sample_every = 0;  // 0: a twentieth of the run
  std::string progress_file;
  std::string run_id = "run";
  // 0 skips the second descriptor check, the one that waits until the pooled connections are
  // closed too. The first check is made in any case.
  unsigned fd_wait_secs = 0;
  // A fraction: 0.10 lets the last sample lie 10% above the reference.
  double rss_growth_limit = 0.10;
  // Applies anew to the connect, to the write and to the reading of the answer, head and body
  // together. It has to be longer than the slowest answer the fault kinds can cause, or the client
  // itself would break off exchanges that the proxy was still going to finish.
  unsigned client_timeout_secs = 30;
};

// Splits at the last colon, so the colons of an IPv6 address stay with the address. The host has
// to be a numeric address: make_address resolves no names and throws for them.
tcp::endpoint parse_endpoint(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  return {asio::ip::make_address(host_port.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))};
}

// Written by hand instead of through Beast's serialiser, which lets the client send a request
// without a content type or with a single oversized chunk. The index only enters the authorization
// line.
std::string request_head(const Kind& kind, std::uint64_t index, const std::string& run_id) {
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  switch (kind.spec.shape) {
    case BodyShape::NoContentType:
      break;
    case BodyShape::TextContentType:
      head += "content-type: text/plain\r\n";
      break;
    default:
      head += "content-type: application/json\r\n";
  }
  // With run id "run" and index 7 the token is soak-run-7. Since the index is never reused, the
  // same token seen twice means one request was sent on twice; the common part up to the last
  // hyphen is what the final check looks for at the fakes.
  head += fmt::format("authorization: Bearer soak-{}-{}\r\n", run_id, index);
  if (kind.spec.bypass) head += "x-quorvant-bypass: true\r\n";
  // A chunked body announces no total length, so its size only shows while it is read. The plain
  // oversized kind declares its length in the head instead.
  if (kind.spec.shape == BodyShape::OversizeChunked) {
    head += "transfer-encoding: chunked\r\n\r\n";
  } else {
    head += fmt::format("content-length: {}\r\n\r\n", kind.body.size());
  }
  return head;
}

// Sends one request and reads its answer without judging either: account does that from the
// Outcome. It takes references, so the caller has to keep the arguments alive until the coroutine
// ends, as worker does by awaiting it in place. Every failing path closes the connection, and the
// next call then connects again.
asio::awaitable<Outcome> exchange(Connection& c, const tcp::endpoint& proxy, const Kind& kind, std::uint64_t index,
                                  const Options& options) {
  Outcome out;
  const auto limit = std::chrono::seconds(options.client_timeout_secs);
  // The connection of the previous exchange is reused if it was left open, so many requests share
  // one connection and the proxy's keep-alive handling is exercised.
  if (!c.open) {
    c.stream.expires_after(limit);
    auto [ec] = co_await c.stream.async_connect(proxy, use_tuple);
    if (ec) {
      out.error = ec;
      c.close();
      co_return out;
    }
    beast::error_code ignored;
    // Small writes go out at once instead of waiting for an acknowledgement. A failure to set the
    // option changes only the timing and is ignored.
    c.stream.socket().set_option(tcp::no_delay(true), ignored);
    c.open = true;
  }

  const std::string head = request_head(kind, index, options.run_id);
  c.stream.expires_after(limit);
  beast::error_code write_error;
  if (kind.spec.shape == BodyShape::OversizeChunked) {
    // The body travels as a single chunk whose size is given in hexadecimal: 2,097,153 bytes
    // become 200001.
    const std::string chunk_head = fmt::format("{:x}\r\n", kind.body.size());
    // The buffers only point at the strings, which live in the coroutine frame until the write has
    // finished. The last one ends the chunk and adds the empty final chunk; its length of 7 is
    // given explicitly because the literal would otherwise contribute its terminating zero byte.
    const std::array<asio::const_buffer, 4> buffers = {asio::buffer(head), asio::buffer(chunk_head),
                                                       asio::buffer(kind.body), asio::buffer("\r\n0\r\n\r\n", 7)};
    auto [ec, n] = co_await asio::async_write(c.stream, buffers, use_tuple);
    write_error = ec;
  } else {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(kind.body)};
    auto [ec, n] = co_await asio::async_write(c.stream, buffers, use_tuple);
    write_error = ec;
  }
  if (kind.spec.leave_at_once) {
    out.error = write_error;
    // Left on purpose only if the whole request was written. After a failed write the proxy may
    // never have seen a full request, and account then treats it as an exchange without an answer.
    out.left = !write_error;
    c.close();
    co_return out;
  }
  // A refused oversized body may be answered, and the connection closed, before all of it is
  // written: read the answer all the same.
  const bool oversize = kind.spec.shape == BodyShape::Oversize || kind.spec.shape == BodyShape::OversizeChunked;
  if (write_error && !oversize) {
    out.error = write_error;
    c.close();
    co_return out;
  }

  http::response_parser<http::string_body> parser;
  // Beast limits the size of a response body by default. The limit is lifted so that the huge
  // answers are judged by what the proxy does with them and not by this client's parser.
  parser.body_limit(boost::none);
  c.stream.expires_after(limit);
  // The head is read separately, because status and content type are needed even when the body
  // breaks off later, and because a leaving client has to decide before the body is read.
  if (auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, use_tuple); ec) {
    out.error = ec;
    c.close();
    co_return out;
  }
  out.head = true;
  out.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::content_type); it != parser.get().end()) {
    out.content_type = std::string(it->value());
  }
  if (kind.spec.disconnect && !parser.is_done()) {
    // Waits for the first body bytes, so that the proxy is certainly in the middle of relaying
    // when the client goes. An answer that ends before any body byte also stops the loop.
    while (parser.get().body().empty() && !parser.is_done()) {
      auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, parser, use_tuple);
      if (ec) {
        out.error = ec;
        break;
      }
    }
    // An answer that was already finished is an ordinary complete one, even for a kind that meant
    // to leave. A read error is neither and is left for account to judge.
    out.left = !parser.is_done() && !out.error;
    out.complete = parser.is_done();
    out.body = parser.get().body();
    c.close();
    co_return out;
  }
  // Continues with the same parser and buffer after the head, under the deadline set before it.
  auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, use_tuple);
  out.error = ec;
  out.complete = !ec;
  // Taken over also after an error. The bytes received before a cut are what account_stream
  // measures against the cut position and searches for usage.
  out.body = std::move(parser.get().body());
  // After a write error part of the request is still unsent, so the connection can carry no
  // further request even if the answer came through whole.
  if (ec || !parser.get().keep_alive() || write_error) c.close();
  co_return out;
}

// A plain GET for the endpoints that are checked at the end, on a connection of its own.
asio::awaitable<std::pair<unsigned, std::string>> get(const tcp::endpoint& where, std::string target) {
  // A failure of any step is returned as status 0 with the error text in place of the body, so
  // callers test the status alone and can print the reason.
  Connection c(co_await asio::this_coro::executor);
  // One deadline of 10 seconds for connect, write and read together, so a proxy that hangs after
  // the load cannot hold up the report.
  c.stream.expires_after(std::chrono::seconds(10));
  if (auto [ec] = co_await c.stream.async_connect(where, use_tuple); ec) co_return std::pair{0u, ec.message()};
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(false);
  if (auto [ec, n] = co_await http::async_write(c.stream, request, use_tuple); ec) {
    co_return std::pair{0u, ec.message()};
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, use_tuple); ec) {
    co_return std::pair{0u, ec.message()};
  }
  c.close();
  co_return std::pair{parser.get().result_int(), parser.get().body()};
}

// ---------------------------------------------------------------------------------------------
// The process under test, seen through /proc.

long rss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The conversion skips the blanks before the number and stops at the unit after it, so "VmRSS:
    // 51200 kB" gives 51200.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Also reached when the process is gone and the file cannot be opened. The memory check rejects
  // a reference that is not positive, so a failed sample there does not pass for a small one.
  return -1;
}

// The two socket counts are parts of total, told apart by port number only. Files, pipes and
// sockets that fit neither are found in total alone.
struct FdCount {
  std::size_t total = 0;
  std::size_t upstream = 0;  // sockets connected to one of the fakes: the client pool's connections
  std::size_t clients = 0;   // sockets connected from a client to the proxy's port
};

// Socket inode -> (local port, remote port) of the IPv4 and IPv6 TCP tables.
std::map<std::string, std::pair<unsigned, unsigned>> tcp_ports(int pid) {
  // Keyed by the inode because that number is also in the link text of a descriptor under /proc,
  // which lets count_fds find the ports of a socket.
  std::map<std::string, std::pair<unsigned, unsigned>> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    // The first line of each table holds the column titles and is dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // All columns up to the inode have to be read, since the extraction goes by position.
      // Anything after it on the line is ignored.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The port follows the last colon in hexadecimal: 0100007F:1F90 gives 8080. Cutting at the
      // last colon works for the longer addresses of the tcp6 table too.
      const auto port = [](const std::string& address) {
        return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      // Inode 0 belongs to connections that no process holds any more, such as those in TIME_WAIT.
      // They have no descriptor, and all of them would share one key.
      if (!inode.empty() && inode != "0") ports[inode] = {port(local), port(remote)};
    }
  }
  return ports;
}

FdCount count_fds(int pid, unsigned proxy_port, const std::set<unsigned>& fake_ports) {
  FdCount count;
  // The table is read once before the descriptors are walked. A socket opened in between is not
  // found in it and raises total only, so a count taken while connections come and go is
  // approximate.
  const auto ports = tcp_ports(pid);
  std::error_code ec;
  // The error code keeps an unreadable directory from throwing at the start; the loop is then
  // empty and total stays 0.
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    ++count.total;
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    // Cuts the inode out of the link text. "socket:[12345]" has 14 characters, so 5 are taken from
    // position 8, which leaves 12345.
    const auto found = ports.find(target.substr(8, target.size() - 9));
    if (found == ports.end()) continue;
    if (fake_ports.count(found->second.second)) ++count.upstream;
    // The listening socket has the proxy's port too, but its remote port is 0. Without the second
    // condition it would be counted as a client.
    if (found->second.first == proxy_port && found->second.second != 0) ++count.clients;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// The run.

std::uint64_t mix(std::uint64_t x) {
  // The steps of SplitMix64: neighbouring indices give unrelated values, and the same index gives
  // the same value in every run. The unsigned overflow is intended and well defined.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The state all workers share. It needs no locks, because one thread runs the io_context and a
// coroutine gives way only at a co_await, of which account and progress have none. Running the
// context on more threads would break the counts.
struct Run {
  Options options;
  tcp::endpoint proxy;
  std::vector<Kind> kinds;
  std::vector<std::size_t> by_weight;  // 10,000 slots naming kinds
  Counts counted;
  // The index of the next request to send; done below counts those already accounted. The gap
  // between them is the number of requests on their way.
  std::uint64_t next = 0;
  std::uint64_t done = 0;
  std::uint64_t sample_every = 1;
  // Pairs of requests done and resident KiB, in rising order. run_all enters the sample at 0
  // before the load, so the list is not empty when its last element is read.
  std::vector<std::pair<std::uint64_t, long>> rss_curve;
  std::vector<std::string> failures;
  // Stops every worker after its current request. Otherwise each remaining request would fail in
  // turn against a port nobody listens on.
  bool proxy_gone = false;
  // Counts every case, whereas failures keeps the text of the first few only. The total is
  // reported at the end of the run.
  std::uint64_t unexplained = 0;
  std::uint64_t relay_errors = 0;

  std::size_t kind_of(std::uint64_t index) const {
    if (index < kinds.size()) return index;  // every kind at least once, even in a short run
    // Depends on the index alone and not on which worker takes it, so two runs with the same
    // number of requests send the same mix, however the answers interleave.
    return by_weight[mix(index) % by_weight.size()];
  }

  // Creates the entry on first use. It must be called only where the proxy also books something
  // under that name, because even an entry full of zeros is expected to be in /stats.
  ModelCounts& model(const std::string& name) { return counted.per_model[name]; }

  // One whole answer counted by the proxy: a request and its usage, for a group and the model.
  void record_whole(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output, const std::string& name,
                    std::uint64_t prompt, std::uint64_t completion) {
    // The references pick the group, so the same lines serve bypass, local model and pipeline.
    // Group and model are raised together, which keeps the per-model figures in step with the
    // group totals.
    ++requests;
    input += prompt;
    output += completion;
    ModelCounts& m = model(name);
    ++m.requests;
    m.input_tokens += prompt;
    m.output_tokens += completion;
  }

  // The proxy's counting for one observed answer.
  void account(Kind& kind, const Outcome& out) {
    const KindSpec& spec = kind.spec;
    ++kind.sent;
    // Returns before requests_processed is raised. If the proxy did count such a request, the
    // comparison with /stats shows one more than expected.
    if (spec.road == Road::Rejected) {
      // Refused before the handler: counted nowhere. A refused oversized body may come back as a
      // reset connection instead of the 413.
      const bool oversize = spec.shape == BodyShape::Oversize || spec.shape == BodyShape::OversizeChunked;
      // Any status of the 400 range is accepted; the particular code in the label is not compared.
      if (out.head && out.status >= 400 && out.status < 500) {
        ++kind.rejected;
      } else if (!out.head && oversize) {
        ++kind.rejected;
      } else {
        ++kind.transport_failures;
        note_unexplained(kind, out);
      }
      return;
    }
    // If writing the request failed, left is false and the case falls through to the branch for a
    // missing head.
    if (spec.leave_at_once && out.left) {
      account_left_at_once(kind);
      return;
    }
    if (!out.head) {
      // Whether the proxy parsed (and counted) this request cannot be known: the run cannot be
      // judged exactly any more, so this is a failure of its own.
      ++kind.transport_failures;
      note_unexplained(kind, out);
      return;
    }
    // From here on the proxy has answered, so the request is counted as processed even if the
    // answer is an error. The more specific counters follow depending on the road.
    ++counted.requests_processed;
    // All three signs are needed to tell the proxy's own error from a 502 of the upstream that it
    // only relayed. The relayed one is still counted as an upstream answer, while the proxy's own
    // adds nothing further to a whole request.
    const bool proxy_error = out.body.find(R"("code":"UPSTREAM_ERROR")") != std::string::npos &&
                             out.content_type == "application/json" && out.status == 502;
    if (spec.road == Road::StreamLocal || spec.road == Road::StreamRemote) {
      account_stream(kind, out, proxy_error);
      return;
    }
    // Unlike a stream, a whole answer is never expected to break off, not even when the fake cuts
    // it: the proxy has yet to send its head when it notices and can still answer with an error.
    if (!out.complete) {
      ++kind.transport_failures;
      note_unexplained(kind, out);
      return;
    }
    if (proxy_error) {
      ++kind.proxy_errors;
      return;
    }
    (out.status >= 200 && out.status < 300 ? kind.ok : kind.relayed_error_status) += 1;
    // A body that is no JSON comes back discarded and gives 0 for both figures. The roads below
    // differ in whether such an answer still counts as a request.
    const json doc = json::parse(out.body, nullptr, false);
    const std::uint64_t prompt = usage_figure(doc, "prompt_tokens");
    const std::uint64_t completion = usage_figure(doc, "completion_tokens");
    switch (spec.road) {
      case Road::Bypass:
        // Counted even if the body is no JSON, then with 0 tokens. An error status counts as well:
        // a relayed 429 raises bypass_requests like a 200 does. The tokens join the remote fields
        // that the pipeline also uses.
        record_whole(counted.bypass_requests, counted.remote_input_tokens, counted.remote_output_tokens, kind.model,
                     prompt, completion);
        break;
      case Road::LocalPassthrough:
        // An answer that is no JSON counts as processed and nothing more on this road, and
        // likewise in the pipeline below.
        if (doc.is_discarded()) break;
        record_whole(counted.llm_requests, counted.llm_input_tokens, counted.llm_output_tokens, options.local_model,
                     prompt, completion);
        break;
      case Road::Pipeline: {
        if (doc.is_discarded()) break;
        // The pipeline's local route is answered by the local model and counted as its traffic.
        if (out.body.find(R"("system_fingerprint":"fake-local")") != std::string::npos) {
          ++kind.local_answers;
          // Booked under the configured local model and not under the name the client sent,
          // because that is the model that answered.
          record_whole(counted.llm_requests, counted.llm_input_tokens, counted.llm_output_tokens, options.local_model,
                       prompt, completion);
          break;
        }
        // Whatever lacks the local fingerprint is counted as remote. The decision rests on the
        // answer received, not on the intent in the kind's message.
        record_whole(counted.remote_requests, counted.remote_input_tokens, counted.remote_output_tokens, kind.model,
                     prompt, completion);
        break;
      }
      // Streams and rejected bodies have returned earlier, so these values do not get here.
      default:
        break;
    }
  }

  // Read whole before the client left, the request was counted on arrival; a stream also when it
  // was sent. Its upstream call fails, which counts nothing more on any road.
  void account_left_at_once(Kind& kind) {
    // Relies on exchange setting left only after the full request was written. No tokens are
    // added, since no usage was seen.
    ++counted.requests_processed;
    ++kind.disconnects;
    if (kind.spec.road == Road::StreamRemote) {
      ++counted.remote_stream_requests;
      ++model(kind.model).stream_requests;
    }
  }

  void account_stream(Kind& kind, const Outcome& out, bool proxy_error) {
    // The road fixes the group in which the stream is counted as a request, and a fallback does
    // not change that. Only the tokens follow the model that really answered.
    const bool local = kind.spec.road == Road::StreamLocal;
    // Counted once before it is sent, whatever happens after.
    if (local) {
      ++counted.llm_stream_requests;
      ++model(options.local_model).stream_requests;
    } else {
      ++counted.remote_stream_requests;
      ++model(kind.model).stream_requests;
    }
    // No return yet: the stream was counted above, and usage in the part already received would
    // still have to be added.
    if (out.left) ++kind.disconnects;
    // The content type tells a relayed stream from an answer sent whole. It is compared exactly,
    // so an added charset parameter would make a stream look like a whole answer.
    const bool relayed = out.content_type == "text/event-stream";
    if (!relayed) {
      // A whole answer: the proxy's own error, a local 400 or a failed fallback. Nothing of it
      // passes the tap.
      if (!out.complete) {
        ++kind.transport_failures;
        note_unexplained(kind, out);
      } else if (proxy_error) {
        ++kind.proxy_errors;
      } else {
        ++kind.relayed_error_status;
      }
      return;
    }
    // The remote's fingerprint on a local road shows that the proxy turned to the remote after the
    // local model refused.
    const bool fallback = local && out.body.find(R"("system_fingerprint":"fake-remote")") != std::string::npos;
    if (fallback) ++kind.fallbacks;
    const bool tap_local = local && !fallback;
    // For example, a fallback whose usage event says 12 and 5 raises llm_stream_requests and the
    // local model's stream_requests by 1, but adds 12 and 5 to the remote stream tokens and to the
    // entry of the client's model name.
    const std::string& tap_model = tap_local ? options.local_model : kind.model;
    for (const Usage& usage : stream_usage(out.body)) {
      if (tap_local) {
        counted.llm_stream_input_tokens += usage.prompt;
        counted.llm_stream_output_tokens += usage.completion;
      } else {
        counted.remote_stream_input_tokens += usage.prompt;
        counted.remote_stream_output_tokens += usage.completion;
      }
      ModelCounts& m = model(tap_model);
      m.input_tokens += usage.prompt;
      m.output_tokens += usage.completion;
    }
    // Placed after the usage and before the check for completeness: a stream the client itself
    // abandoned is unfinished too, but must not be counted as a mid-stream error.
    if (out.left) return;
    if (!out.complete) {
      // Each relayed stream that breaks off without the client leaving is one mid-stream error in
      // /stats, whatever broke it.
      ++kind.cut_streams;
      ++counted.stream_mid_errors;
      // The fake sent exactly that many bytes; fewer arrive only when it was stopped meanwhile.
      if (kind.cut_at && out.body.size() == *kind.cut_at) ++kind.cut_exact;
      // With a cut at 400, a body of 400 bytes is exact and one of 380 is accepted as stopped
      // early. One of 401 cannot have come from the fake, so the proxy must have added or repeated
      // something.
      if (kind.cut_at && out.body.size() > *kind.cut_at) {
        note_relay_error(kind, fmt::format("{} bytes relayed of a stream cut at {}", out.body.size(), *kind.cut_at));
      }
      return;
    }
    (out.status >= 200 && out.status < 300 ? kind.ok : kind.relayed_error_status) += 1;
    // An event stream with an error status has no fixed form to check, so it is only tallied.
    if (out.status != 200) return;
    // A finished stream holds every event of the fake once, in order, and ends with [DONE].
    std::size_t data_lines = 0;
    // Counts the prefix wherever it stands, not only at the start of a line. Text in an event that
    // contained it would raise the count.
    for (std::size_t at = 0; (at = out.body.find("data: ", at)) != std::string::npos; at += 6) ++data_lines;
    // A usage event is expected unless the client turned it off, also when the client said nothing
    // about it. After a fallback it is expected in any case.
    const bool usage_asked = fallback || kind.spec.include_usage.value_or(true);
    // With the default of 5 events this gives 5 + 2 + 1 = 8 lines, and 7 with usage turned off. A
    // lost or repeated event changes the number, and the check of the ending catches a stream that
    // closes without its last line.
    const std::size_t expected_lines = kind.events + 2 + (usage_asked ? 1 : 0);
    if (data_lines != expected_lines || !out.body.ends_with("data: [DONE]\n\n")) {
      note_relay_error(kind, fmt::format("a finished stream of {} bytes with {} data lines, {} expected",
                                         out.body.size(), data_lines, expected_lines));
    }
  }

  void note_relay_error(const Kind& kind, const std::string& what) {
    ++relay_errors;
    // The cap, shared with note_unexplained, keeps a broken run from filling the report with
    // thousands of equal lines. The total is added at the end, so the run fails with or without
    // the text.
    if (failures.size() < 20) failures.push_back(fmt::format("{}: {}", kind.spec.label, what));
  }

  void note_unexplained(const Kind& kind, const Outcome& out) {
    ++unexplained;
    // A refused connection means nobody listens on the port. Resets and time-outs do not set the
    // flag, because a living proxy can cause them too.
    if (out.error == asio::error::connection_refused) proxy_gone = true;
    if (failures.size() < 20) {
      failures.push_back(fmt::format("{}: no usable answer ({}{})", kind.spec.label,
                                     out.error ? out.error.message() : "incomplete body",
                                     out.head ? fmt::format(", status {}", out.status) : ""));
    }
  }

  // Called once per request whatever its outcome. The reads of /proc and the file writes block the
  // only thread for a moment, which is why both are done at intervals.
  void progress() {
    ++done;
    // A run of 1,000,000 requests with the default interval of 50,000 gives 20 samples besides the
    // one at 0. The second condition makes sure the end is sampled when the number is no multiple
    // of the interval.
    if (done % sample_every == 0 || done == options.requests) {
      rss_curve.emplace_back(done, rss_kib(options.proxy_pid));
    }
    if (!options.progress_file.empty() && (done % 500 == 0 || done == options.requests)) {
      // Written aside and renamed, so that a reader never sees a half-written file.
      const std::string aside = options.progress_file + ".new";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before it is renamed.
      std::ofstream(aside, std::ios::trunc) << done << "\n";
      std::error_code ignored;
      std::filesystem::rename(aside, options.progress_file, ignored);
    }
  }

  // Sends one request after the other on its own connection, so the number of workers is the upper
  // bound of requests under way at once.
  asio::awaitable<void> worker() {
    Connection c(co_await asio::this_coro::executor);
    while (next < options.requests && !proxy_gone) {
      // The test above and this increment have no co_await between them, so no two workers take
      // the same index and none goes past the end.
      const std::uint64_t index = next++;
      // This reference is held across the exchange, so the vector of kinds must not grow while
      // workers run. Several workers may hold the same kind.
      Kind& kind = kinds[kind_of(index)];
      const Outcome out = co_await exchange(c, proxy, kind, index, options);
      account(kind, out);
      progress();
    }
    c.close();
  }
};

// Takes the idle figures first, runs the load to its end, then makes its checks one after the
// other. A failed check adds a line to failures and does not return, so one report shows
// everything that went wrong. The exit status is set at the very end only.
asio::awaitable<void> run_all(Run& run, int& status) {
  auto executor = co_await asio::this_coro::executor;
  const Options& options = run.options;
  const unsigned proxy_port = run.proxy.port();
  std::set<unsigned> fake_ports;
  for (const std::string& fake : {options.local_fake, options.remote_fake}) {
    if (!fake.empty()) fake_ports.insert(parse_endpoint(fake).port());
  }

  // Taken before the first worker connects: this is the idle count the descriptor checks compare
  // with, so nothing here may contact the proxy earlier.
  const FdCount fds_before = count_fds(options.proxy_pid, proxy_port, fake_ports);
  const long rss_start = rss_kib(options.proxy_pid);
  run.rss_curve.emplace_back(0, rss_start);
  fmt::print("soak: {} requests, {} connections, {} kinds of request; proxy pid {}: {} open fds, VmRSS {} KiB\n",
             options.requests, options.connections, run.kinds.size(), options.proxy_pid, fds_before.total, rss_start);
  // Output to a file or pipe is buffered, so without the flush this line would not appear until
  // much later in a long run.
  std::fflush(stdout);

  const auto started = Clock::now();
  unsigned running = options.connections;
  // Serves as a signal and not as a clock: its time never comes, and the last worker to finish
  // cancels it.
  asio::steady_timer all_done(executor, Clock::time_point::max());
  for (unsigned i = 0; i < options.connections; ++i) {
    // The handler refers to locals of this coroutine, which stay alive because it waits for the
    // last worker below.
    asio::co_spawn(executor, run.worker(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          // One failed worker does not stop the others, which take over the remaining requests,
          // but it fails the run.
          run.failures.push_back(fmt::format("load worker failed: {}", ex.what()));
        }
      }
      // Counted down after a failure as well, otherwise the wait below would never end.
      if (--running == 0) all_done.cancel();
    });
  }
  // The cancelled wait completes with an error, which use_tuple returns as a value. It is the
  // normal way on and is not looked at.
  co_await all_done.async_wait(use_tuple);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // ---- Per road and kind.
  fmt::print("\nload: {} requests in {:.1f} s ({:.0f} requests/s)\n", run.done, seconds,
             static_cast<double>(run.done) / seconds);
  fmt::print("{:<46} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "kind (road; fault)", "sent", "2xx",
             "relayed", "proxyerr", "refused", "local", "cut", "left");
  std::map<std::string, std::uint64_t> per_road, per_fault;
  // The roads are listed by hand, so one added to the enumeration has to be added here too, or its
  // kinds would be missing from the table and the totals.
  for (const Road road : {Road::Bypass, Road::LocalPassthrough, Road::Pipeline, Road::StreamRemote,
                          Road::StreamLocal, Road::Rejected}) {
    fmt::print("{}\n", road_name(road));
    for (const Kind& kind : run.kinds) {
      if (kind.spec.road != road) continue;
      per_road[road_name(road)] += kind.sent;
      // Ordinary kinds have an empty fault and stay out of these totals.
      if (!kind.spec.fault.empty()) per_fault[kind.spec.fault] += kind.sent;
      fmt::print("  {:<44} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}{}{}\n", kind.spec.label, kind.sent,
                 kind.ok, kind.relayed_error_status, kind.proxy_errors, kind.rejected, kind.local_answers,
                 kind.cut_streams, kind.disconnects, kind.fallbacks ? fmt::format("  fallbacks {}", kind.fallbacks) : "",
                 kind.transport_failures ? fmt::format("  NO ANSWER {}", kind.transport_failures) : "");
    }
  }
  std::uint64_t cut = 0, cut_exact = 0;
  for (const Kind& kind : run.kinds) {
    if (!kind.cut_at) continue;
    // cut_exact is raised only together with cut_streams, so the difference printed below cannot
    // wrap around.
    cut += kind.cut_streams;
    cut_exact += kind.cut_exact;
  }
  fmt::print("\nstreams cut by the fake: {} ended after exactly the bytes it sent, {} earlier (it was stopped"
             " meanwhile), none later\n",
             cut_exact, cut - cut_exact);
  fmt::print("\nrequests per road:");
  for (const auto& [road, n] : per_road) fmt::print("  {}: {};", road, n);
  fmt::print("\nfaults injected by request:");
  for (const auto& [fault, n] : per_fault) fmt::print("  {}: {};", fault, n);
  fmt::print("\n");

  // ---- The proxy is still there.
  const auto [health_status, health_body] = co_await get(run.proxy, "/health");
  const bool healthy = health_status == 200 && health_body.find("healthy") != std::string::npos;
  // If nobody answered, the status is 0 and the text printed is the connection error.
  fmt::print("\n/health after the load: {} {}\n", health_status, healthy ? "(healthy)" : health_body);
  if (!healthy) run.failures.push_back("the proxy does not answer /health any more");

  // ---- /stats against the count kept here.
  const auto [stats_status, stats_body] = co_await get(run.proxy, "/stats");
  // Asked for after the last worker has finished, so the client's count no longer changes while
  // the two are compared.
  const json actual = json::parse(stats_body, nullptr, false);
  const json expected = run.counted.to_stats();
  std::vector<std::string> differences;
  if (stats_status != 200 || actual.is_discarded()) {
    differences.push_back(fmt::format("/stats answered {} {}", stats_status, stats_body.substr(0, 200)));
  } else {
    differences = compare_stats(expected, actual);
  }
  // The counters are the 2 of local, 11 of remote and 7 of llm plus requests_processed, 21 in all,
  // among them the derived totals.
  fmt::print("\n/stats against the client's own count ({} counters and {} models compared):\n",
             expected["local"].size() + expected["remote"].size() + expected["llm"].size() + 1,
             expected["per_model"].size());
  for (const char* group : {"local", "remote", "llm"}) {
    for (const auto& [key, value] : expected[group].items()) {
      // Guarded at each level so that the table is printed even if /stats gave nothing usable; the
      // missing figures then read "absent". The verdict comes from compare_stats, and this loop
      // only shows the values.
      const json proxy_value = actual.is_object() && actual.contains(group) && actual[group].contains(key)
                                   ? actual[group][key]
                                   : json("absent");
      fmt::print("  {:<32} counted {:>12}  /stats {:>12}{}\n", fmt::format("{}.{}", group, key), value.dump(),
                 proxy_value.dump(), proxy_value == value ? "" : "   <-- differs");
    }
  }
  fmt::print("  {:<32} counted {:>12}  /stats {:>12}\n", "requests_processed",
             expected["requests_processed"].dump(),
             actual.is_object() && actual.contains("requests_processed") ? actual["requests_processed"].dump() : "?");
  if (differences.empty()) {
    fmt::print("  every counter and every per-model entry agrees exactly\n");
  } else {
    fmt::print("  {} differences:\n", differences.size());
    for (const std::string& d : differences) fmt::print("    {}\n", d);
    // One entry in failures for all differences together, since they have just been printed one by
    // one.
    run.failures.push_back(fmt::format("/stats differs from the client's count in {} places", differences.size()));
  }

  // ---- The client's authorization reaches the remote only, and the logs never.
  for (const auto& [fake, must_hold] : {std::pair{options.local_fake, false}, std::pair{options.remote_fake, true}}) {
    if (fake.empty()) continue;
    const auto [status_code, records] = co_await get(parse_endpoint(fake), "/_fake/requests");
    const bool holds = records.find(fmt::format("Bearer soak-{}-", options.run_id)) != std::string::npos;
    // Tells an empty record from one without the token. A remote that received nothing cannot have
    // seen the authorization and is not a failure, but a local fake that holds the token is one in
    // any case.
    const bool any = records.find(R"("requests":[])") == std::string::npos;
    if (status_code != 200) {
      run.failures.push_back(fmt::format("the fake at {} does not answer: {}", fake, status_code));
    } else if (holds != must_hold && (any || !must_hold)) {
      run.failures.push_back(fmt::format("the fake at {} {} the client's authorization", fake,
                                         must_hold ? "never received" : "received"));
    }
  }

  // ---- No request reached the remote twice (each carries its own authorization).
  if (!options.chaos.empty()) {
    const auto [status_code, counts_body] = co_await get(parse_endpoint(options.chaos), "/_chaos/counts");
    const json counts = json::parse(counts_body, nullptr, false);
    if (status_code != 200 || counts.is_discarded()) {
      run.failures.push_back(fmt::format("soak-chaos does not answer: {} {}", status_code, counts_body));
    } else {
      fmt::print("\nPOSTs received by the remote: {}, of them sent twice: {}\n", counts["posts"].dump(),
                 counts["duplicate_posts"].dump());
      // The comparison is with the JSON value itself, so a missing member, which is null, counts
      // as unequal to 0 and fails as well.
      if (counts["duplicate_posts"] != 0) {
        run.failures.push_back(fmt::format("{} requests reached the remote twice", counts["duplicate_posts"].dump()));
      }
    }
  }

  // ---- Open descriptors back at the idle count.
  FdCount fds_after = count_fds(options.proxy_pid, proxy_port, fake_ports);
  // The proxy closes its side of the client connections as it notices them gone.
  for (int i = 0; i < 100 && fds_after.total - fds_after.upstream != fds_before.total; ++i) {
    // Up to 100 pauses of 100 ms, so the proxy has about 10 seconds to notice the closed client
    // connections. The loop ends as soon as the count fits.
    asio::steady_timer pause(executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(use_tuple);
    fds_after = count_fds(options.proxy_pid, proxy_port, fake_ports);
  }
  fmt::print("\nopen fds of the proxy: {} before the load; {} after it, of which {} idle pooled connections to the"
             " fakes and {} client connections\n",
             fds_before.total, fds_after.total, fds_after.upstream, fds_after.clients);
  // With 40 open before, 55 after the load of which 15 are connected to the fakes gives 40 and
  // passes; 56 would give 41 and fail. A count below the idle one fails too, as the test is for
  // equality.
  if (fds_after.total - fds_after.upstream != fds_before.total) {
    run.failures.push_back(fmt::format("fd leak: {} open after the load less {} pooled = {}, {} before",
                                       fds_after.total, fds_after.upstream, fds_after.total - fds_after.upstream,
                                       fds_before.total));
  } else if (options.fd_wait_secs > 0) {
    // The pool closes a connection after 30 s idle: wait for that, and the count must be the
    // idle one outright.
    const auto deadline = Clock::now() + std::chrono::seconds(options.fd_wait_secs);
    // Here the pooled connections are no longer subtracted, so they have to be closed as well. The
    // wait ends at the deadline at the latest.
    while (fds_after.total != fds_before.total && Clock::now() < deadline) {
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      fds_after = count_fds(options.proxy_pid, proxy_port, fake_ports);
    }
    fmt::print("open fds after waiting for the pool's idle time-out: {} ({} pooled)\n", fds_after.total,
               fds_after.upstream);
    if (fds_after.total != fds_before.total) {
      run.failures.push_back(fmt::format("fds not back to {} after {} s: {}", fds_before.total, options.fd_wait_secs,
                                         fds_after.total));
    }
  }

  // ---- Resident memory: flat after the warm-up.
  fmt::print("\nVmRSS of the proxy (KiB) by requests done:\n");
  // Printed for information; a peak in the middle of the run is not judged.
  long peak = 0;
  for (const auto& [at, kib] : run.rss_curve) {
    peak = std::max(peak, kib);
    // One mark for every 2048 KiB, so 51200 KiB draw 25. A failed sample of -1 draws none.
    fmt::print("  {:>9} {:>9}  {}\n", at, kib, std::string(static_cast<std::size_t>(std::max(0L, kib / 2048)), '#'));
  }
  // The reference is the sample at a fifth of the run, after the warm-up; the last sample may be
  // at most 10% above it.
  const std::uint64_t warm = options.requests / 5;
  // Stays -1 if the run ended before a fifth of it was done, and the check below then fails
  // instead of passing without a reference.
  long reference = -1;
  for (const auto& [at, kib] : run.rss_curve) {
    // With 1,000,000 requests and samples every 50,000, the sample at 200,000 is taken. The second
    // condition matters below 5 requests, where the integer division gives 0 and the sample from
    // before the load would otherwise serve.
    if (at >= warm && at > 0) {
      reference = kib;
      break;
    }
  }
  const long last = run.rss_curve.back().second;
  // A reference of 80,000 KiB with the default growth allows 88,000 KiB.
  const long allowed = static_cast<long>(static_cast<double>(reference) * (1.0 + options.rss_growth_limit));
  fmt::print("flat: last {} KiB against {} KiB at {}% of the run (limit {} KiB, +{:.0f}%); peak {} KiB\n", last,
             reference, 20, allowed, options.rss_growth_limit * 100, peak);
  if (reference <= 0 || last > allowed) {
    run.failures.push_back(fmt::format("resident memory grew: {} KiB at the end, {} KiB after the warm-up", last,
                                       reference));
  }

  fmt::print("\n");
  // The totals are added here because the list of single cases stops at 20. They also ensure that
  // one such case is enough to fail the run.
  if (run.relay_errors > 0) {
    run.failures.push_back(fmt::format("{} streams were not relayed as the fake sent them", run.relay_errors));
  }
  if (run.unexplained > 0) {
    run.failures.push_back(fmt::format("{} requests got no usable answer", run.unexplained));
  }
  // The only place that decides between pass and fail; every check above reports through this
  // list.
  if (run.failures.empty()) {
    fmt::print("SOAK PASSED: {} requests, /stats agrees exactly, healthy, fds {} -> {}, VmRSS {} -> {} KiB\n",
               run.done, fds_before.total, fds_after.total, reference, last);
    status = 0;
  } else {
    fmt::print("SOAK FAILED:\n");
    for (const std::string& f : run.failures) fmt::print("  {}\n", f);
    status = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Soak load: mixed chat requests with injected faults, checked against /stats", "soak-load"};
  app.add_option("--proxy", options.proxy, "host:port of the proxy")->required();
  app.add_option("--proxy-pid", options.proxy_pid, "process id of the proxy")->required();
  app.add_option("--local-model", options.local_model, "the proxy's llm.model")->capture_default_str();
  app.add_option("--local-fake", options.local_fake, "host:port of the fake local model");
  app.add_option("--remote-fake", options.remote_fake, "host:port of the fake remote upstream");
  app.add_option("--chaos", options.chaos, "host:port of soak-chaos in front of the remote fake");
  app.add_option("-n,--requests", options.requests, "requests to send")->capture_default_str();
  app.add_option("-c,--connections", options.connections, "concurrent connections")->capture_default_str();
  app.add_option("--sample-every", options.sample_every, "requests between memory samples (0: a twentieth)");
  app.add_option("--progress-file", options.progress_file, "file that holds the number of requests done");
  app.add_option("--run-id", options.run_id, "marks this run's authorization tokens")->capture_default_str();
  app.add_option("--fd-wait", options.fd_wait_secs, "seconds to wait for the pool's idle connections to close")
      ->capture_default_str();
  app.add_option("--rss-growth", options.rss_growth_limit, "allowed growth of VmRSS after the warm-up")
      ->capture_default_str();
  // Returns from main when the arguments do not fit or help was asked for, so nothing below runs
  // then.
  CLI11_PARSE(app, argc, argv);

  Run run;
  // A copy. Options adjusted after this line have to be written to run.options as well, as is done
  // for the connections.
  run.options = options;
  run.proxy = parse_endpoint(options.proxy);
  for (KindSpec& spec : kind_specs()) run.kinds.push_back(build_kind(std::move(spec), options.local_model));
  for (std::size_t i = 0; i < run.kinds.size(); ++i) {
    // Repeats the index of a kind once for each unit of its weight, so that a uniform pick of a
    // slot becomes a weighted pick of a kind.
    for (unsigned w = 0; w < run.kinds[i].spec.weight; ++w) run.by_weight.push_back(i);
  }
  // At least 1, since progress divides by it: for 10 requests the twentieth would be 0. Every
  // request is then sampled.
  run.sample_every = options.sample_every ? options.sample_every : std::max<std::uint64_t>(1, options.requests / 20);
  // With 0 connections no worker would start, and none would ever end the wait in run_all.
  options.connections = std::max(1u, options.connections);
  run.options.connections = options.connections;

  // Declared after run, so it is destroyed first, along with any coroutine that still refers to
  // run. The single thread calling it below is what lets Run do without locks.
  asio::io_context io(1);
  // The exit status if run_all does not get to its verdict: 0 means passed, 1 a failed check and 2
  // that the client itself broke down.
  int status = 2;
  asio::co_spawn(io, run_all(run, status), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fmt::print("soak-load failed: {}\n", ex.what());
      status = 2;
    }
  });
  // Returns when no work is left, that is, after run_all and all the workers have finished.
  io.run();
  return status;
}
