#pragma once

// What the readers' tests look at of a body: the chat route's answer to it and what the proxy writes
// of it. The readings that keep fewer texts of a whole request (for a bypass request, which is
// written again or relayed as it came) must give the same answers and write the same bytes.

#include "types.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvant::test {

// "accepted", or the rejection's status and text.
inline std::string answer_to_body(std::string_view text, RequestCompat compat) {
  const auto answer = [&](KeptTexts texts) {
    auto request = read_request_body(std::make_shared<const PaddedBytes>(text), compat, texts);
    if (request) return std::string("accepted");
    return std::to_string(request.error().status) + " " + request.error().text;
  };
  const std::string answered = answer(KeptTexts::All);
  EXPECT_EQ(answer(KeptTexts::ForWritingIfWhole), answered) << text;
  EXPECT_EQ(answer(KeptTexts::NoneIfWhole), answered) << text;
  return answered;
}

// What the proxy writes of a body it read (or the reading's error). The reading that keeps a whole
// request's texts only for writing (the strict mode's bypass) must write the same bytes.
inline std::string written_back(std::string_view text, RequestCompat compat) {
  const auto body = std::make_shared<const PaddedBytes>(text);
  auto request = read_chat_completion_request(body, compat);
  if (!request) return "error: " + request.error().to_string();
  const std::string written = write_json(request.value());
  auto for_writing = read_chat_completion_request(body, compat, KeptTexts::ForWritingIfWhole);
  EXPECT_TRUE(for_writing.has_value()) << text;
  if (for_writing) {
    EXPECT_EQ(write_json(for_writing.value()), written) << text;
  }
  return written;
}

}  // namespace quorvant::test
