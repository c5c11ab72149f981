#pragma once

// The records every part of the proxy shares: the chat-completion wire records with their JSON
// reading and writing and their text operations, and the vocabulary of intents, routes and
// pipeline records. All are plain values that own their texts and lists; copies are deep.

#include "config.hpp"
#include "error.hpp"
#include "platform/padded_bytes.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvant {

// ---------------------------------------------------------------------------------------------
// Chat wire records. Members are listed in the order in which they are written.
//
// Requests read in the OpenAI-compatible mode (`RequestCompat::OpenAi`) keep every member that a
// record does not list in its `extra`: the members as the client wrote them, key and value bytes,
// joined by commas, written back after the listed members. Read strictly, `extra` stays empty.

// A string's JSON text as a request carried it, quotes included, kept by the reader when writing
// the string again would give exactly these bytes (`json::is_written_form`), so that the writer
// copies it instead of escaping the text once more. It views the body it was read from and keeps
// that alive. It is not part of the value: records that hold the same texts are equal however
// their strings were written, and whoever changes a text it was kept for sets it back to empty.
class RawJson {
 public:
  RawJson() = default;
  RawJson(std::shared_ptr<const PaddedBytes> body, std::string_view text)
      : bytes_(std::move(body), text.data()), size_(text.size()) {}

  std::string_view text() const { return {bytes_.get(), size_}; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const RawJson&, const RawJson&) { return true; }

 private:
  std::shared_ptr<const char> bytes_;  // shares the body's ownership, points into it
  std::size_t size_ = 0;
};

// Developer and Function are read only in the OpenAI-compatible mode.
enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer, Function };

// "system", "user", "assistant", "tool", "developer", "function"
std::string_view as_str(MessageRole role);

// A developer message is the newer name of a system message: both are kept first and untouched
// wherever system messages are treated apart.
constexpr bool counts_as_system(MessageRole role) {
  return role == MessageRole::System || role == MessageRole::Developer;
}

struct ImageUrl {
  std::string url{};
  std::optional<std::string> detail{};
  std::string extra{};
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One element of a content array, told apart on the wire by its "type" member.
struct ContentPart {
  struct Text {
    std::string text;
    RawJson raw;  // of `text`
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageUrl image_url;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // A part of any other "type" (OpenAI-compatible mode only): the whole object as the client
  // wrote it. It adds nothing to the plain text.
  struct Other {
    std::string json;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Text, Image, Other> value;
  std::string extra{};  // of a text or image part

  static ContentPart text_part(std::string text) { return {Text{std::move(text), RawJson()}}; }
  static ContentPart image_part(ImageUrl image_url) { return {Image{std::move(image_url)}}; }

  // The text of a text part; null for any other part.
  const std::string* text() const;
  // The image of an image part; null for any other part.
  const ImageUrl* image_url() const;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: a plain text or a list of parts. Written back in the form it was read.
// Read in the OpenAI-compatible mode, an assistant's content may also be null or missing (a turn
// that only calls tools), and a function message's null; such a content has no text.
class MessageContent {
 public:
  using Parts = std::vector<ContentPart>;
  enum class Absent : std::uint8_t { Null, Missing };

  MessageContent() = default;
  MessageContent(std::string text) : value_(std::move(text)) {}
  MessageContent(const char* text) : value_(std::string(text)) {}
  MessageContent(Parts parts) : value_(std::move(parts)) {}
  MessageContent(Absent absent) : value_(absent) {}
  // The text form as read, with its JSON text.
  MessageContent(std::string text, RawJson raw) : value_(std::move(text)), raw_(std::move(raw)) {}

  bool is_text() const { return value_.index() == 0; }
  // The text form; null for the parts form.
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  // The parts form; null for the text form.
  const Parts* parts() const { return std::get_if<Parts>(&value_); }
  // Null or missing; null for the text and parts forms.
  const Absent* absent() const { return std::get_if<Absent>(&value_); }
  // The JSON text of the text form as read; empty when there is none to copy.
  const RawJson& raw_json() const { return raw_; }

  // The plain text: the text form itself, or the texts of the text parts joined by one line
  // feed (image parts add nothing, not even a separator).
  std::string text_content() const;
  // Whether `pattern` occurs in `text_content()`, byte for byte. The empty pattern always does.
  bool contains(std::string_view pattern) const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
  // Writes `text_content()`.
  friend std::ostream& operator<<(std::ostream& out, const MessageContent& content);

 private:
  std::variant<std::string, Parts, Absent> value_;
  RawJson raw_;
};

struct ToolCallFunction {
  std::string name{};
  std::string arguments{};  // JSON text, kept as the client sent it
  std::string extra{};
  RawJson arguments_raw{};
  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id{};
  std::string type{};
  ToolCallFunction function{};
  std::string extra{};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content{};
  std::optional<std::string> name{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::vector<ToolCall>> tool_calls{};
  std::string extra{};
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The newest message whose role is "user", the one the classifiers and stages read; null when
// there is none.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages);

// Whether a text holds nothing but tagged elements ("<system-reminder>...</system-reminder>",
// "<env/>") and white space: what assistants add to a user's turn on their own (reminders,
// environment, skill and tool listings), as opposed to words someone typed.
bool is_only_tagged_blocks(std::string_view text);

// Whether a message is one in which the user wrote: a user message with a text that is more than
// white space and tagged elements, or a part that is not text (an image, a file). A user message
// holding only an assistant's reminders does not count, nor does a tool result.
bool holds_own_words(const ChatMessage& message);

// Where the current turn begins: the newest message in which the user wrote. The turn is that
// message and everything after it (the assistant's tool calls, their results, reminders). None
// when no message holds words of the user's.
std::optional<std::size_t> current_turn_start(std::span<const ChatMessage> messages);

// The words someone typed in a user message: its text, or its text parts, without what assistants
// and pastes add to it. Left out are a text part that holds only tagged elements (reminders,
// environment, skill and tool listings), a tagged element standing on lines of its own, and a
// fenced block (``` or ~~~, opened at the start or the end of a line: pasted code, files and
// logs). Recognised by their shape, never by tag names. The pieces view the message's texts.
struct UsersWords {
  // In order; each one stretch of lines the user typed.
  std::vector<std::string_view> pieces;
  // The bytes of the pieces.
  std::size_t length = 0;
  // The bytes left out: tagged elements and parts, and fenced blocks.
  std::size_t tagged_bytes = 0;
  std::size_t fenced_bytes = 0;

  // The pieces joined by line feeds.
  std::string joined() const;
};
UsersWords users_words(const ChatMessage& message);
// The words of the message that opens the current turn (`current_turn_start`); none when no
// message holds words of the user's.
UsersWords users_words(std::span<const ChatMessage> messages);

// Any JSON value, held as its normal compact text: object members sorted by name (byte order),
// of a repeated member only the last, integers as integers and other numbers in shortest form
// (1e3 is 1000.0). Two values that read the same are therefore equal as texts. Read in the
// OpenAI-compatible mode it holds the client's own bytes instead, forwarded as written.
struct JsonValue {
  std::string text = "null";

  // Reads any JSON document into its normal form.
  static BasicResult<JsonValue, JsonError> parse(std::string_view json);
  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// Description and parameters are required when read strictly, optional in the OpenAI mode.
struct ToolFunction {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<JsonValue> parameters{};
  std::string extra{};
  RawJson description_raw{};
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

// "function" is required when read strictly, and in the OpenAI mode for a tool of type "function"
// (other types, such as "custom", carry their definition in `extra`).
struct Tool {
  std::string type{};
  std::optional<ToolFunction> function{};
  std::string extra{};
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name{};
  std::string extra{};
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

// "function" is required as for `Tool`.
struct ToolChoiceObject {
  std::string type{};
  std::optional<ToolChoiceFunction> function{};
  std::string extra{};
  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// A mode text ("auto", "none", "required" or any other) or a named function.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct StreamOptions {
  bool include_usage = false;
  std::string extra{};
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// Stop sequences: a list, or (OpenAI mode only) a single text. Written back in the form read.
struct StopSequences {
  std::variant<std::vector<std::string>, std::string> value;
  friend bool operator==(const StopSequences&, const StopSequences&) = default;
};

struct ChatCompletionRequest {
  std::string model{};
  std::vector<ChatMessage> messages{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<bool> stream{};
  std::optional<StreamOptions> stream_options{};
  std::optional<std::vector<Tool>> tools{};
  std::optional<ToolChoice> tool_choice{};
  std::optional<StopSequences> stop{};
  std::string extra{};

  // Streamed only when "stream" is present and true.
  bool is_stream() const { return stream.value_or(false); }
  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message{};
  std::string finish_reason{};
  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

// A model service's whole answer; only ever read.
struct ChatCompletionResponse {
  std::string id{};
  std::string object{};
  std::uint64_t created = 0;
  std::string model{};
  std::vector<ChatCompletionChoice> choices{};
  Usage usage{};
  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing.

// Why a JSON text is not a record.
struct ReadError {
  enum class Kind : std::uint8_t {
    Syntax,  // not JSON at all: the reader's own message
    Data,    // JSON, but not the record: the record's message and the member it is about
  };
  Kind kind = Kind::Syntax;
  // The offending member, names joined by full stops and list positions in brackets
  // ("messages[0].content"); empty for the document itself and for syntax errors.
  std::string path{};
  // The message with its position in the text: the line, and the column as the number of bytes
  // of that line up to and including the last one read.
  JsonError error;

  // "messages[0].content: <message> at line L column C"; without the path and its separator
  // when there is none.
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = BasicResult<T, ReadError>;

// Reads any bytes; copies them into a buffer of its own, so it suits fuzzing and tests.
ReadResult<ChatCompletionRequest> read_chat_completion_request(std::string_view json,
                                                               RequestCompat compat = RequestCompat::Strict);
// How much of a request's texts its reading keeps: its message contents, tool descriptions,
// parameter schemas and call arguments, and the members no record lists. A request that asks for
// a stream keeps them all whatever is asked: the streaming road reads and writes it.
enum class KeptTexts : std::uint8_t {
  All,
  // A whole request keeps each text that the writer would write as it came only as that JSON text
  // (`RawJson`, which the writer copies), with its unescaped text left empty; the others as
  // usual. For a whole request that is written again and not read (the strict mode's bypass).
  ForWritingIfWhole,
  // A whole request keeps none, and is checked as closely, with the same errors (its record holds
  // empty texts). For one whose body goes on as its client wrote it (the OpenAI-compatible mode's
  // bypass). Reading the texts is most of the work of a long request.
  NoneIfWhole,
};

// Reads the body where it lies, and the record keeps it: its long strings that would be written
// back the same view their JSON text there (`RawJson`).
ReadResult<ChatCompletionRequest> read_chat_completion_request(std::shared_ptr<const PaddedBytes> body,
                                                               RequestCompat compat = RequestCompat::Strict,
                                                               KeptTexts texts = KeptTexts::All);
// Reads the body where it lies, keeping nothing of it. The string needs 64 spare bytes of
// capacity after its content for the SIMD reader; it is grown (one copy) when it has less.
ReadResult<ChatCompletionRequest> read_chat_completion_request_in_place(std::string& json,
                                                                        RequestCompat compat = RequestCompat::Strict);
// A model service's answer. The error is the reader's text for "Failed to parse ..." lines. In
// the OpenAI mode its message may be a tool call with null content.
BasicResult<ChatCompletionResponse, JsonError> read_chat_completion_response(
    std::string_view json, RequestCompat compat = RequestCompat::Strict);

// The request as a compact JSON body: members in record order, optional members that are not
// set left out, then each record's `extra` members.
std::string write_json(const ChatCompletionRequest& request);

// The rejection of a request body that is not a chat-completion request, answered as plain text.
struct BodyRejection {
  unsigned status = 400;
  std::string text{};
  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;
};

inline constexpr std::string_view kBodyNotJson = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBodyNotRequest = "Failed to deserialize the JSON body into the target type: ";

// The chat route's body: the parsed request, or 400 for a body that is not JSON and 422 for
// JSON that is not a request. Takes the buffered body's bytes, which it reads in place and the
// record keeps (see the shared reading above), leaving `body` empty.
BasicResult<ChatCompletionRequest, BodyRejection> read_request_body(PaddedBytes& body,
                                                                   RequestCompat compat = RequestCompat::Strict);
// The same for bytes already shared (`shared_body`), which the caller may keep as well, with as
// many of its texts as the caller needs.
BasicResult<ChatCompletionRequest, BodyRejection> read_request_body(std::shared_ptr<const PaddedBytes> body,
                                                                   RequestCompat compat = RequestCompat::Strict,
                                                                   KeptTexts texts = KeptTexts::All);
// The buffered body's bytes, taken from `body`, to be shared by the request read from them and
// whoever else keeps them.
std::shared_ptr<const PaddedBytes> shared_body(PaddedBytes& body);

// ---------------------------------------------------------------------------------------------
// Intents, routes and pipeline records.

class Intent {
 public:
  enum Value : std::uint8_t { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };
  static constexpr Value kAll[] = {Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown};

  constexpr Intent(Value value = Unknown) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The name in capitals: "SHELL", "SIMPLE_CODE", ...
  std::string_view as_str() const;
  // Upper-cases `text` (full Unicode mapping) and compares it with the names; "SIMPLECODE" is
  // SIMPLE_CODE too. Anything else, blanks included, is UNKNOWN. Never fails.
  static Intent from_str(std::string_view text);

  friend std::ostream& operator<<(std::ostream& out, Intent intent);

 private:
  Value value_;
};

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;  // nominally 0 to 1, never clamped
  std::string reasoning{};
  std::optional<std::string> sub_intent{};
  friend bool operator==(const IntentClassification&, const IntentClassification&) = default;
};

enum class Route : std::uint8_t { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

// "local_only", "local_then_remote", "remote_only", "cached"
std::string_view as_str(Route route);
std::ostream& operator<<(std::ostream& out, Route route);

struct ImageInput {
  std::string path{};  // file path or URL, verbatim
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

struct ProcessRequest {
  std::vector<ChatMessage> messages{};
  std::vector<ImageInput> images{};
  std::optional<std::vector<Tool>> tools{};
  friend bool operator==(const ProcessRequest&, const ProcessRequest&) = default;
};

struct LocalCommand {
  std::string command{};
  std::vector<std::string> args{};  // one argument each; no shell quoting implied
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

enum class ImageTransmission : std::uint8_t { Compressed, Dropped };

struct ImageProcessingResult {
  std::string path{};
  std::string reason{};
  std::optional<std::string> transmit_path{};  // set for an image that is passed on
  ImageTransmission transmission = ImageTransmission::Dropped;
  friend bool operator==(const ImageProcessingResult&, const ImageProcessingResult&) = default;
};

struct PipelineResult {
  IntentClassification classification{};
  std::vector<ChatMessage> messages{};
  std::vector<ImageProcessingResult> images{};
  std::vector<LocalCommand> local_commands{};
  bool handled_locally = false;  // true exactly when `route` is local_only
  Route route = Route::RemoteOnly;
  // The local model could not classify: `classification` is the fast classifier's.
  bool fast_fallback = false;
  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

}  // namespace quorvant

template <>
struct fmt::formatter<quorvant::Intent> : fmt::formatter<std::string_view> {
  auto format(quorvant::Intent intent, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(intent.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<quorvant::Route> : fmt::formatter<std::string_view> {
  auto format(quorvant::Route route, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvant::as_str(route), ctx);
  }
};

template <>
struct fmt::formatter<quorvant::MessageContent> : fmt::formatter<std::string_view> {
  auto format(const quorvant::MessageContent& content, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(content.text_content(), ctx);
  }
};
