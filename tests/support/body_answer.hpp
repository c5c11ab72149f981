#pragma once

// The chat route's answer to a body as the tables of the readers' tests name it: "accepted", or the
// rejection's status and text. The reading that keeps the texts of streamed requests only (for a
// whole bypass request, which goes on as written) must give every body the same answer.

#include "types.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvant::test {

inline std::string answer_to_body(std::string_view text, RequestCompat compat) {
  const auto answer = [&](KeptTexts texts) {
    auto request = read_request_body(std::make_shared<const PaddedBytes>(text), compat, texts);
    if (request) return std::string("accepted");
    return std::to_string(request.error().status) + " " + request.error().text;
  };
  const std::string answered = answer(KeptTexts::All);
  EXPECT_EQ(answer(KeptTexts::OnlyIfStreamed), answered) << text;
  return answered;
}

}  // namespace quorvant::test
