// Reading the chat wire records with simdjson's on-demand API.
//
// The reader walks the document once, front to back, and reads every value it meets: members of
// the records into their fields, every other member through `validate`, so a body that reads
// without error is valid JSON throughout (on-demand parsing on its own would skip unread values
// unchecked). The first problem stops the walk. Problems are of two kinds: syntax (the text is not
// JSON) and data (JSON, but not the record). A body can have both; the syntax problem is the one
// reported, wherever it stands, so after a data problem the whole body is checked again.

#include "types.hpp"

#include "platform/json_writer.hpp"
#include "types/json_syntax.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

namespace quorvant {

namespace {

namespace od = simdjson::ondemand;

static_assert(PaddedBytes::kPadding >= simdjson::SIMDJSON_PADDING);
using JsonType = od::json_type;
using simdjson::error_code;

// Values nested deeper than this are refused; the readers recurse, so this bounds their stack.
constexpr int kMaxDepth = 128;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_end(std::string_view token) {
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  return token;
}

// The text of a scalar value (on-demand tokens run on to the next token), read without consuming.
std::string_view raw_token(od::value& value) { return trim_end(value.raw_json_token()); }
std::string_view raw_token(od::document& document) {
  std::string_view token;
  if (document.raw_json_token().get(token)) return {};
  return trim_end(token);
}

// A JSON integer: an optional minus, then 0 or digits that do not start with 0.
bool is_integer_token(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number as JSON readers commonly hold it: an integer when it fits 64 bits (with its sign),
// otherwise a double. "-0" has no integer form and is the double -0.0.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  void append_to(std::string& out) const {
    switch (kind) {
      case Kind::Unsigned: json::append_uint(out, unsigned_value); return;
      case Kind::Negative: json::append_int(out, negative_value); return;
      case Kind::Float: json::append_double(out, float_value); return;
    }
  }

  // "integer `5`", "floating point `1.5`"
  std::string describe() const {
    std::string text = kind == Kind::Float ? "floating point `" : "integer `";
    append_to(text);
    text.push_back('`');
    return text;
  }
};

// A place in the path of an error: a member name, or a list position when the name is empty.
struct PathSegment {
  std::string_view name;
  std::size_t index = 0;
};

std::string format_path(const std::vector<PathSegment>& innermost_first) {
  std::string path;
  for (auto segment = innermost_first.rbegin(); segment != innermost_first.rend(); ++segment) {
    if (segment->name.empty()) {
      path += fmt::format("[{}]", segment->index);
    } else {
      if (!path.empty()) path.push_back('.');
      path += segment->name;
    }
  }
  return path;
}

template <std::size_t N>
int member_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 10> kRequestMembers = {
    "model",  "messages", "temperature", "top_p",       "max_tokens",
    "stream", "stream_options", "tools", "tool_choice", "stop",
};
constexpr std::array<std::string_view, 5> kMessageMembers = {"role", "content", "name", "tool_call_id", "tool_calls"};
constexpr std::array<std::string_view, 2> kImageUrlMembers = {"url", "detail"};
constexpr std::array<std::string_view, 2> kToolMembers = {"type", "function"};
constexpr std::array<std::string_view, 3> kToolFunctionMembers = {"name", "description", "parameters"};
constexpr std::array<std::string_view, 3> kToolCallMembers = {"id", "type", "function"};
constexpr std::array<std::string_view, 2> kToolCallFunctionMembers = {"name", "arguments"};
constexpr std::array<std::string_view, 2> kToolChoiceMembers = {"type", "function"};
constexpr std::array<std::string_view, 1> kToolChoiceFunctionMembers = {"name"};
constexpr std::array<std::string_view, 1> kStreamOptionsMembers = {"include_usage"};
constexpr std::array<std::string_view, 6> kResponseMembers = {"id", "object", "created", "model", "choices", "usage"};
constexpr std::array<std::string_view, 3> kChoiceMembers = {"index", "message", "finish_reason"};
constexpr std::array<std::string_view, 3> kUsageMembers = {"prompt_tokens", "completion_tokens", "total_tokens"};

constexpr std::uint32_t all_of(std::size_t count) { return (1u << count) - 1; }

// What a reader keeps of a request's texts (`KeptTexts`): all of them, those the writer would
// write as they came only as their JSON text, or none.
enum class TextReading : std::uint8_t { Kept, AsWritten, Checked };

class Reader {
 public:
  struct Failure {
    ReadError::Kind kind = ReadError::Kind::Syntax;
    std::size_t consumed = 0;  // bytes read up to and including the last one of the offending token
    std::string message;
    std::vector<PathSegment> path;  // innermost first
  };

  // With `body` (which holds `json`), the strings that would be written back the same keep their
  // JSON text (`RawJson`), viewing it; `texts` says what it keeps of a request's texts.
  Reader(std::string_view json, od::document& document, RequestCompat compat = RequestCompat::Strict,
         std::shared_ptr<const PaddedBytes> body = nullptr, TextReading texts = TextReading::Kept)
      : json_(json),
        document_(document),
        openai_(compat == RequestCompat::OpenAi),
        keep_texts_(texts != TextReading::Checked),
        unescape_texts_(texts == TextReading::Kept),
        body_(std::move(body)) {}

  std::optional<Failure>& failure() { return failure_; }

  // The root must be an object. Scalars at the root are read from the document itself, which
  // on-demand parsing does not hand out as a value.
  template <class Record>
  bool read_root(Record& record, std::string_view what) {
    JsonType type{};
    if (auto e = document_.type().get(type)) return syntax(e);
    if (type != JsonType::object) return wrong_type(document_, type, what);
    od::value root;
    if (auto e = document_.get_value().get(root)) return syntax(e);
    return read(root, record) && at_end();
  }

  bool read_root(JsonValue& value) {
    value.text.clear();
    return generic_root(&value.text);
  }

  bool validate_root() { return generic_root(nullptr); }

 private:
  bool generic_root(std::string* out) {
    JsonType type{};
    if (auto e = document_.type().get(type)) return syntax(e);
    if (type == JsonType::object || type == JsonType::array) {
      od::value root;
      if (auto e = document_.get_value().get(root)) return syntax(e);
      return generic(root, out, 0) && at_end();
    }
    const char* end = token_end(document_);
    if (type == JsonType::null || type == JsonType::boolean) return root_literal(raw_token(document_), out);
    return scalar(document_, type, out) && nothing_after(end);
  }

  // simdjson's checks of a literal alone in a document go wrong around what follows it: "null\n"
  // and "false \n" are refused, "null1\n" reads as null. The token itself decides here.
  bool root_literal(std::string_view token, std::string* out) {
    if (token != "null" && token != "true" && token != "false") {
      return syntax(token.starts_with('n') ? simdjson::N_ATOM_ERROR
                    : token.starts_with('t') ? simdjson::T_ATOM_ERROR
                                             : simdjson::F_ATOM_ERROR);
    }
    if (out) *out += token;
    return nothing_after(token.data() + token.size());
  }

  // --- failures ---------------------------------------------------------------------------------

  bool syntax(error_code code) { return syntax(simdjson::error_message(code)); }

  bool syntax(std::string message) {
    std::size_t consumed = json_.size();
    if (auto location = document_.current_location(); !location.error()) {
      consumed = static_cast<std::size_t>(location.value_unsafe() - json_.data()) + 1;
    }
    failure_ = Failure{ReadError::Kind::Syntax, std::min(consumed, json_.size()), std::move(message), {}};
    return false;
  }

  // A data failure placed after the byte before `end`.
  bool data(const char* end, std::string message) {
    const std::size_t consumed = end ? static_cast<std::size_t>(end - json_.data()) : 0;
    failure_ = Failure{ReadError::Kind::Data, consumed, std::move(message), {}};
    return false;
  }

  // While a data failure travels outwards, each record and list adds its part of the path.
  bool in(std::string_view member) {
    if (failure_ && failure_->kind == ReadError::Kind::Data) failure_->path.push_back({member, 0});
    return false;
  }
  bool at(std::size_t index) {
    if (failure_ && failure_->kind == ReadError::Kind::Data) failure_->path.push_back({{}, index});
    return false;
  }

  bool is_data_failure() const { return failure_ && failure_->kind == ReadError::Kind::Data; }

  bool at_end() {
    if (document_.current_location().error()) return true;  // nothing after the value
    return syntax("trailing characters");
  }

  // For a scalar document, whose reading need not move the document's position.
  bool nothing_after(const char* end) {
    const std::string_view rest(end, static_cast<std::size_t>(json_.data() + json_.size() - end));
    if (std::all_of(rest.begin(), rest.end(), is_space)) return true;
    return syntax("trailing characters");
  }

  // --- positions --------------------------------------------------------------------------------

  template <class V>
  const char* token_end(V& value) {
    const std::string_view token = raw_token(value);
    return token.data() + token.size();
  }

  // Just after the closing quote of the member name in front of `value`.
  const char* key_end(od::value& value) {
    const char* p = value.raw_json_token().data();
    while (p > json_.data() && (is_space(p[-1]) || p[-1] == ':')) --p;
    return p;
  }

  // Just after the object or array that opens at `open`, by matching brackets outside strings.
  // This places errors only. It runs after reading stopped, when the on-demand iterator may be
  // in any state (on malformed input it can even have left the container unnoticed), and the
  // body of any error it places is checked for syntax separately, so it checks none itself.
  const char* container_end(const char* open) const {
    const char* end = json_.data() + json_.size();
    int depth = 0;
    for (const char* p = open; p < end;) {
      const char c = *p++;
      if (c == '"') {
        while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
        ++p;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p;
      }
    }
    return end;
  }

  // The position after a whole value that has not been read.
  const char* value_end(od::value& value, JsonType type) {
    if (type == JsonType::object || type == JsonType::array) return container_end(raw_token(value).data());
    return token_end(value);
  }

  // --- scalars ----------------------------------------------------------------------------------

  template <class V>
  bool type_of(V& value, JsonType& type) {
    if (auto e = value.type().get(type)) return syntax(e);
    return true;
  }

  template <class V>
  bool read_null(V& value) {
    bool is_null = false;
    if (auto e = value.is_null().get(is_null)) return syntax(e);
    if (!is_null) return syntax(simdjson::N_ATOM_ERROR);
    return true;
  }

  template <class V>
  bool read_number(V& value, Number& number) {
    const std::string_view token = raw_token(value);
    od::number parsed;
    if (auto e = value.get_number().get(parsed)) {
      // Integers beyond 64 bits are numbers all the same; like other readers, hold them as doubles.
      if (e == simdjson::NUMBER_ERROR && is_integer_token(token)) {
        number.kind = Number::Kind::Float;
        std::from_chars(token.data(), token.data() + token.size(), number.float_value);
        return true;
      }
      return syntax(e);
    }
    switch (parsed.get_number_type()) {
      case od::number_type::signed_integer: {
        const std::int64_t integer = parsed.get_int64();
        if (integer < 0) {
          number.kind = Number::Kind::Negative;
          number.negative_value = integer;
        } else if (integer == 0 && token.starts_with('-')) {
          number.kind = Number::Kind::Float;
          number.float_value = -0.0;
        } else {
          number.kind = Number::Kind::Unsigned;
          number.unsigned_value = static_cast<std::uint64_t>(integer);
        }
        return true;
      }
      case od::number_type::unsigned_integer:
        number.kind = Number::Kind::Unsigned;
        number.unsigned_value = parsed.get_uint64();
        return true;
      case od::number_type::floating_point_number: {
        number.kind = Number::Kind::Float;
        // simdjson's on-demand number reader gives 0 for decimals of more than 19 significant
        // digits ("1.00000000000000000001"), so the value comes from the text itself; simdjson still
        // decides what is a number. Underflow keeps simdjson's value (zero).
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number.float_value);
        if (ec != std::errc()) number.float_value = parsed.get_double();
        return true;
      }
    }
    return true;
  }

  // "invalid type: integer `5`, expected a string". Reads scalars to describe them.
  template <class V>
  bool wrong_type(V& value, JsonType type, std::string_view expected) {
    std::string unexpected;
    const char* end = token_end(value);
    switch (type) {
      case JsonType::string: {
        std::string_view text;
        if (auto e = value.get_string().get(text)) return syntax(e);
        unexpected = "string " + quote_escaped(text);
        break;
      }
      case JsonType::number: {
        Number number;
        if (!read_number(value, number)) return false;
        unexpected = number.describe();
        break;
      }
      case JsonType::boolean: {
        bool flag = false;
        if (auto e = value.get_bool().get(flag)) return syntax(e);
        unexpected = flag ? "boolean `true`" : "boolean `false`";
        break;
      }
      case JsonType::null:
        if (!read_null(value)) return false;
        unexpected = "null";
        break;
      case JsonType::array:
        unexpected = "sequence";
        end = raw_token(value).data() + 1;
        break;
      case JsonType::object:
        unexpected = "map";
        end = raw_token(value).data() + 1;
        break;
    }
    return data(end, fmt::format("invalid type: {}, expected {}", unexpected, expected));
  }

  bool read(od::value& value, std::string& out) { return read_string(value, out, nullptr); }

  // With `raw`, keeps the string's JSON text there when writing the string would give it back. A
  // string with a place for its JSON text is one of the texts, which may go unkept.
  bool read_string(od::value& value, std::string& out, RawJson* raw) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::string) return wrong_type(value, type, "a string");
    if (raw && !keep_texts_) return check_string(value);
    if (raw && body_ && kept_as_written(value, out, *raw)) return true;
    std::string_view text;
    if (auto e = value.get_string().get(text)) return syntax(e);
    out.assign(text);
    return true;
  }

  // A string in the form the writer gives is valid as it stands (the first pass has refused raw
  // control characters in the whole body): kept as its JSON text and, unless it is only to be
  // written again, unescaped in the same pass that checks it; only then is it marked read without
  // simdjson's own unescaping. False when it is in another form (`out` then holds a part of it).
  bool kept_as_written(od::value& value, std::string& out, RawJson& raw) {
    const std::string_view token = raw_token(value);
    if (token.size() < 2) return false;
    const std::string_view json = token.substr(1, token.size() - 2);
    if (unescape_texts_) {
      out.clear();
      out.reserve(json.size());
      if (!json::append_written_form(out, json, json::RawControls::Refused)) return false;
    } else if (!json::is_written_form(json, json::RawControls::Refused)) {
      return false;
    }
    od::raw_json_string read;
    if (value.get_raw_json_string().get(read)) return false;
    raw = RawJson(body_, token);
    return true;
  }

  // A string checked and kept nowhere: as it stands when in the writer's form (see above), else as
  // simdjson unescapes it, into the parser's own buffer.
  bool check_string(od::value& value) {
    const std::string_view token = raw_token(value);
    od::raw_json_string read;
    if (token.size() >= 2 && json::is_written_form(token.substr(1, token.size() - 2), json::RawControls::Refused) &&
        !value.get_raw_json_string().get(read)) {
      return true;
    }
    std::string_view text;
    if (auto e = value.get_string().get(text)) return syntax(e);
    return true;
  }

  // A string member whose JSON text is worth keeping: one that may be long.
  struct WithRaw {
    std::string& text;
    RawJson& raw;
  };

  bool read(od::value& value, WithRaw& field) { return read_string(value, field.text, &field.raw); }

  bool read(od::value& value, bool& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::boolean) return wrong_type(value, type, "a boolean");
    if (auto e = value.get_bool().get(out)) return syntax(e);
    return true;
  }

  template <class Unsigned>
  bool read_unsigned(od::value& value, Unsigned& out, std::string_view expected) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::number) return wrong_type(value, type, expected);
    const char* end = token_end(value);
    Number number;
    if (!read_number(value, number)) return false;
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.unsigned_value <= std::numeric_limits<Unsigned>::max()) {
          out = static_cast<Unsigned>(number.unsigned_value);
          return true;
        }
        [[fallthrough]];
      case Number::Kind::Negative:
        return data(end, fmt::format("invalid value: {}, expected {}", number.describe(), expected));
      case Number::Kind::Float:
        return data(end, fmt::format("invalid type: {}, expected {}", number.describe(), expected));
    }
    return true;
  }

  bool read(od::value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }
  bool read(od::value& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }

  // Read straight from the decimal text as single precision: going through a double first could
  // round twice.
  bool read(od::value& value, float& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::number) return wrong_type(value, type, "f32");
    const std::string_view token = raw_token(value);
    Number number;
    if (!read_number(value, number)) return false;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest float (zero); overflow has no float.
      double wide = 0;
      std::from_chars(token.data(), token.data() + token.size(), wide);
      out = static_cast<float>(wide);
      if (std::isinf(out)) {
        return data(token.data() + token.size(),
                    fmt::format("invalid value: floating point `{}`, expected f32", token));
      }
    }
    return true;
  }

  template <class T>
  bool read(od::value& value, std::optional<T>& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type == JsonType::null) return read_null(value);
    return read(value, out.emplace());
  }

  template <class T>
  bool read(od::value& value, std::vector<T>& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::array) return wrong_type(value, type, "a sequence");
    od::array array;
    if (auto e = value.get_array().get(array)) return syntax(e);
    for (auto element : array) {
      od::value item;
      if (auto e = element.get(item)) return syntax(e);
      if (!read(item, out.emplace_back())) return at(out.size() - 1);
    }
    return true;
  }

  bool read(od::value& value, MessageRole& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::string) return wrong_type(value, type, "enum MessageRole");
    const char* end = token_end(value);
    std::string_view name;
    if (auto e = value.get_string().get(name)) return syntax(e);
    constexpr MessageRole kRoles[] = {MessageRole::System,    MessageRole::User,     MessageRole::Assistant,
                                      MessageRole::Tool,      MessageRole::Developer, MessageRole::Function};
    const std::size_t known = openai_ ? std::size(kRoles) : 4;
    for (std::size_t i = 0; i < known; ++i) {
      if (name == as_str(kRoles[i])) {
        out = kRoles[i];
        return true;
      }
    }
    return data(end, fmt::format("unknown variant `{}`, expected one of {}", name,
                                 openai_ ? "`system`, `user`, `assistant`, `tool`, `developer`, `function`"
                                         : "`system`, `user`, `assistant`, `tool`"));
  }

  // --- generic values ---------------------------------------------------------------------------

  // Reads a scalar to its end; with `out`, appends its normal form.
  template <class V>
  bool scalar(V& value, JsonType type, std::string* out, bool unescape = true) {
    switch (type) {
      case JsonType::string: {
        if (!unescape) {
          od::raw_json_string raw;
          if (auto e = value.get_raw_json_string().get(raw)) return syntax(e);
          return true;
        }
        // A string spelled as the normal form spells it is valid as it stands, and taken so.
        if constexpr (std::is_same_v<V, od::value>) {
          const std::string_view token = raw_token(value);
          if (token.size() >= 2 && json::is_written_form(token.substr(1, token.size() - 2), json::RawControls::Refused)) {
            od::raw_json_string raw;
            if (auto e = value.get_raw_json_string().get(raw)) return syntax(e);
            if (out) *out += token;
            return true;
          }
        }
        std::string_view text;
        if (auto e = value.get_string().get(text)) return syntax(e);
        if (out) json::append_string(*out, text);
        return true;
      }
      case JsonType::number: {
        Number number;
        if (!read_number(value, number)) return false;
        if (out) number.append_to(*out);
        return true;
      }
      case JsonType::boolean: {
        bool flag = false;
        if (auto e = value.get_bool().get(flag)) return syntax(e);
        if (out) *out += flag ? "true" : "false";
        return true;
      }
      case JsonType::null:
        if (!read_null(value)) return false;
        if (out) *out += "null";
        return true;
      default: return true;
    }
  }

  // Reads any value to its end. With `out`, appends its normal form: objects with their members
  // sorted by name and only the last of a repeated member, numbers as integers or shortest
  // doubles. Without, only checks it, for members that no record keeps. `unescape` false leaves
  // strings unchecked and the parser's string buffer untouched (see `pass_over`).
  bool generic(od::value& value, std::string* out, int depth, bool unescape = true) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::object && type != JsonType::array) return scalar(value, type, out, unescape);
    if (depth >= kMaxDepth) return syntax("recursion limit exceeded");
    if (type == JsonType::array) {
      od::array array;
      if (auto e = value.get_array().get(array)) return syntax(e);
      if (out) out->push_back('[');
      bool first = true;
      for (auto element : array) {
        od::value item;
        if (auto e = element.get(item)) return syntax(e);
        if (out && !first) out->push_back(',');
        first = false;
        if (!generic(item, out, depth + 1, unescape)) return false;
      }
      if (out) out->push_back(']');
      return true;
    }
    od::object object;
    if (auto e = value.get_object().get(object)) return syntax(e);
    if (!out) {
      for (auto result : object) {
        od::field field;
        if (auto e = std::move(result).get(field)) return syntax(e);
        std::string_view key;
        if (unescape) {
          if (auto e = field.unescaped_key().get(key)) return syntax(e);
        }
        if (!generic(field.value(), nullptr, depth + 1, unescape)) return false;
      }
      return true;
    }
    // Members are written as they come, and put in order afterwards only when they came in
    // another order or a name came twice (`reorder`).
    out->push_back('{');
    const std::size_t first_member = out->size();
    const std::size_t base = members_.size();
    bool in_order = true;
    for (auto result : object) {
      od::field field;
      if (auto e = std::move(result).get(field)) return syntax(e);
      const char* name = key_start(field);
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return syntax(e);
      if (members_.size() > base) {
        in_order = in_order && members_.back().name < key;
        out->push_back(',');
      }
      const std::size_t start = out->size();
      // A name written without escapes is its normal form as it stands, quotes and all (the first
      // pass has refused raw control characters): its unescaped text is its first bytes, and a
      // quote follows them.
      const std::string_view written(name + 1, key.size());
      if (name[key.size() + 1] == '"' && written.find('\\') == std::string_view::npos) {
        out->append(name, key.size() + 2);
      } else {
        json::append_string(*out, key);
      }
      out->push_back(':');
      if (!generic(field.value(), out, depth + 1, unescape)) {
        members_.resize(base);
        return false;
      }
      members_.push_back({key, start, out->size()});
    }
    if (!in_order) reorder(*out, first_member, base);
    members_.resize(base);
    out->push_back('}');
    return true;
  }

  // A member of an object being written in its normal form: its name (the parser's unescaped
  // text, which stays in place for the whole document) and where it was written.
  struct WrittenMember {
    std::string_view name;
    std::size_t start = 0;  // of its name's opening quote in the output
    std::size_t end = 0;    // after its value
  };

  // Rewrites the members written from `first_member` on (those of `members_` from `base`) sorted
  // by name, and of a repeated name in the order written (where they were written tells it: a
  // stable sort without the buffer one would allocate), so that the last one is kept.
  void reorder(std::string& out, std::size_t first_member, std::size_t base) {
    const auto members = std::span(members_).subspan(base);
    std::sort(members.begin(), members.end(), [](const WrittenMember& a, const WrittenMember& b) {
      return a.name != b.name ? a.name < b.name : a.start < b.start;
    });
    reordered_.assign(out, first_member);
    out.resize(first_member);
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(reordered_, members[i].start - first_member, members[i].end - members[i].start);
    }
  }

  bool validate(od::value& value, int depth) { return generic(value, nullptr, depth); }

  // Reads a value to its end without unescaping any string, for a value that is read again after
  // a rewind: the parser unescapes into a buffer sized for one reading of the body. (Leaving the
  // value unread instead is not safe: on-demand skipping of an unread value is lenient, and on
  // malformed input can leave its container without an error.)
  bool pass_over(od::value& value, int depth) { return generic(value, nullptr, depth, false); }

  bool read(od::value& value, JsonValue& out) {
    out.text.clear();
    if (!keep_texts_) return validate(value, 0);
    if (!openai_) {
      // Written in a buffer that keeps its room from one value to the next, then copied once.
      normal_form_.clear();
      if (!generic(value, &normal_form_, 0)) return false;
      out.text.assign(normal_form_);
      return true;
    }
    // Forwarded as the client wrote it: checked, then taken as it stands.
    JsonType type{};
    if (!type_of(value, type)) return false;
    const char* start = raw_token(value).data();
    const char* end = value_end(value, type);
    if (!validate(value, 0)) return false;
    out.text.assign(start, end);
    return true;
  }

  // --- members no record lists --------------------------------------------------------------------

  // Where the OpenAI mode keeps a record's unlisted members; none when reading strictly, or when
  // the texts go unkept.
  std::string* kept(std::string& extra) const { return openai_ && keep_texts_ ? &extra : nullptr; }

  // Checks an unlisted member's value; with `extra`, appends the member as the client wrote it,
  // from the opening quote of its name to the end of its value.
  bool unlisted(od::value& value, const char* key_start, std::string* extra) {
    if (!extra) return validate(value, 1);
    JsonType type{};
    if (!type_of(value, type)) return false;
    const char* end = value_end(value, type);
    if (!validate(value, 1)) return false;
    if (!extra->empty()) extra->push_back(',');
    extra->append(key_start, end);
    return true;
  }

  // The opening quote of a field's name; taken before the name is unescaped.
  static const char* key_start(od::field& field) { return field.key().raw() - 1; }

  // --- records ----------------------------------------------------------------------------------

  // Reads an object's members into `fields`, which are the record's members in the order of
  // `names`; members the record does not list are checked and dropped. A repeated member and a
  // missing required one are errors of the record, placed after the member's name and after the
  // object respectively.
  template <std::size_t N, class... Fields>
  bool read_members(od::object& object, const char* open, const std::array<std::string_view, N>& names,
                    std::uint32_t required, std::string* extra, Fields&... fields) {
    static_assert(N == sizeof...(Fields));
    std::uint32_t seen = 0;
    for (auto result : object) {
      od::field field;
      if (auto e = std::move(result).get(field)) return syntax(e);
      const char* name_start = key_start(field);
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return syntax(e);
      od::value& value = field.value();
      const int index = member_index(names, key);
      if (index < 0) {
        if (!unlisted(value, name_start, extra)) return false;
        continue;
      }
      const std::uint32_t bit = 1u << index;
      if (seen & bit) return data(key_end(value), fmt::format("duplicate field `{}`", names[index]));
      seen |= bit;
      int position = 0;
      bool read_ok = true;
      ((position++ == index && (read_ok = read(value, fields), true)) || ...);
      if (!read_ok) return in(names[index]);
    }
    if (const std::uint32_t missing = required & ~seen) {
      return data(container_end(open), fmt::format("missing field `{}`", names[std::countr_zero(missing)]));
    }
    return true;
  }

  template <std::size_t N, class... Fields>
  bool read_record(od::value& value, std::string_view what, const std::array<std::string_view, N>& names,
                   std::uint32_t required, std::string* extra, Fields&... fields) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::object) return wrong_type(value, type, what);
    const char* open = raw_token(value).data();
    od::object object;
    if (auto e = value.get_object().get(object)) return syntax(e);
    return read_members(object, open, names, required, extra, fields...);
  }

  bool read(od::value& value, ImageUrl& out) {
    return read_record(value, "struct ImageUrl", kImageUrlMembers, 0b1, kept(out.extra), out.url, out.detail);
  }

  // Any problem of a part makes the whole content fail with its own error, so a part only needs
  // to say that it does not fit; the message is dropped.
  bool no_match() { return data(nullptr, {}); }

  enum class PartMember : std::uint8_t { Type, Text, ImageUrl, Other };

  static PartMember part_member(std::string_view key) {
    if (key == "type") return PartMember::Type;
    if (key == "text") return PartMember::Text;
    if (key == "image_url") return PartMember::ImageUrl;
    return PartMember::Other;
  }

  struct PartReading {
    // Other: a part of a type the records do not list, kept whole (OpenAI mode only).
    enum class Tag { None, Text, Image, Other } tag = Tag::None;
    bool has_text = false;
    bool has_image = false;
    ContentPart part;
  };

  // `extra` receives the member when it is one the part does not list and the mode keeps such.
  bool read_part_member(PartMember member, od::value& value, const char* name_start, PartReading& reading,
                        std::string* extra) {
    const bool text_part = reading.tag == PartReading::Tag::Text;
    if (member == PartMember::Text && text_part) {
      if (reading.has_text) return no_match();
      reading.has_text = true;
      auto& part = std::get<ContentPart::Text>(reading.part.value);
      return read_string(value, part.text, &part.raw);
    }
    if (member == PartMember::ImageUrl && reading.tag == PartReading::Tag::Image) {
      if (reading.has_image) return no_match();
      reading.has_image = true;
      return read(value, std::get<ContentPart::Image>(reading.part.value).image_url);
    }
    return unlisted(value, name_start, reading.tag == PartReading::Tag::Other ? nullptr : extra);
  }

  bool read_tag(od::value& value, PartReading& reading) {
    if (reading.tag != PartReading::Tag::None) return no_match();
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::string) return no_match();
    std::string_view tag;
    if (auto e = value.get_string().get(tag)) return syntax(e);
    if (tag == "text") {
      reading.tag = PartReading::Tag::Text;
      reading.part.value.emplace<ContentPart::Text>();
    } else if (tag == "image_url") {
      reading.tag = PartReading::Tag::Image;
      reading.part.value.emplace<ContentPart::Image>();
    } else if (openai_) {
      reading.tag = PartReading::Tag::Other;
      reading.part.value.emplace<ContentPart::Other>();
    } else {
      return no_match();
    }
    return true;
  }

  bool part_complete(const PartReading& reading) {
    switch (reading.tag) {
      case PartReading::Tag::Text: return reading.has_text;
      case PartReading::Tag::Image: return reading.has_image;
      case PartReading::Tag::Other: return true;
      case PartReading::Tag::None: return false;
    }
    return false;
  }

  // The "type" member decides how the others read, and it may stand anywhere. Members after it
  // are read at once; those before it (rare) are passed over, and read on a second pass over the
  // object that stops at the tag. Unlisted members kept on the second pass stood before those
  // kept on the first.
  bool read(od::value& value, ContentPart& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::object) return no_match();
    const char* open = raw_token(value).data();
    od::object object;
    if (auto e = value.get_object().get(object)) return syntax(e);
    PartReading reading;
    std::vector<PartMember> before_tag;
    for (auto result : object) {
      od::field field;
      if (auto e = std::move(result).get(field)) return syntax(e);
      const char* name_start = key_start(field);
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return syntax(e);
      const PartMember member = part_member(key);
      if (member == PartMember::Type) {
        if (!read_tag(field.value(), reading)) return false;
      } else if (reading.tag == PartReading::Tag::None) {
        if (!pass_over(field.value(), 1)) return false;
        before_tag.push_back(member);
      } else if (!read_part_member(member, field.value(), name_start, reading, kept(reading.part.extra))) {
        return false;
      }
    }
    if (reading.tag == PartReading::Tag::None) return no_match();
    if (!before_tag.empty()) {
      if (auto e = object.reset().error()) return syntax(e);
      std::string before;
      std::size_t index = 0;
      for (auto result : object) {
        if (index == before_tag.size()) break;
        od::field field;
        if (auto e = std::move(result).get(field)) return syntax(e);
        if (!read_part_member(before_tag[index++], field.value(), key_start(field), reading, kept(before))) {
          return false;
        }
      }
      if (!before.empty() && !reading.part.extra.empty()) before.push_back(',');
      reading.part.extra.insert(0, before);
    }
    if (!part_complete(reading)) return no_match();
    if (reading.tag == PartReading::Tag::Other && keep_texts_) {
      std::get<ContentPart::Other>(reading.part.value).json.assign(open, container_end(open));
    }
    out = std::move(reading.part);
    return true;
  }

  // When neither form of a two-form member fits, its own error stands after the whole value,
  // whatever went wrong inside; only syntax failures come through.
  bool no_form_fits(const char* end, std::string_view name) {
    return data(end, fmt::format("data did not match any variant of untagged enum {}", name));
  }

  bool no_form_fits_after_reading(const char* open, std::string_view name) {
    if (!is_data_failure()) return false;
    failure_.reset();
    return no_form_fits(container_end(open), name);
  }

  // The text form first, then the parts form.
  bool read(od::value& value, MessageContent& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type == JsonType::string) {
      std::string text;
      RawJson raw;
      if (!read_string(value, text, &raw)) return false;
      out = MessageContent(std::move(text), std::move(raw));
      return true;
    }
    if (type != JsonType::array) return no_form_fits(value_end(value, type), "MessageContent");
    const char* open = raw_token(value).data();
    od::array array;
    if (auto e = value.get_array().get(array)) return syntax(e);
    MessageContent::Parts parts;
    for (auto element : array) {
      od::value item;
      if (auto e = element.get(item)) return syntax(e);
      if (!read(item, parts.emplace_back())) return no_form_fits_after_reading(open, "MessageContent");
    }
    out = MessageContent(std::move(parts));
    return true;
  }

  // A mode text first, then the object form.
  bool read(od::value& value, ToolChoice& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type == JsonType::string) {
      std::string mode;
      if (!read(value, mode)) return false;
      out.value = std::move(mode);
      return true;
    }
    if (type != JsonType::object) return no_form_fits(value_end(value, type), "ToolChoice");
    const char* open = raw_token(value).data();
    od::object object;
    if (auto e = value.get_object().get(object)) return syntax(e);
    auto& choice = out.value.emplace<ToolChoiceObject>();
    Present<ToolChoiceFunction> function{choice.function};
    if (read_members(object, open, kToolChoiceMembers, required_function(), kept(choice.extra), choice.type,
                     function) &&
        has_function_if_named(choice.type, choice.function.has_value(), open)) {
      return true;
    }
    return no_form_fits_after_reading(open, "ToolChoice");
  }

  bool read(od::value& value, ToolChoiceFunction& out) {
    return read_record(value, "struct ToolChoiceFunction", kToolChoiceFunctionMembers, 0b1, kept(out.extra), out.name);
  }

  bool read(od::value& value, StreamOptions& out) {
    return read_record(value, "struct StreamOptions", kStreamOptionsMembers, 0b1, kept(out.extra), out.include_usage);
  }

  // A member that, when present, holds a value: null does not leave it unset, unlike other
  // optional members. Strictly read records require these members; the OpenAI mode lets some go.
  template <class T>
  struct Present {
    std::optional<T>& slot;
  };

  template <class T>
  bool read(od::value& value, Present<T>& field) {
    return read(value, field.slot.emplace());
  }

  struct PresentWithRaw {
    std::optional<std::string>& slot;
    RawJson& raw;
  };

  bool read(od::value& value, PresentWithRaw& field) {
    return read_string(value, field.slot.emplace(), &field.raw);
  }

  // Tools and tool choices: strictly, "type" and "function" are both required; in the OpenAI mode
  // only "type", and "function" as well when the type is "function".
  std::uint32_t required_function() const { return openai_ ? 0b1 : all_of(2); }

  bool has_function_if_named(std::string_view type, bool has_function, const char* open) {
    if (!openai_ || type != "function" || has_function) return true;
    return data(container_end(open), "missing field `function`");
  }

  bool read(od::value& value, ToolFunction& out) {
    PresentWithRaw description{out.description, out.description_raw};
    Present<JsonValue> parameters{out.parameters};
    return read_record(value, "struct ToolFunction", kToolFunctionMembers, openai_ ? 0b1 : all_of(3),
                       kept(out.extra), out.name, description, parameters);
  }

  bool read(od::value& value, Tool& out) {
    const char* open = raw_token(value).data();
    Present<ToolFunction> function{out.function};
    return read_record(value, "struct Tool", kToolMembers, required_function(), kept(out.extra), out.type,
                       function) &&
           has_function_if_named(out.type, out.function.has_value(), open);
  }

  bool read(od::value& value, ToolCallFunction& out) {
    WithRaw arguments{out.arguments, out.arguments_raw};
    return read_record(value, "struct ToolCallFunction", kToolCallFunctionMembers, all_of(2), kept(out.extra),
                       out.name, arguments);
  }

  bool read(od::value& value, ToolCall& out) {
    return read_record(value, "struct ToolCall", kToolCallMembers, all_of(3), kept(out.extra), out.id, out.type,
                       out.function);
  }

  // A single text as well as a list in the OpenAI mode.
  bool read(od::value& value, StopSequences& out) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (openai_ && type == JsonType::string) return read(value, out.value.emplace<std::string>());
    return read(value, out.value.emplace<std::vector<std::string>>());
  }

  // The OpenAI mode's content: null or missing as well, which the message then judges by its role.
  struct ContentSlot {
    MessageContent& content;
    const char* null_end = nullptr;  // just after a null content, to place its error
  };

  bool read(od::value& value, ContentSlot& slot) {
    JsonType type{};
    if (!type_of(value, type)) return false;
    if (type != JsonType::null) return read(value, slot.content);
    slot.null_end = token_end(value);
    if (!read_null(value)) return false;
    slot.content = MessageContent(MessageContent::Absent::Null);
    return true;
  }

  // As the OpenAI API has it: an assistant's content may be null or missing, a function
  // message's null; every other role needs one, refused with the strict reading's errors.
  bool content_fits_role(const ChatMessage& message, const ContentSlot& slot, const char* open) {
    const MessageContent::Absent* absent = message.content.absent();
    if (!absent || message.role == MessageRole::Assistant) return true;
    if (*absent == MessageContent::Absent::Missing) return data(container_end(open), "missing field `content`");
    if (message.role == MessageRole::Function) return true;
    no_form_fits(slot.null_end, "MessageContent");
    return in("content");
  }

  bool read(od::value& value, ChatMessage& out) {
    if (!openai_) {
      return read_record(value, "struct ChatMessage", kMessageMembers, all_of(2), nullptr, out.role, out.content,
                         out.name, out.tool_call_id, out.tool_calls);
    }
    const char* open = raw_token(value).data();
    out.content = MessageContent(MessageContent::Absent::Missing);
    ContentSlot content{out.content};
    return read_record(value, "struct ChatMessage", kMessageMembers, 0b1, kept(out.extra), out.role, content, out.name,
                       out.tool_call_id, out.tool_calls) &&
           content_fits_role(out, content, open);
  }

  bool read(od::value& value, ChatCompletionRequest& out) {
    return read_record(value, "struct ChatCompletionRequest", kRequestMembers, all_of(2), kept(out.extra), out.model,
                       out.messages, out.temperature, out.top_p, out.max_tokens, out.stream, out.stream_options,
                       out.tools, out.tool_choice, out.stop);
  }

  bool read(od::value& value, Usage& out) {
    return read_record(value, "struct Usage", kUsageMembers, all_of(3), nullptr, out.prompt_tokens,
                       out.completion_tokens, out.total_tokens);
  }

  bool read(od::value& value, ChatCompletionChoice& out) {
    return read_record(value, "struct ChatCompletionChoice", kChoiceMembers, all_of(3), nullptr, out.index,
                       out.message, out.finish_reason);
  }

  bool read(od::value& value, ChatCompletionResponse& out) {
    return read_record(value, "struct ChatCompletionResponse", kResponseMembers, all_of(6), nullptr, out.id, out.object,
                       out.created, out.model, out.choices, out.usage);
  }

  std::string_view json_;
  od::document& document_;
  bool openai_ = false;
  bool keep_texts_ = true;
  bool unescape_texts_ = true;  // also where their JSON text is kept
  std::shared_ptr<const PaddedBytes> body_;
  std::optional<Failure> failure_;
  // The members of the objects being written in their normal form, innermost last.
  std::vector<WrittenMember> members_;
  std::string reordered_;    // `reorder`'s copy of what it rewrites
  std::string normal_form_;  // a generic value's normal form, as it is written
};

// One parser per thread: it keeps its buffers, sized for the largest body seen, from one read to
// the next. Reads are synchronous, so no two of them share it.
od::parser& thread_parser() {
  thread_local od::parser parser;
  return parser;
}

// Whether the whole text is JSON, read with the same parser after the record reading stopped.
std::optional<Reader::Failure> check_syntax(const char* data, std::size_t size, std::size_t capacity) {
  od::document document;
  if (auto e = thread_parser().iterate(data, size, capacity).get(document)) {
    return Reader::Failure{ReadError::Kind::Syntax, size, simdjson::error_message(e), {}};
  }
  Reader reader(std::string_view(data, size), document);
  if (reader.validate_root()) return std::nullopt;
  return std::move(reader.failure());
}

ReadError to_read_error(Reader::Failure failure, const char* data, std::size_t size, std::size_t capacity) {
  const std::string_view json(data, size);
  if (failure.kind == ReadError::Kind::Data) {
    auto syntax_failure = check_syntax(data, size, capacity);
    if (!syntax_failure) {
      return ReadError{ReadError::Kind::Data, format_path(failure.path),
                       detail::at_position(std::move(failure.message), json, failure.consumed)};
    }
    failure = std::move(*syntax_failure);
  }
  // The second reader words syntax errors better and places them exactly; the few texts only
  // this reader refuses (numbers beyond double range, very deep nesting) keep its own message.
  if (auto diagnosis = detail::diagnose_syntax(json)) {
    return ReadError{ReadError::Kind::Syntax, {}, std::move(*diagnosis)};
  }
  return ReadError{ReadError::Kind::Syntax, {},
                   detail::at_position(std::move(failure.message), json, failure.consumed)};
}

template <class Record, class ReadRoot>
BasicResult<Record, ReadError> read_document(const char* data, std::size_t size, std::size_t capacity,
                                             RequestCompat compat, ReadRoot&& read_root,
                                             std::shared_ptr<const PaddedBytes> body = nullptr) {
  std::optional<Reader::Failure> failure;
  Record record;
  {
    od::document document;
    if (auto e = thread_parser().iterate(data, size, capacity).get(document)) {
      failure = Reader::Failure{ReadError::Kind::Syntax, size, simdjson::error_message(e), {}};
    } else {
      Reader reader(std::string_view(data, size), document, compat, std::move(body));
      if (read_root(reader, record)) return record;
      failure = std::move(reader.failure());
    }
  }
  return to_read_error(std::move(*failure), data, size, capacity);
}

// Whether the root object's "stream" member, as its name is written, is true: a glance ahead of
// the reading, which decides how much of the request it keeps and which the reading then checks
// (a name written with escapes, or a member written twice, only the reading finds). Rewinds the
// document; none when the glance met text that is not JSON, which leaves the document unfit to be
// read again.
std::optional<bool> asks_for_stream(od::document& document) {
  od::object root;
  error_code e = document.get_object().get(root);
  bool streamed = false;
  if (!e) {
    od::value stream;
    e = root.find_field_unordered("stream").get(stream);
    if (!e) e = stream.get_bool().get(streamed);
  }
  // Only these leave nothing behind in the document's iterator.
  if (e != simdjson::SUCCESS && e != simdjson::NO_SUCH_FIELD && e != simdjson::INCORRECT_TYPE) return std::nullopt;
  document.rewind();
  return streamed;
}

ReadResult<ChatCompletionRequest> read_request(const char* data, std::size_t size, std::size_t capacity,
                                               RequestCompat compat, std::shared_ptr<const PaddedBytes> body = nullptr,
                                               KeptTexts texts = KeptTexts::All) {
  const auto read_root = [](Reader& reader, ChatCompletionRequest& record) {
    return reader.read_root(record, "struct ChatCompletionRequest");
  };
  if (texts == KeptTexts::All) return read_document<ChatCompletionRequest>(data, size, capacity, compat, read_root, body);
  const TextReading whole = texts == KeptTexts::NoneIfWhole ? TextReading::Checked : TextReading::AsWritten;
  std::optional<Reader::Failure> failure;
  {
    od::document document;
    if (auto e = thread_parser().iterate(data, size, capacity).get(document)) {
      failure = Reader::Failure{ReadError::Kind::Syntax, size, simdjson::error_message(e), {}};
    } else if (const std::optional<bool> streamed = asks_for_stream(document)) {
      ChatCompletionRequest record;
      if (!*streamed) {
        Reader sparing(std::string_view(data, size), document, compat, body, whole);
        if (!read_root(sparing, record)) {
          failure = std::move(sparing.failure());
        } else if (!record.is_stream()) {
          return record;
        } else {
          // Asked for a stream after all: read once more from the same parse, texts kept.
          record = ChatCompletionRequest();
          document.rewind();
        }
      }
      if (!failure) {
        Reader reader(std::string_view(data, size), document, compat, body);
        if (read_root(reader, record)) return record;
        failure = std::move(reader.failure());
      }
    }
  }
  if (!failure) return read_document<ChatCompletionRequest>(data, size, capacity, compat, read_root, body);
  return to_read_error(std::move(*failure), data, size, capacity);
}

}  // namespace

ReadResult<ChatCompletionRequest> read_chat_completion_request(std::string_view json, RequestCompat compat) {
  return read_chat_completion_request(std::make_shared<const PaddedBytes>(json), compat);
}

ReadResult<ChatCompletionRequest> read_chat_completion_request(std::shared_ptr<const PaddedBytes> body,
                                                               RequestCompat compat, KeptTexts texts) {
  // The reader's errors are placed in the body after the reader is done with it: it stays ours
  // until then.
  const PaddedBytes& json = *body;
  return read_request(json.data(), json.size(), json.capacity(), compat, body, texts);
}

ReadResult<ChatCompletionRequest> read_chat_completion_request_in_place(std::string& json, RequestCompat compat) {
  if (json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) {
    json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  }
  return read_request(json.data(), json.size(), json.capacity(), compat);
}

BasicResult<ChatCompletionResponse, JsonError> read_chat_completion_response(std::string_view json,
                                                                             RequestCompat compat) {
  const simdjson::padded_string padded(json);
  auto response = read_document<ChatCompletionResponse>(
      padded.data(), padded.size(), padded.size() + simdjson::SIMDJSON_PADDING, compat,
      [](Reader& reader, ChatCompletionResponse& record) {
        return reader.read_root(record, "struct ChatCompletionResponse");
      });
  if (!response) return std::move(response.error().error);
  return std::move(response).value();
}

BasicResult<JsonValue, JsonError> JsonValue::parse(std::string_view json) {
  const simdjson::padded_string padded(json);
  auto value = read_document<JsonValue>(padded.data(), padded.size(), padded.size() + simdjson::SIMDJSON_PADDING,
                                        RequestCompat::Strict, [](Reader& reader, JsonValue& record) { return reader.read_root(record); });
  if (!value) return std::move(value.error().error);
  return std::move(value).value();
}

std::shared_ptr<const PaddedBytes> shared_body(PaddedBytes& body) {
  return std::make_shared<const PaddedBytes>(std::move(body));
}

BasicResult<ChatCompletionRequest, BodyRejection> read_request_body(PaddedBytes& body, RequestCompat compat) {
  return read_request_body(shared_body(body), compat);
}

BasicResult<ChatCompletionRequest, BodyRejection> read_request_body(std::shared_ptr<const PaddedBytes> body,
                                                                   RequestCompat compat, KeptTexts texts) {
  auto request = read_chat_completion_request(std::move(body), compat, texts);
  if (request) return std::move(request).value();
  const ReadError& error = request.error();
  if (error.kind == ReadError::Kind::Syntax) {
    return BodyRejection{400, std::string(kBodyNotJson) + error.error.to_string()};
  }
  return BodyRejection{422, std::string(kBodyNotRequest) + error.to_string()};
}

}  // namespace quorvant
