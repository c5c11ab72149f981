// The chat request body reader on arbitrary bytes.
//
// Any body gives a record or an error, never a crash; a record written back and read again is the
// same record, and writing it again gives the same bytes (what the proxy forwards is stable). The
// chat route reads bodies in place from the server's buffer, with whatever spare capacity it has,
// and keeps them for the strings it writes back as they came: that reading must agree with the
// copying one, error texts included, and write what a reading that keeps no string writes. The
// same holds of the OpenAI-compatible reading, whose kept members must come back as they were
// written. The readings of a whole bypass request, which keep its texts only for writing or not
// at all, answer every body as the full one does, and the first writes the same bytes.

#include "fuzz_check.hpp"
#include "types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quorvant::BodyRejection;
using quorvant::ChatCompletionRequest;

// The rejection the chat route answers for a body that the copying reader refuses.
BodyRejection rejection_of(const quorvant::ReadError& error) {
  if (error.kind == quorvant::ReadError::Kind::Syntax) {
    return {400, std::string(quorvant::kBodyNotJson) + error.error.to_string()};
  }
  return {422, std::string(quorvant::kBodyNotRequest) + error.to_string()};
}

void check_round_trip(const ChatCompletionRequest& request, quorvant::RequestCompat compat) {
  const std::string written = quorvant::write_json(request);
  auto again = quorvant::read_chat_completion_request(written, compat);
  FUZZ_CHECK(again.has_value(), "a written request does not read back: " + again.error().to_string() + "\n" + written);
  FUZZ_CHECK(again.value() == request, "a written request reads back as another record:\n" + written);
  FUZZ_CHECK(quorvant::write_json(again.value()) == written, "a request is written differently the second time");
}

// The in-place reader with no room after the body but its padding, and with room to spare.
void check_in_place(std::string_view body, const quorvant::ReadResult<ChatCompletionRequest>& copied,
                    quorvant::RequestCompat compat) {
  for (const std::size_t spare : {std::size_t{0}, std::size_t{200}}) {
    quorvant::PaddedBytes buffer;
    buffer.reserve(body.size() + spare);
    buffer.assign(body);
    auto in_place = quorvant::read_request_body(buffer, compat);
    FUZZ_CHECK(in_place.has_value() == copied.has_value(), "the in-place reader and the copying one disagree");
    if (copied) {
      FUZZ_CHECK(in_place.value() == copied.value(), "the in-place reader read another record");
    } else {
      FUZZ_CHECK(in_place.error() == rejection_of(copied.error()),
                 "the in-place rejection differs: " + in_place.error().text);
    }
    FUZZ_CHECK(buffer.empty(), "the body reader left the body's bytes behind instead of taking them");
  }
}

// The strings a record keeps as they were read are written as escaping them would write them:
// the same request read without keeping any is written the same.
void check_kept_strings(std::string_view body, const ChatCompletionRequest& request, quorvant::RequestCompat compat) {
  std::string buffer(body);
  auto escaped = quorvant::read_chat_completion_request_in_place(buffer, compat);
  FUZZ_CHECK(escaped.has_value(), "the reader that keeps no string refuses a request the other reads");
  FUZZ_CHECK(quorvant::write_json(escaped.value()) == quorvant::write_json(request),
             "a string kept as read is written otherwise than escaping writes it");
}

// A bypass request's reading, which keeps its texts as `texts` says, accepts and refuses every
// body as the full reading does; what it read, when both accept it.
std::optional<ChatCompletionRequest> read_agreeing(std::string_view body,
                                                   const quorvant::ReadResult<ChatCompletionRequest>& copied,
                                                   quorvant::RequestCompat compat, quorvant::KeptTexts texts,
                                                   const std::string& reading) {
  auto read = quorvant::read_request_body(std::make_shared<const quorvant::PaddedBytes>(body), compat, texts);
  FUZZ_CHECK(read.has_value() == copied.has_value(), "the " + reading + " and the full one disagree");
  if (!copied) {
    FUZZ_CHECK(read.error() == rejection_of(copied.error()), "the " + reading + " refuses otherwise: " + read.error().text);
    return std::nullopt;
  }
  return std::move(read.value());
}

// The reading that keeps no texts of a whole request (a bypass request, which goes on as written)
// keeps of a whole request the model, the stream flag and the messages with their roles, and
// reads a streamed one whole.
void check_relayed_reading(std::string_view body, const quorvant::ReadResult<ChatCompletionRequest>& copied,
                           quorvant::RequestCompat compat) {
  const auto kept = read_agreeing(body, copied, compat, quorvant::KeptTexts::NoneIfWhole, "reading without texts");
  if (!kept) return;
  const ChatCompletionRequest& full = copied.value();
  if (full.is_stream()) {
    FUZZ_CHECK(*kept == full, "a streamed request was not read whole");
    return;
  }
  FUZZ_CHECK(kept->model == full.model && !kept->is_stream(), "the reading without texts read another model or stream");
  FUZZ_CHECK(kept->messages.size() == full.messages.size(), "the reading without texts read other messages");
  for (std::size_t i = 0; i < full.messages.size(); ++i) {
    FUZZ_CHECK(kept->messages[i].role == full.messages[i].role, "the reading without texts read another role");
  }
}

// The reading that keeps a whole request's texts only for writing (the strict mode's bypass, which
// writes the request again) writes the same bytes as the full reading.
void check_reading_for_writing(std::string_view body, const quorvant::ReadResult<ChatCompletionRequest>& copied,
                               quorvant::RequestCompat compat) {
  const auto for_writing =
      read_agreeing(body, copied, compat, quorvant::KeptTexts::ForWritingIfWhole, "reading for writing");
  if (!for_writing) return;
  FUZZ_CHECK(quorvant::write_json(*for_writing) == quorvant::write_json(copied.value()),
             "the reading for writing writes other bytes");
}

void check_reading(std::string_view body, quorvant::RequestCompat compat) {
  const auto request = quorvant::read_chat_completion_request(body, compat);
  if (request) {
    check_round_trip(request.value(), compat);
    check_kept_strings(body, request.value(), compat);
  } else {
    const quorvant::ReadError& error = request.error();
    FUZZ_CHECK(!error.error.message.empty(), "an error without a message");
    FUZZ_CHECK(error.kind == quorvant::ReadError::Kind::Data || error.path.empty(), "a syntax error with a path");
  }
  check_in_place(body, request, compat);
  check_relayed_reading(body, request, compat);
  check_reading_for_writing(body, request, compat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_reading(body, quorvant::RequestCompat::Strict);
  check_reading(body, quorvant::RequestCompat::OpenAi);
  return 0;
}
