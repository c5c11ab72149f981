// The local model's answers turned into Messages answers, on arbitrary bytes taken both as a whole
// chat answer and as a chat event stream.
//
// A whole answer gives a Messages answer or none; the answer is one JSON object of the Messages
// shape. A stream gives the same events however its pieces are cut (whole, a byte at a time, in
// random pieces), as long as no line is longer than the line splitter keeps; the events are the
// ones the SDKs parse: "event: TYPE" and "data: JSON" whose type is TYPE, message_start first,
// content blocks numbered from 0 each opened, given deltas of its own kind and closed before the
// next, then message_delta and message_stop last, exactly when the stream said it was done.

#include "fuzz_check.hpp"
#include "pieces.hpp"
#include "platform/sse_lines.hpp"
#include "server/anthropic.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using quorvant::anthropic::StreamTranslator;

const std::vector<std::string> kStopSequences = {"END", "\n\nHuman:"};

// A member of an object; null when there is none (a const json's operator[] requires one).
const json& member(const json& value, const char* key) {
  static const json kNone;
  if (!value.is_object()) return kNone;
  const auto found = value.find(key);
  return found == value.end() ? kNone : *found;
}

bool is_stop_reason(const json& reason) {
  return reason == "end_turn" || reason == "max_tokens" || reason == "stop_sequence" || reason == "tool_use" ||
         reason == "refusal";
}

// The stop sequence goes with its reason: one of the request's with "stop_sequence", else null.
void check_stop(const json& reason, const json& sequence, const std::string& where) {
  FUZZ_CHECK(is_stop_reason(reason), "an unknown stop reason: " + where);
  if (reason == "stop_sequence") {
    FUZZ_CHECK(sequence.is_string() && (sequence == kStopSequences[0] || sequence == kStopSequences[1]),
               "a stop sequence the request did not have: " + where);
  } else {
    FUZZ_CHECK(sequence.is_null(), "a stop sequence without its reason: " + where);
  }
}

void check_usage(const json& usage, const std::string& where) {
  FUZZ_CHECK(usage.is_object() && usage.size() == 2 && member(usage, "input_tokens").is_number_unsigned() &&
                 member(usage, "output_tokens").is_number_unsigned(),
             "usage of another shape: " + where);
}

void check_whole(std::string_view chat_body) {
  const std::optional<std::string> answer =
      quorvant::anthropic::to_messages_answer(chat_body, "claude-local", kStopSequences);
  if (!answer) return;
  const json message = json::parse(*answer, nullptr, false);
  FUZZ_CHECK(message.is_object(), "a whole answer is no JSON object: " + *answer);
  FUZZ_CHECK(member(message, "type") == "message" && member(message, "role") == "assistant" &&
                 member(message, "model") == "claude-local",
             "a whole answer of another kind: " + *answer);
  FUZZ_CHECK(member(message, "id").is_string() && member(message, "id").get<std::string>().starts_with("msg_"),
             "a whole answer without its id: " + *answer);
  FUZZ_CHECK(member(message, "content").is_array(), "a whole answer without content: " + *answer);
  for (const json& block : member(message, "content")) {
    const bool text = member(block, "type") == "text" && member(block, "text").is_string();
    const bool tool = member(block, "type") == "tool_use" && member(block, "id").is_string() &&
                      member(block, "name").is_string() && member(block, "input").is_object();
    FUZZ_CHECK(text || tool, "a content block of another shape: " + *answer);
  }
  check_stop(member(message, "stop_reason"), member(message, "stop_sequence"), *answer);
  check_usage(member(message, "usage"), *answer);
}

std::string translate(const std::vector<std::string_view>& pieces, bool& complete) {
  StreamTranslator translator("claude-local", kStopSequences);
  std::string out;
  for (const std::string_view piece : pieces) out += translator.feed(piece);
  out += translator.finish();
  FUZZ_CHECK(translator.finish().empty(), "the closing events came twice");
  complete = translator.complete();
  return out;
}

// Where the events are in the order the SDKs follow.
struct EventOrder {
  bool started = false;
  bool stopped = false;
  bool delta_seen = false;
  std::optional<std::uint64_t> open;
  std::string open_type;
  std::uint64_t next_index = 0;

  void take(const std::string& type, const json& data, const std::string& where) {
    FUZZ_CHECK(!stopped, "an event after message_stop: " + where);
    FUZZ_CHECK(started || type == "message_start", "an event before message_start: " + where);
    FUZZ_CHECK(!delta_seen || type == "message_stop", "message_delta not followed by message_stop: " + where);
    if (type == "message_start") {
      FUZZ_CHECK(!started, "message_start twice: " + where);
      started = true;
      FUZZ_CHECK(member(member(data, "message"), "content") == json::array(), "message_start with content: " + where);
    } else if (type == "content_block_start") {
      FUZZ_CHECK(!open, "a block opened while another is open: " + where);
      FUZZ_CHECK(member(data, "index") == next_index, "a block out of turn: " + where);
      open = next_index++;
      const json& block = member(data, "content_block");
      open_type = member(block, "type").is_string() ? member(block, "type").get<std::string>() : "";
      FUZZ_CHECK(open_type == "text" || (open_type == "tool_use" && member(block, "input") == json::object()),
                 "a block of another shape: " + where);
    } else if (type == "content_block_delta") {
      FUZZ_CHECK(open && member(data, "index") == *open, "a delta for a block that is not open: " + where);
      const json& delta = member(data, "delta");
      const bool fits = open_type == "text"
                            ? member(delta, "type") == "text_delta" && member(delta, "text").is_string()
                            : member(delta, "type") == "input_json_delta" && member(delta, "partial_json").is_string();
      FUZZ_CHECK(fits, "a delta of another kind than its block: " + where);
    } else if (type == "content_block_stop") {
      FUZZ_CHECK(open && member(data, "index") == *open, "a stop for a block that is not open: " + where);
      open.reset();
    } else if (type == "message_delta") {
      FUZZ_CHECK(!open, "message_delta with a block open: " + where);
      const json& delta = member(data, "delta");
      check_stop(member(delta, "stop_reason"), member(delta, "stop_sequence"), where);
      check_usage(member(data, "usage"), where);
      delta_seen = true;
    } else {
      FUZZ_CHECK(type == "message_stop" && delta_seen, "an unknown event or message_stop alone: " + where);
      stopped = true;
    }
  }
};

void check_events(std::string_view events, bool complete) {
  const std::string all(events);
  EventOrder order;
  while (!events.empty()) {
    constexpr std::string_view kEvent = "event: ";
    constexpr std::string_view kData = "\ndata: ";
    FUZZ_CHECK(events.starts_with(kEvent), "no event line: " + all);
    const auto type_end = events.find('\n');
    const auto end = events.find("\n\n");
    FUZZ_CHECK(end != std::string_view::npos && events.substr(type_end).starts_with(kData),
               "an event without its data line: " + all);
    const std::string type(events.substr(kEvent.size(), type_end - kEvent.size()));
    const std::string_view text = events.substr(type_end + kData.size(), end - type_end - kData.size());
    const json data = json::parse(text, nullptr, false);
    FUZZ_CHECK(data.is_object() && member(data, "type") == type, "data that is not its event's: " + std::string(text));
    order.take(type, data, all);
    events.remove_prefix(end + 2);
  }
  FUZZ_CHECK(order.stopped == complete, "message_stop written and completeness disagree: " + all);
}

void check_stream(std::string_view stream) {
  for (std::string_view rest = stream; !rest.empty();) {
    const auto end = rest.find('\n');
    // A longer line is read or dropped depending on where the pieces end.
    if (std::min(end, rest.size()) > quorvant::net::SseLineSplitter::kCarryLimit) return;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  bool complete = false;
  const std::string whole = translate({stream}, complete);
  check_events(whole, complete);
  bool again = false;
  FUZZ_CHECK(translate(quorvant::fuzz::single_bytes(stream), again) == whole && again == complete,
             "byte by byte gives other events");
  FUZZ_CHECK(translate(quorvant::fuzz::random_pieces(stream), again) == whole && again == complete,
             "random pieces give other events");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_whole(bytes);
  check_stream(bytes);
  return 0;
}
