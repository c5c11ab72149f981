#pragma once

// The labelled asks (tests/data/labelled_asks.tsv) and the first requests of real coding
// assistants they are put into, for the classifier's tests, its report and its benchmark: each ask
// takes the place of the user's words in a captured request, as if the assistant had sent it.

#include "platform/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvant::asks {

// What went wrong reading the asks or a capture.
struct Problem {
  std::string message;
};

// One request that developers send assistants, and where it belongs.
struct LabelledAsk {
  bool local = false;  // "local": a shell-like or meta question; "remote": a task
  std::string reason;  // one word: shell, git, meta, failure, design, ...
  std::string slice;   // "dev", "held" (kept aside while the rules were written), "late", "fresh"
  std::string text;    // the ask itself, escapes resolved
};

// Reads the tab-separated file: label, reason, slice, ask; lines starting with "#" and the
// header line are skipped; "\n", "\t" and "\\" in the ask stand for a line feed, a tab and a
// backslash. Fails with the line's number on a line of another shape.
BasicResult<std::vector<LabelledAsk>, Problem> read_labelled_asks(std::string_view tsv);

// A captured first request of an assistant, and where the user's words stand in it.
struct Envelope {
  std::string_view name;      // the assistant and its version
  std::string_view file;      // under tests/data
  std::string_view path;      // the route it posts to
  std::string_view question;  // the user's words as captured, replaced by each ask
  bool messages_api = false;  // posted to the Anthropic Messages front
};

// opencode's chat request, Claude Code's Messages request (a reminder block before the words) and
// Qwen Code's chat request (four reminder parts before the words).
inline constexpr Envelope kEnvelopes[] = {
    {"opencode 1.18.33", "opencode_request.json", "/v1/chat/completions", "list the files in this folder", false},
    {"Claude Code 2.1", "claude_code_request.json", "/v1/messages", "what is a good design for a cache?", true},
    {"Qwen Code 0.24.4", "qwen_code_request.json", "/v1/chat/completions", "list the files in this folder", false},
};

// The file's whole content; an error naming it when it cannot be read.
BasicResult<std::string, Problem> read_file(const std::string& path);

// The captured body with `ask` (escaped for JSON) in place of the captured question.
BasicResult<std::string, Problem> envelope_asking(std::string_view capture, const Envelope& envelope,
                                                  std::string_view ask);

}  // namespace quorvant::asks
