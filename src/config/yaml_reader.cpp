/*
 * Turns YAML text into a Config that starts from its defaults and takes over what the text sets.
 * The text is first screened for characters YAML does not allow, then parsed by libfyaml with its
 * diagnostics captured in ParserErrors. read_config walks the root mapping section by section,
 * giving each section present a MappingReader, whose key calls choose a read_value overload by the
 * type of the field. A mismatch travels up as a Failure that carries its node, so path and
 * position are added by the levels that know them. The first error ends the reading, and keys
 * nobody asks for are ignored.
 */
#include "config/yaml_reader.hpp"

#include <fmt/format.h>
#include <libfyaml.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

namespace quorvant {

namespace {

// Lets a unique_ptr own the document, so that every return path of read_config_yaml frees it
// together with its nodes.
struct DocumentDeleter {
  void operator()(fy_document* document) const { fy_document_destroy(document); }
};
struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};

// Both numbers are ready for display. Callers test line against 0 to see whether there is a
// position to print at all.
struct Position {
  int line = 0;  // 1-based; 0 when unknown
  int column = 0;
};

// Only scalars have the token asked for here, so a mapping or a sequence gives an unknown position
// and the caller falls back to the key or to a default. The marks count from 0, hence the + 1.
Position position_of(fy_node* node) {
  if (node == nullptr) return {};
  fy_token* token = fy_node_get_scalar_token(node);
  const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
  if (mark == nullptr) return {};
  return {mark->line + 1, mark->column + 1};
}

// The view points into memory held by libfyaml, so it must be copied before the document is
// destroyed. It is empty both for an empty scalar and for a node without scalar text.
std::string_view scalar_text(fy_node* node) {
  std::size_t length = 0;
  const char* text = fy_node_get_scalar(node, &length);
  return text ? std::string_view(text, length) : std::string_view{};
}

// Plain means written without quotes or block style. The readers use this to tell 5, a number,
// from "5", a string.
bool is_plain(fy_node* node) { return fy_node_get_style(node) == FYNS_PLAIN; }

// A missing node counts as null, and so does a plain empty value, as in a key with nothing after
// the colon. A quoted "null" or "" is a string and not null.
bool is_null(fy_node* node) {
  if (node == nullptr) return true;
  if (fy_node_get_type(node) != FYNT_SCALAR || !is_plain(node)) return false;
  const std::string_view text = scalar_text(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// How a value that did not fit is described in the error, after serde's wording.
std::string describe(fy_node* node) {
  if (is_null(node)) return "unit value";
  switch (fy_node_get_type(node)) {
    case FYNT_SEQUENCE: return "sequence";
    case FYNT_MAPPING: return "map";
    default: break;
  }
  // What remains is a scalar that is not null. Quoted text goes straight to the string form,
  // whatever it looks like.
  const std::string_view text = scalar_text(node);
  if (is_plain(node)) {
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
      return fmt::format("boolean `{}`", text);
    }
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must use up the whole text. So 5 is described as integer `5`, 0.5 and 1e3 as
    // floating point, while 5x ends early and is described as a string.
    if (ec == std::errc{} && end == text.data() + text.size()) {
      const bool integral = text.find_first_of(".eE") == std::string_view::npos;
      return fmt::format("{} `{}`", integral ? "integer" : "floating point", text);
    }
  }
  return fmt::format("string \"{}\"", text);
}

// A failed read: the message and the node it is about.
struct Failure {
  std::string message;
  // May be null when the value has no node; MappingReader::key then puts the key's node in its
  // place.
  fy_node* node;
};

// Always holds a Failure. The optional return type only lets the read_value overloads return the
// result directly.
std::optional<Failure> invalid_type(fy_node* node, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", describe(node), expected), node};
}

// Writes to value only on a match, so the caller's default survives other text. Spellings outside
// these six, such as yes or on, are not booleans here.
bool is_bool_text(std::string_view text, bool& value) {
  if (text == "true" || text == "True" || text == "TRUE") return value = true, true;
  if (text == "false" || text == "False" || text == "FALSE") return value = false, true;
  return false;
}

// A YAML 1.2 core-schema integer: decimal with an optional sign, 0x hex or 0o octal.
std::optional<__int128> parse_integer(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned type. A
  // second sign is thereby refused as well.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The prefix is looked for after the sign, so -0x10 gives -16. A bare 0x leaves nothing behind
  // and is refused by the next check.
  if (text.starts_with("0x")) base = 16, text.remove_prefix(2);
  else if (text.starts_with("0o")) base = 8, text.remove_prefix(2);
  // The limit applies to what is left after sign and prefix, leading zeros included. Longer text
  // is treated as no integer at all.
  if (text.empty() || text.size() > 30) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Tested before the overflow, because from_chars consumes all digits even when the value does
  // not fit: a long run of digits followed by a letter is not an integer, however large.
  if (end != text.data() + text.size()) return std::nullopt;
  // Stands for any value too large for 64 bits. 2^100 lies outside the range of every target type,
  // so the caller reports a value out of range instead of a wrong type.
  if (ec == std::errc::result_out_of_range) return negative ? -(__int128(1) << 100) : (__int128(1) << 100);
  if (ec != std::errc{}) return std::nullopt;
  return negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
}

// A YAML 1.2 core-schema float (integers included), with .inf and .nan.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compared with the full text, not the body, so a signed .nan is not accepted.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also take inf, nan and a second minus sign. Requiring a digit or a dot first
  // keeps those out.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Trailing characters fail, and so does a number outside the range of double, such as 1e999.
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// Supplies the type name for error messages. Types other than the two tested are all called u64,
// so another width needs its own line here.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}

// Takes any scalar that is not null, quoted or not: an unquoted 7 is read as the string "7" and
// true as "true". A quoted empty string is accepted too.
std::optional<Failure> read_value(fy_node* node, std::string& out) {
  if (is_null(node) || fy_node_get_type(node) != FYNT_SCALAR) return invalid_type(node, "a string");
  out = std::string(scalar_text(node));
  return std::nullopt;
}

// Null clears the field, which lets a file switch off a default. Other values go through the plain
// string reader, which fills the string created by emplace.
std::optional<Failure> read_value(fy_node* node, std::optional<std::string>& out) {
  if (is_null(node)) {
    out.reset();
    return std::nullopt;
  }
  return read_value(node, out.emplace());
}

// Requires an unquoted scalar, so "true" in quotes is a type error.
std::optional<Failure> read_value(fy_node* node, bool& out) {
  if (is_null(node) || fy_node_get_type(node) != FYNT_SCALAR || !is_plain(node) ||
      !is_bool_text(scalar_text(node), out)) {
    return invalid_type(node, "a boolean");
  }
  return std::nullopt;
}

// The value is checked in 128 bits before the cast, so nothing wraps around. For a std::uint8_t
// field, 300 parses as an integer but exceeds 255, which gives "invalid value: integer `300`,
// expected u8"; -1 fails the same way, while 1.5 is a type error.
template <class T>
  requires std::is_unsigned_v<T>
std::optional<Failure> read_value(fy_node* node, T& out) {
  const auto number = !is_null(node) && fy_node_get_type(node) == FYNT_SCALAR && is_plain(node)
                          ? parse_integer(scalar_text(node))
                          : std::nullopt;
  if (!number) return invalid_type(node, integer_name<T>());
  if (*number < 0 || *number > std::numeric_limits<T>::max()) {
    return Failure{fmt::format("invalid value: integer `{}`, expected {}", scalar_text(node), integer_name<T>()), node};
  }
  out = static_cast<T>(*number);
  return std::nullopt;
}

// Integers are accepted as well, so 1 reads as 1.0. The value is parsed as a double and then
// narrowed; its range is left to validate.
std::optional<Failure> read_value(fy_node* node, float& out) {
  const auto number = !is_null(node) && fy_node_get_type(node) == FYNT_SCALAR && is_plain(node)
                          ? parse_float(scalar_text(node))
                          : std::nullopt;
  if (!number) return invalid_type(node, "f32");
  out = static_cast<float>(*number);
  return std::nullopt;
}

// Unlike the optional string, an explicit null is an error here. The field stays empty only if its
// key is absent, which validate later reports as a missing price.
std::optional<Failure> read_value(fy_node* node, std::optional<double>& out) {
  const auto number = !is_null(node) && fy_node_get_type(node) == FYNT_SCALAR && is_plain(node)
                          ? parse_float(scalar_text(node))
                          : std::nullopt;
  if (!number) return invalid_type(node, "f64");
  out = *number;
  return std::nullopt;
}

std::optional<Failure> read_value(fy_node* node, std::vector<std::string>& out) {
  if (is_null(node) || fy_node_get_type(node) != FYNT_SEQUENCE) return invalid_type(node, "a sequence");
  // The list in the file replaces the default list instead of adding to it, and an empty sequence
  // leaves no entries.
  out.clear();
  void* iterator = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
    // The element is created first and filled in place. On failure a partly filled list stays
    // behind, which does no harm because read_config_yaml then returns the error in place of the
    // record.
    if (auto failure = read_value(item, out.emplace_back())) return failure;
  }
  return std::nullopt;
}

// Defined below, with the reader it uses.
std::optional<Failure> read_value(fy_node* node, std::vector<ModelPrice>& out);

// Reads the known keys of one mapping, ignoring the others; the first failure is kept.
class MappingReader {
 public:
  // The path is the name under which failures are reported, such as "llm" or "[0]". It may be
  // empty, in which case the key name stands alone.
  MappingReader(fy_node* mapping, std::string path) : mapping_(mapping), path_(std::move(path)) {}

  // Looks up one key by scanning the mapping and reads its value into out. An absent key leaves
  // out as it was, which is how defaults survive. Returning the reader allows calls to be chained;
  // after a failure the rest of the chain does nothing, so the first failure in call order is the
  // one reported.
  template <class T>
  MappingReader& key(std::string_view name, T& out) {
    if (failure_ || mapping_ == nullptr) return *this;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping_, &iterator)) {
      fy_node* key = fy_node_pair_key(pair);
      if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR || scalar_text(key) != name) continue;
      if (auto failure = read_value(fy_node_pair_value(pair), out)) {
        // Lists, mappings and missing values have no position of their own, so the error points to
        // the key instead.
        if (failure->node == nullptr || position_of(failure->node).line == 0) failure->node = key;
        failure_ = std::move(failure);
        // The path is extended at most once, since the check at the top stops later calls. From
        // then on it names the failed key, for instance "llm.top-k".
        if (!path_.empty()) path_ += '.';
        path_ += name;
      }
      break;
    }
    return *this;
  }

  // The failure of a key with its path in front of the message ("[0].input: invalid type ..."),
  // for a reader nested inside a value.
  std::optional<Failure> failure() const {
    if (!failure_) return std::nullopt;
    return Failure{fmt::format("{}: {}", path_, failure_->message), failure_->node};
  }

  // The error text "path: message at line L column C", if a key failed.
  std::optional<std::string> error() const {
    if (!failure_) return std::nullopt;
    const Position at = position_of(failure_->node);
    std::string text = path_.empty() ? failure_->message : fmt::format("{}: {}", path_, failure_->message);
    if (at.line > 0) text += fmt::format(" at line {} column {}", at.line, at.column);
    return text;
  }

 private:
  fy_node* mapping_;
  std::string path_;
  std::optional<Failure> failure_;
};

// `history.prices`: a sequence of mappings with the keys model, input and output. A failure inside
// an entry names the entry ("[2].input: ...").
std::optional<Failure> read_value(fy_node* node, std::vector<ModelPrice>& out) {
  if (is_null(node) || fy_node_get_type(node) != FYNT_SEQUENCE) return invalid_type(node, "a sequence");
  out.clear();
  void* iterator = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
    // Taken before the entry is added, so it is the position of this entry counted from 0.
    const std::size_t index = out.size();
    ModelPrice& price = out.emplace_back();
    if (is_null(item) || fy_node_get_type(item) != FYNT_MAPPING) {
      return Failure{fmt::format("[{}]: invalid type: {}, expected a mapping of model, input and output", index,
                                 describe(item)),
                     item};
    }
    MappingReader reader(item, fmt::format("[{}]", index));
    reader.key("model", price.model).key("input", price.input).key("output", price.output);
    // The inner path becomes part of the message, and the outer reader puts its own in front. A
    // word given as the input price of the third entry ends up as "history.prices: [2].input:
    // invalid type: string "abc", expected f64", followed by its line and column.
    if (auto failure = reader.failure()) return failure;
  }
  return std::nullopt;
}

// Reads one section: absent keeps the section default, an empty value reads as an empty mapping
// (every key at its key default), anything but a mapping is a type error.
template <class Section, class ReadKeys>
std::optional<std::string> read_section(fy_node* root, std::string_view name, Section& out, ReadKeys read_keys) {
  void* iterator = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
    fy_node* key = fy_node_pair_key(pair);
    if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR || scalar_text(key) != name) continue;
    fy_node* value = fy_node_pair_value(pair);
    // A section that is present starts from the defaults of its type, not from what Config held
    // before. This matters where the two differ, and it is why an empty section is not the same as
    // an absent one.
    out = Section{};
    if (is_null(value)) return std::nullopt;
    if (fy_node_get_type(value) != FYNT_MAPPING) {
      // A sequence has no position of its own, so the key's is printed. A scalar such as `server:
      // 5` is located at the 5.
      const Position at = position_of(value).line ? position_of(value) : position_of(key);
      return fmt::format("{}: invalid type: {}, expected a mapping at line {} column {}", name, describe(value),
                         at.line, at.column);
    }
    MappingReader reader(value, std::string(name));
    read_keys(reader, out);
    return reader.error();
  }
  return std::nullopt;
}

// Binds the YAML names to the fields. Names are spelled with hyphens and compared exactly, so
// upstream_url with an underscore is ignored as an unknown key.
std::optional<std::string> read_config(fy_node* root, Config& config) {
  std::optional<std::string> error;
  auto section = [&](std::string_view name, auto& out, auto read_keys) {
    // Once a section has failed, the remaining ones are skipped. The error returned follows the
    // order of the calls below, not the order in the file: with mistakes in both llm and server,
    // the one in server is reported.
    if (!error) error = read_section(root, name, out, read_keys);
  };
  section("server", config.server, [](MappingReader& r, ServerConfig& s) {
    r.key("bind", s.bind).key("upstream-url", s.upstream_url);
    r.key("upstream-timeout-secs", s.upstream_timeout_secs).key("sanitize-tools", s.sanitize_tools);
  });
  section("llm", config.llm, [](MappingReader& r, LlmConfig& s) {
    r.key("endpoint", s.endpoint).key("model", s.model).key("max-context", s.max_context);
    r.key("temperature", s.temperature).key("top-p", s.top_p).key("top-k", s.top_k);
    r.key("repeat-penalty", s.repeat_penalty).key("timeout-secs", s.timeout_secs);
  });
  section("routing", config.routing, [](MappingReader& r, RoutingConfig& s) {
    r.key("local-only-intents", s.local_only_intents).key("remote-only-intents", s.remote_only_intents);
    r.key("fast-local-intents", s.fast_local_intents).key("confidence-threshold", s.confidence_threshold);
    r.key("uncertain-fallback-to-remote", s.uncertain_fallback_to_remote).key("fast-classifier", s.fast_classifier);
    r.key("local-models", s.local_models).key("local-unreachable", s.local_unreachable);
  });
  section("text-compression", config.text_compression, [](MappingReader& r, TextCompressionConfig& s) {
    r.key("max-files-in-listing", s.max_files_in_listing).key("max-lines-per-file", s.max_lines_per_file);
    r.key("max-diff-hunks", s.max_diff_hunks).key("include-file-sizes", s.include_file_sizes);
    r.key("include-timestamps", s.include_timestamps);
  });
  section("image-pipeline", config.image_pipeline, [](MappingReader& r, ImagePipelineConfig& s) {
    r.key("enabled", s.enabled).key("max-dimension", s.max_dimension).key("jpeg-quality", s.jpeg_quality);
    r.key("strip-metadata", s.strip_metadata).key("ocr-engine", s.ocr_engine);
    r.key("ocr-fallback-threshold", s.ocr_fallback_threshold);
    r.key("vision-caption-max-tokens", s.vision_caption_max_tokens).key("drop-decorative", s.drop_decorative);
    r.key("allowed-extensions", s.allowed_extensions).key("ignored-directories", s.ignored_directories);
  });
  section("tool-execution", config.tool_execution, [](MappingReader& r, ToolExecutionConfig& s) {
    r.key("enabled", s.enabled).key("allowed-commands", s.allowed_commands);
    r.key("command-timeout-sec", s.command_timeout_sec).key("max-output-bytes", s.max_output_bytes);
    r.key("require-confirmation-for", s.require_confirmation_for);
  });
  section("cache", config.cache, [](MappingReader& r, CacheConfig& s) {
    r.key("enabled", s.enabled).key("ttl-minutes", s.ttl_minutes);
    r.key("similarity-threshold", s.similarity_threshold).key("image-hash-cache", s.image_hash_cache);
    r.key("cache-dir", s.cache_dir);
  });
  section("logging", config.logging, [](MappingReader& r, LoggingConfig& s) {
    r.key("level", s.level).key("format", s.format).key("file", s.file);
    r.key("include-request-id", s.include_request_id);
  });
  section("compat", config.compat, [](MappingReader& r, CompatConfig& s) {
    r.key("requests", s.requests);
  });
  section("observability", config.observability, [](MappingReader& r, ObservabilityConfig& s) {
    r.key("route-headers", s.route_headers).key("metrics", s.metrics);
  });
  section("upstream-proxy", config.upstream_proxy, [](MappingReader& r, UpstreamProxyConfig& s) {
    r.key("url", s.url).key("no-proxy", s.no_proxy);
  });
  section("anthropic", config.anthropic, [](MappingReader& r, AnthropicConfig& s) {
    r.key("enabled", s.enabled).key("upstream-url", s.upstream_url);
  });
  // prices is the one list of mappings; its overload runs a nested MappingReader for each entry.
  section("history", config.history, [](MappingReader& r, HistoryConfig& s) {
    r.key("enabled", s.enabled).key("path", s.path).key("keep-days", s.keep_days).key("prices", s.prices);
  });
  return error;
}

// The YAML parser reports through its diagnostic output, as "<input>:LINE:COLUMN: error: MESSAGE"
// followed by a source excerpt; the first such line becomes the Parse error.
struct ParserErrors {
  // Stays empty when the parser reported nothing usable, which read_config_yaml takes as a sign
  // that there was no document.
  std::optional<std::string> first;

  // libfyaml hands over its report in pieces: "<source>:L:C: error: message" (the source is named
  // in angle brackets), then the source line and a caret line. The source line is the user's own
  // text and may read like a report, so only the first piece counts.
  static void collect(fy_diag*, void* user, const char* text, size_t length) {
    auto& self = *static_cast<ParserErrors*>(user);
    if (self.first) return;
    std::string_view line(text, length);
    const auto marker = line.find(": error: ");
    if (!line.starts_with('<') || marker == std::string_view::npos) return;
    std::string_view message = line.substr(marker + 9);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (message.empty()) return;
    // The position is the two numbers before the marker.
    const std::string_view place = line.substr(0, marker);
    const auto column_colon = place.rfind(':');
    // The test for 0 keeps column_colon - 1 from wrapping around.
    const auto line_colon = column_colon == std::string_view::npos || column_colon == 0
                                ? std::string_view::npos
                                : place.rfind(':', column_colon - 1);
    const std::string_view line_number =
        line_colon == std::string_view::npos ? "" : place.substr(line_colon + 1, column_colon - line_colon - 1);
    const std::string_view column_number = line_colon == std::string_view::npos ? "" : place.substr(column_colon + 1);
    // Without two proper numbers the message is kept alone, since an error without a position is
    // better than none.
    if (!is_number(line_number) || !is_number(column_number)) {
      self.first = std::string(message);
      return;
    }
    self.first = fmt::format("{} at line {} column {}", message, line_number, column_number);
  }

  // Digits only: an empty text or one with a sign is refused.
  static bool is_number(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
};

// YAML text is UTF-8 of printable characters (tab, line feed and carriage return the only
// controls). libfyaml itself loops forever on some malformed sequences (in a directive's name) and
// crashes on some NUL bytes, so text outside that set is refused before it sees it.
bool is_yaml_printable(UChar32 c) {
  // The ranges also admit U+0085 and a byte order mark (U+FEFF), and leave out the surrogates and
  // U+FFFE and U+FFFF.
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Why the text cannot be YAML, with the place of the first offending character, if it cannot.
std::optional<std::string> unreadable_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The cast cannot overflow, because read_config_yaml refuses longer text before calling this.
  const auto length = static_cast<std::int32_t>(text.size());
  Position at{1, 1};
  for (std::int32_t next = 0; next < length;) {
    UChar32 c;
    // Moves next past the character, and sets c to a negative value when the bytes are not
    // well-formed UTF-8.
    U8_NEXT(bytes, next, length, c);
    if (c < 0) return fmt::format("invalid UTF-8 at line {} column {}", at.line, at.column);
    if (!is_yaml_printable(c)) {
      return fmt::format("character U+{:04X} is not allowed in YAML at line {} column {}", static_cast<std::uint32_t>(c),
                         at.line, at.column);
    }
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return std::nullopt;
}

}  // namespace

ConfigResult read_config_yaml(std::string_view text) {
  // The scan in unreadable_text uses 32-bit offsets, so this has to come before it.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return ConfigError::parse("the configuration is larger than 2 GiB");
  }
  if (auto why = unreadable_text(text)) return ConfigError::parse(std::move(*why));
  // Declared before diag and document, and so destroyed after them: the callback holds a pointer
  // to this object.
  ParserErrors errors;
  fy_diag_cfg diag_config;
  fy_diag_cfg_default(&diag_config);
  diag_config.fp = nullptr;
  diag_config.output_fn = &ParserErrors::collect;
  diag_config.user = &errors;
  // Colour codes or extra fields would change the start of the report, and collect accepts only
  // text that begins with the angle bracket of the source name.
  diag_config.colorize = false;
  diag_config.show_source = false;
  diag_config.show_type = false;
  diag_config.show_module = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_config));

  // Resolving expands aliases and merge keys (<<) before the record is read.
  fy_parse_cfg parse_config{};
  parse_config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT);
  parse_config.diag = diag.get();
  std::unique_ptr<fy_document, DocumentDeleter> document(
      fy_document_build_from_string(&parse_config, text.data(), text.size()));

  Config config;
  if (!document) {
    if (!errors.first) return config;  // no document at all
    return ConfigError::parse(std::move(*errors.first));
  }
  fy_node* root = fy_document_root(document.get());
  // Text whose root is null, such as a lone ~, is treated like an empty file and gives the
  // defaults.
  if (is_null(root)) return config;
  if (fy_node_get_type(root) != FYNT_MAPPING) {
    const Position at = position_of(root);
    return ConfigError::parse(fmt::format("invalid type: {}, expected struct Config at line {} column {}",
                                          describe(root), at.line ? at.line : 1, at.column ? at.column : 1));
  }
  // The reading fills config in place, so after an error it may be half updated. It is dropped
  // here and only the error is returned.
  if (auto error = read_config(root, config)) return ConfigError::parse(std::move(*error));
  return config;
}

}  // namespace quorvant
