/*
 * Turns a tab-separated list of labelled questions into records and splices a question into a
 * captured JSON request body. Parsing splits the text into lines, then fields, and only the last
 * field has its escapes resolved. The splice escapes that text again for JSON, so line feeds and
 * quotes survive the round trip. Failures come back as a Problem, and the first malformed line
 * ends the parse.
 */
#include "labelled_asks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quorvant::asks {

namespace {

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    // Both characters are consumed together, so \\n yields a backslash and an n, not a line feed.
    out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
  }
  return out;
}

// Keeps empty fields: "a\t\tb" gives three. The views point into the caller's text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

BasicResult<std::vector<LabelledAsk>, Problem> read_labelled_asks(std::string_view tsv) {
  std::vector<LabelledAsk> asks;
  std::size_t number = 0;
  while (!tsv.empty()) {
    const auto newline = tsv.find('\n');
    std::string_view line = tsv.substr(0, newline);
    tsv.remove_prefix(newline == std::string_view::npos ? tsv.size() : newline + 1);
    // Counts skipped lines too, so the number in an error matches the file.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#') || line.starts_with("label\t")) continue;
    const std::vector<std::string_view> fields = fields_of(line);
    // The slice, fields[2], may be empty.
    if (fields.size() != 4 || (fields[0] != "local" && fields[0] != "remote") || fields[1].empty() ||
        fields[3].empty()) {
      return Problem{
          fmt::format("line {}: expected label (local or remote), reason, slice and ask, tab-separated", number)};
    }
    asks.push_back(
        LabelledAsk{fields[0] == "local", std::string(fields[1]), std::string(fields[2]), unescaped(fields[3])});
  }
  return asks;
}

BasicResult<std::string, Problem> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Problem{fmt::format("cannot read {}", path)};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

BasicResult<std::string, Problem> envelope_asking(std::string_view capture, const Envelope& envelope,
                                                  std::string_view ask) {
  std::string body(capture);
  // Matches raw JSON bytes, and only the first occurrence is replaced.
  const auto at = body.find(envelope.question);
  if (at == std::string::npos) return Problem{fmt::format("{}: the captured question is missing", envelope.name)};
  const std::string quoted = nlohmann::json(std::string(ask)).dump();
  // dump() adds surrounding quotes, which the capture already has, so they are cut off.
  body.replace(at, envelope.question.size(), quoted.substr(1, quoted.size() - 2));
  return body;
}

}  // namespace quorvant::asks
