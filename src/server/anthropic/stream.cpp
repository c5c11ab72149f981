// A chat event stream from the local model, turned into the Messages events the SDKs expect.

#include "server/anthropic.hpp"
#include "server/anthropic/compose.hpp"

#include <simdjson.h>

namespace quorvant::anthropic {

namespace {

namespace dom = simdjson::dom;

// "event: TYPE\ndata: JSON\n\n"; the SDKs dispatch on the event line.
void append_event(std::string& out, std::string_view type, std::string_view json) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
}

// A content_block_delta whose delta opens with `delta_head` and ends with `text` as a string.
void append_delta(std::string& out, std::uint64_t index, std::string_view delta_head, std::string_view text) {
  std::string json = R"({"type":"content_block_delta","index":)";
  json::append_uint(json, index);
  json += R"(,"delta":)";
  json += delta_head;
  json::append_string(json, text);
  // The first brace closes the delta object that `delta_head` left open, the second the event
  // itself, so `delta_head` must stop right after a key's colon.
  json += "}}";
  append_event(out, "content_block_delta", json);
}

// {"type":"message_start","message":{...}} of a message that has no content yet.
void append_message_start(std::string& out, std::string_view id, std::string_view model) {
  std::string json = R"({"type":"message_start","message":{"id":)";
  json::append_string(json, id);
  json += R"(,"type":"message","role":"assistant","model":)";
  json::append_string(json, model);
  // The local model reports its usage only at the end; message_delta carries both figures.
  json += R"(,"content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})";
  append_event(out, "message_start", json);
}

}  // namespace

StreamTranslator::StreamTranslator(std::string model, std::vector<std::string> stop_sequences)
    : model_(std::move(model)), stop_sequences_(std::move(stop_sequences)) {}

// Until the first data line appears the bytes are also kept whole, since a server may answer with
// one plain JSON body, which only finish() can translate.
std::string StreamTranslator::feed(std::string_view piece) {
  if (!event_stream_ && !unframed_too_long_) {
    // Once over the limit the flag stays set and nothing more is kept, so finish() never parses
    // part of a body. Line translation goes on regardless.
    unframed_too_long_ = unframed_.size() + piece.size() > kWholeAnswerLimit;
    if (unframed_too_long_) {
      std::string().swap(unframed_);
    } else {
      unframed_.append(piece);
    }
  }
  std::string out;
  lines_.feed(piece, [&](std::string_view line) { on_line(line, out); });
  return out;
}

// Closes a message whose finish_reason came without a [DONE], or translates a body that never had
// a data line. A stream that broke off before either end mark gets no closing events, so it does
// not pass for a complete answer.
std::string StreamTranslator::finish() {
  std::string out;
  if (started_ && finished_ && !closed_) {
    close_message(out);
  } else if (!event_stream_ && !unframed_too_long_ && !closed_) {
    answer_whole(out);
  }
  return out;
}

void StreamTranslator::on_line(std::string_view line, std::string& out) {
  constexpr std::string_view kData = "data:";
  if (closed_ || !line.starts_with(kData)) return;
  // The first data line settles that this is an event stream: the kept copy is dropped, and
  // finish() will not read it as a whole answer.
  if (!event_stream_) {
    event_stream_ = true;
    std::string().swap(unframed_);
  }
  line.remove_prefix(kData.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (line == "[DONE]") {
    finished_ = true;
    if (started_) close_message(out);
    return;
  }
  on_chunk(line, out);
}

void StreamTranslator::on_chunk(std::string_view json, std::string& out) {
  dom::element chunk;
  // simdjson's get returns an error code, so true means failure. A chunk that is no JSON object is
  // skipped and the stream goes on. Views into the chunk last only until the parser's next parse,
  // so what must outlive this call is copied.
  if (answer_parser().parse(json.data(), json.size()).get(chunk) || !chunk.is_object()) return;
  if (!started_) start_message(string_member(chunk, "id"), out);
  dom::element usage;
  // Read before the choices, because a chunk that brings only usage may have an empty choices
  // array and returns just below. Later figures replace earlier ones.
  if (!chunk["usage"].get(usage) && usage.is_object()) {
    std::uint64_t count = 0;
    if (!usage["prompt_tokens"].get_uint64().get(count)) usage_.prompt_tokens = count;
    if (!usage["completion_tokens"].get_uint64().get(count)) usage_.completion_tokens = count;
  }
  dom::element choice;
  if (chunk["choices"].at(0).get(choice)) return;
  dom::element delta;
  if (!choice["delta"].get(delta)) {
    const std::string_view text = string_member(delta, "content");
    if (!text.empty()) text_delta(text, out);
    dom::array calls;
    if (!delta["tool_calls"].get_array().get(calls)) {
      for (dom::element call : calls) {
        std::uint64_t index = 0;
        // A fragment without an index belongs to the open call: with call 2 open it goes on with
        // 2, with none open it counts as 0.
        if (call["index"].get_uint64().get(index)) index = open_tool_.value_or(0);
        dom::element function;
        const bool has_function = !call["function"].get(function);
        tool_delta(index, string_member(call, "id"), has_function ? string_member(function, "name") : "",
                   has_function ? string_member(function, "arguments") : "", out);
      }
    }
  }
  const std::string_view finish = string_member(choice, "finish_reason");
  if (!finish.empty()) {
    // Only noted here. The message is closed at [DONE] or in finish(), so a usage chunk sent after
    // the finish_reason still reaches message_delta.
    finished_ = true;
    finish_reason_ = std::string(finish);
    if (auto matched = matched_stop(string_member(choice, "stop_reason"), stop_sequences_)) {
      matched_stop_ = true;
      matched_sequence_ = std::move(*matched);
    }
  }
}

void StreamTranslator::start_message(std::string_view id, std::string& out) {
  started_ = true;
  append_message_start(out, message_id(id), model_);
}

void StreamTranslator::answer_whole(std::string& out) {
  const std::optional<std::string> answer = to_messages_answer(unframed_, model_, stop_sequences_);
  dom::element root;
  dom::array content;
  dom::element usage;
  if (!answer || answer_parser().parse(*answer).get(root) || root["content"].get_array().get(content) ||
      root["usage"].get(usage)) {
    return;
  }
  started_ = true;
  answered_whole_ = true;
  append_message_start(out, string_member(root, "id"), model_);
  for (dom::element block : content) {
    if (string_member(block, "type") == "text") {
      text_delta(string_member(block, "text"), out);
      continue;
    }
    // A tool block starts with an empty input; the whole input then follows as a single delta, its
    // minified JSON carried as a string in partial_json.
    std::string start;
    append_tool_use(start, string_member(block, "id"), string_member(block, "name"), "{}");
    open_block(start, out);
    dom::element input;
    if (!block["input"].get(input)) {
      append_delta(out, *open_block_, R"({"type":"input_json_delta","partial_json":)", simdjson::minify(input));
    }
  }
  // value_unsafe skips the error check, so to_messages_answer must have written both counts as
  // unsigned integers. They are set now because end_message writes usage_ out.
  usage_.prompt_tokens = usage["input_tokens"].get_uint64().value_unsafe();
  usage_.completion_tokens = usage["output_tokens"].get_uint64().value_unsafe();
  const std::string_view sequence = string_member(root, "stop_sequence");
  end_message(string_member(root, "stop_reason"),
              sequence.empty() ? std::nullopt : std::optional<std::string>(sequence), out);
}

// At most one block is open at a time: the previous one is stopped before the next index is taken.
// Callers set open_is_text_ or open_tool_ after this call, since close_block resets them.
void StreamTranslator::open_block(std::string_view content_block, std::string& out) {
  close_block(out);
  open_block_ = next_block_++;
  std::string json = R"({"type":"content_block_start","index":)";
  json::append_uint(json, *open_block_);
  json += R"(,"content_block":)";
  json += content_block;
  json += '}';
  append_event(out, "content_block_start", json);
}

void StreamTranslator::close_block(std::string& out) {
  if (!open_block_) return;
  std::string json = R"({"type":"content_block_stop","index":)";
  json::append_uint(json, *open_block_);
  json += '}';
  append_event(out, "content_block_stop", json);
  open_block_.reset();
  open_tool_.reset();
  open_tool_id_.clear();
  open_is_text_ = false;
}

void StreamTranslator::text_delta(std::string_view text, std::string& out) {
  if (!open_block_ || !open_is_text_) {
    open_block(R"({"type":"text","text":""})", out);
    open_is_text_ = true;
  }
  append_delta(out, *open_block_, R"({"type":"text_delta","text":)", text);
}

void StreamTranslator::tool_delta(std::uint64_t tool_index, std::string_view id, std::string_view name,
                                  std::string_view arguments, std::string& out) {
  // A call's first fragment carries its id and name; later ones only arguments (some servers
  // repeat the id, and some give every call index 0, so a new id also starts a new call).
  const bool new_call = open_tool_ != tool_index || (!id.empty() && id != open_tool_id_);
  // With index 0 and id "a" open, a fragment with index 0 and no id continues that call, while
  // index 0 with id "b" starts another block. With no tool open, open_tool_ is empty and differs
  // from every index.
  if (new_call) {
    std::string block;
    append_tool_use(block, id, name, "{}");
    open_block(block, out);
    open_tool_ = tool_index;
    open_tool_id_ = std::string(id);
    called_tools_ = true;
  }
  if (arguments.empty()) return;
  append_delta(out, *open_block_, R"({"type":"input_json_delta","partial_json":)", arguments);
}

void StreamTranslator::close_message(std::string& out) {
  const std::string_view reason = stop_reason(finish_reason_, called_tools_, matched_stop_);
  end_message(reason, reason == "stop_sequence" ? std::optional<std::string>(matched_sequence_) : std::nullopt, out);
}

void StreamTranslator::end_message(std::string_view reason, const std::optional<std::string>& stop_sequence,
                                   std::string& out) {
  // The open block must stop before message_delta, and message_stop comes last. closed_ then makes
  // on_line drop whatever still arrives and finish() return nothing.
  close_block(out);
  std::string json = R"({"type":"message_delta","delta":{"stop_reason":)";
  json::append_string(json, reason);
  json += R"(,"stop_sequence":)";
  append_string_or_null(json, stop_sequence);
  json += R"(},"usage":)";
  append_usage(json, usage_);
  json += '}';
  append_event(out, "message_delta", json);
  append_event(out, "message_stop", R"({"type":"message_stop"})");
  closed_ = true;
}

// Works without a translator, so it sends no stop events for a block or message that is still
// open.
std::string error_event(std::string_view message) {
  std::string out;
  append_event(out, "error", error_body(502, message));
  return out;
}

}  // namespace quorvant::anthropic
