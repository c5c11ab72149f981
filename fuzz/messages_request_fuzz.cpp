// The Anthropic Messages request reader on arbitrary bytes: the facts the decision reads in place,
// and the translation posted to the local model.
//
// Any body gives facts or a problem, and a translation or a problem, never a crash, and neither
// reading changes the body; both read the same whatever spare room the body's buffer has beyond
// its padding. A
// translation is a chat request the proxy itself would take: written as it is posted, it reads
// back as the same record in the OpenAI-compatible mode (the mode that keeps a client's own JSON
// values as written, as the translation keeps tool schemas). A JSON body that translates has facts
// too (unless it has no messages, which the decision requires), and they agree with the
// translation. (Of a body that is not JSON, each reader reads only what it needs, and passing over
// the rest checks little more than brackets: the two may then disagree on whether it reads.)

#include "fuzz_check.hpp"
#include "server/anthropic.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quorvant::anthropic::MessagesFacts;
using quorvant::anthropic::RequestProblem;

template <class Read>
auto read_with_spare(std::string_view body, std::size_t spare, Read read) {
  quorvant::PaddedBytes buffer;
  buffer.reserve(body.size() + spare);
  buffer.assign(body);
  auto result = read(buffer);
  FUZZ_CHECK(buffer == body, "the reader changed the body");
  return result;
}

// Reads the body with no room after it but its padding, and with room to spare; both must read
// the same.
template <class Read, class Same>
auto read_both_ways(std::string_view body, Read read, Same same) {
  auto tight = read_with_spare(body, 0, read);
  auto roomy = read_with_spare(body, 200, read);
  FUZZ_CHECK(tight.has_value() == roomy.has_value(), "the spare capacity changed whether the body reads");
  if (tight) {
    FUZZ_CHECK(same(tight.value(), roomy.value()), "the spare capacity changed what was read");
  } else {
    FUZZ_CHECK(tight.error().message == roomy.error().message, "the spare capacity changed the problem");
    FUZZ_CHECK(!tight.error().message.empty(), "a problem without a message");
  }
  return tight;
}

bool same_facts(const MessagesFacts& a, const MessagesFacts& b) {
  return a.model == b.model && a.stream == b.stream && a.last_user_text == b.last_user_text;
}

void check_translation(const quorvant::ChatCompletionRequest& chat) {
  const std::string written = quorvant::write_json(chat);
  auto again = quorvant::read_chat_completion_request(written, quorvant::RequestCompat::OpenAi);
  FUZZ_CHECK(again.has_value(), "a translation does not read as a chat request: " + again.error().to_string() + "\n" +
                                    written);
  FUZZ_CHECK(again.value() == chat, "a translation reads back as another record:\n" + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto facts = read_both_ways(body, [](const quorvant::PaddedBytes& buffer) { return quorvant::anthropic::read_facts(buffer); },
                                    same_facts);
  const auto chat = read_both_ways(
      body, [](const quorvant::PaddedBytes& buffer) { return quorvant::anthropic::to_chat_request(buffer); },
      [](const quorvant::ChatCompletionRequest& a, const quorvant::ChatCompletionRequest& b) { return a == b; });
  if (!chat) return 0;
  check_translation(chat.value());
  if (!nlohmann::json::accept(body)) return 0;
  if (!facts) {
    FUZZ_CHECK(facts.error().message == "messages: Field required",
               "a body that translates has no facts: " + facts.error().message);
    return 0;
  }
  FUZZ_CHECK(facts.value().model == chat.value().model, "the facts and the translation name different models");
  FUZZ_CHECK(facts.value().stream == chat.value().is_stream(), "the facts and the translation differ on streaming");
  return 0;
}
