// Reading a Messages request: the facts the decision needs, and its translation into a
// chat-completion request for the local model.

#include "server/anthropic.hpp"

#include <simdjson.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

namespace quorvant::anthropic {

namespace {

namespace od = simdjson::ondemand;

using Problem = BasicResult<void, RequestProblem>;

RequestProblem problem(std::string message) { return RequestProblem{std::move(message)}; }

RequestProblem not_read(std::string_view where, simdjson::error_code code) {
  return problem(fmt::format("{}: {}", where, simdjson::error_message(code)));
}

od::parser& thread_parser() {
  thread_local od::parser parser;
  return parser;
}

// An object's JSON text as the client wrote it, forwarded as it stands (without the white space
// the reader takes along after it). Passing over an object checks little more than its brackets,
// so the text is checked on its own first (by a reader that keeps no memory for the next call):
// what goes to the local model must be JSON, and a body that is not is left to the service to
// refuse.
simdjson::error_code raw_object(od::value value, std::optional<std::string>& out) {
  od::object members;
  std::string_view raw;
  if (auto code = value.get_object().get(members)) return code;
  if (auto code = members.raw_json().get(raw)) return code;
  raw = raw.substr(0, raw.find_last_not_of(" \t\r\n") + 1);
  if (!nlohmann::json::accept(raw)) return simdjson::TAPE_ERROR;
  out = std::string(raw);
  return simdjson::SUCCESS;
}

// The blocks of a message, read before its role is known (members may come in any order).
struct TextBlock {
  std::string text;
};
struct ImageBlock {
  std::string url;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string input;  // JSON text
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string text;
};
using Block = std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock>;

bool is_system_reminder(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("<system-reminder>");
}

void append_joined(std::string& out, std::string_view text) {
  if (!out.empty()) out.push_back('\n');
  out.append(text);
}

// An image source as a URL the chat API takes: base64 data as a data URL, a URL as it is.
std::optional<std::string> image_url(od::object source) {
  std::string_view type, media_type, data, url;
  for (auto field : source) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key == "type") {
      if (field.value().get_string().get(type)) return std::nullopt;
    } else if (key == "media_type") {
      if (field.value().get_string().get(media_type)) return std::nullopt;
    } else if (key == "data") {
      if (field.value().get_string().get(data)) return std::nullopt;
    } else if (key == "url") {
      if (field.value().get_string().get(url)) return std::nullopt;
    }
  }
  if (type == "base64") return fmt::format("data:{};base64,{}", media_type, data);
  if (type == "url") return std::string(url);
  return std::nullopt;
}

// The texts of a tool result's content (a string or text blocks) joined; its images have no
// place in a chat tool message.
BasicResult<std::string, RequestProblem> tool_result_text(od::value content) {
  od::json_type type;
  if (auto code = content.type().get(type)) return not_read("tool_result.content", code);
  if (type == od::json_type::string) {
    std::string_view text;
    if (auto code = content.get_string().get(text)) return not_read("tool_result.content", code);
    return std::string(text);
  }
  // Blocks of kinds the proxy does not translate carry content of other shapes (a server tool's
  // error object); they add no text.
  if (type != od::json_type::array) return std::string();
  od::array blocks;
  if (auto code = content.get_array().get(blocks)) return not_read("tool_result.content", code);
  std::string joined;
  for (auto element : blocks) {
    od::object block;
    if (auto code = element.get_object().get(block)) return not_read("tool_result.content", code);
    std::string_view kind, text;
    for (auto field : block) {
      std::string_view key;
      if (auto code = field.unescaped_key().get(key)) return not_read("tool_result.content", code);
      if (key == "type") {
        if (auto code = field.value().get_string().get(kind)) return not_read("tool_result.content", code);
      } else if (key == "text") {
        if (auto code = field.value().get_string().get(text)) return not_read("tool_result.content", code);
      }
    }
    if (kind == "text") append_joined(joined, text);
  }
  return joined;
}

// One content block; none for a kind that has no chat form (thinking, documents, server tools).
BasicResult<std::optional<Block>, RequestProblem> read_block(od::object object) {
  std::string_view kind, text, id, name, tool_use_id;
  std::optional<std::string> input, image, result;
  std::optional<RequestProblem> failed;
  for (auto field : object) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return not_read("content", code);
    od::value value = field.value();
    simdjson::error_code code = simdjson::SUCCESS;
    if (key == "type") {
      code = value.get_string().get(kind);
    } else if (key == "text") {
      code = value.get_string().get(text);
    } else if (key == "id") {
      code = value.get_string().get(id);
    } else if (key == "name") {
      code = value.get_string().get(name);
    } else if (key == "tool_use_id") {
      code = value.get_string().get(tool_use_id);
    } else if (key == "input") {
      code = raw_object(value, input);
    } else if (key == "source") {
      od::object source;
      code = value.get_object().get(source);
      if (!code) image = image_url(source);
    } else if (key == "content") {
      auto joined = tool_result_text(value);
      if (!joined) return std::move(joined).error();
      result = std::move(joined).value();
    }
    // Kept for later: only a block of a kind that is translated must have its members right.
    if (code && !failed) failed = not_read(fmt::format("content block member \"{}\"", key), code);
  }
  const bool translated = kind == "text" || kind == "image" || kind == "tool_use" || kind == "tool_result";
  if (!translated) return std::optional<Block>();
  if (failed) return std::move(*failed);
  if (kind == "text") return std::optional<Block>(TextBlock{std::string(text)});
  if (kind == "image" && image) return std::optional<Block>(ImageBlock{std::move(*image)});
  if (kind == "tool_use") {
    return std::optional<Block>(ToolUseBlock{std::string(id), std::string(name), input.value_or("{}")});
  }
  if (kind == "tool_result") {
    return std::optional<Block>(ToolResultBlock{std::string(tool_use_id), result.value_or("")});
  }
  return std::optional<Block>();
}

BasicResult<std::vector<Block>, RequestProblem> read_content(od::value content) {
  std::vector<Block> blocks;
  od::json_type type;
  if (auto code = content.type().get(type)) return not_read("content", code);
  if (type == od::json_type::string) {
    std::string_view text;
    if (auto code = content.get_string().get(text)) return not_read("content", code);
    blocks.push_back(TextBlock{std::string(text)});
    return blocks;
  }
  od::array array;
  if (auto code = content.get_array().get(array)) return not_read("content", code);
  for (auto element : array) {
    od::object object;
    if (auto code = element.get_object().get(object)) return not_read("content", code);
    auto block = read_block(object);
    if (!block) return std::move(block).error();
    if (block.value()) blocks.push_back(std::move(*block.value()));
  }
  return blocks;
}

// A user turn: each tool result becomes a tool message (answering the assistant's calls right
// before it, as chat requires), then the text and images as one user message.
void add_user_turn(std::vector<Block>& blocks, std::vector<ChatMessage>& out) {
  MessageContent::Parts parts;
  bool has_image = false;
  for (Block& block : blocks) {
    if (auto* result = std::get_if<ToolResultBlock>(&block)) {
      ChatMessage tool{.role = MessageRole::Tool, .content = MessageContent(std::move(result->text))};
      tool.tool_call_id = std::move(result->tool_use_id);
      out.push_back(std::move(tool));
    } else if (auto* text = std::get_if<TextBlock>(&block)) {
      parts.push_back(ContentPart::text_part(std::move(text->text)));
    } else if (auto* image = std::get_if<ImageBlock>(&block)) {
      has_image = true;
      parts.push_back(ContentPart::image_part(ImageUrl{.url = std::move(image->url)}));
    }
  }
  if (parts.empty()) return;
  ChatMessage user{.role = MessageRole::User};
  // Plain text where there is no image: every chat server takes that form.
  user.content = has_image ? MessageContent(std::move(parts)) : MessageContent(MessageContent(std::move(parts)).text_content());
  out.push_back(std::move(user));
}

void add_assistant_turn(std::vector<Block>& blocks, std::vector<ChatMessage>& out) {
  std::string text;
  std::vector<ToolCall> calls;
  for (Block& block : blocks) {
    if (auto* part = std::get_if<TextBlock>(&block)) {
      append_joined(text, part->text);
    } else if (auto* use = std::get_if<ToolUseBlock>(&block)) {
      calls.push_back(ToolCall{.id = std::move(use->id),
                               .type = "function",
                               .function = ToolCallFunction{.name = std::move(use->name), .arguments = std::move(use->input)}});
    }
  }
  ChatMessage assistant{.role = MessageRole::Assistant, .content = MessageContent(std::move(text))};
  if (!calls.empty()) assistant.tool_calls = std::move(calls);
  out.push_back(std::move(assistant));
}

void add_system_text(const std::vector<Block>& blocks, std::vector<ChatMessage>& out) {
  std::string text;
  for (const Block& block : blocks) {
    if (const auto* part = std::get_if<TextBlock>(&block)) append_joined(text, part->text);
  }
  out.push_back(ChatMessage{.role = MessageRole::System, .content = MessageContent(std::move(text))});
}

// One message: its role and its blocks, in whichever order the members come.
struct Turn {
  std::string_view role;
  std::vector<Block> blocks;
};

BasicResult<Turn, RequestProblem> read_turn(od::value element) {
  od::object object;
  if (auto code = element.get_object().get(object)) return not_read("messages", code);
  Turn turn;
  for (auto field : object) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return not_read("messages", code);
    if (key == "role") {
      if (auto code = field.value().get_string().get(turn.role)) return not_read("messages.role", code);
    } else if (key == "content") {
      auto content = read_content(field.value());
      if (!content) return std::move(content).error();
      turn.blocks = std::move(content).value();
    }
  }
  return turn;
}

Problem read_message(od::value element, std::vector<ChatMessage>& out) {
  auto read = read_turn(element);
  if (!read) return std::move(read).error();
  auto& [role, blocks] = read.value();
  if (role == "user") {
    add_user_turn(blocks, out);
  } else if (role == "assistant") {
    add_assistant_turn(blocks, out);
  } else if (role == "system") {
    // Claude Code places system messages among the turns as well as in "system".
    add_system_text(blocks, out);
  } else {
    return problem(fmt::format("messages.role: unknown role \"{}\"", role));
  }
  return success();
}

Problem read_system(od::value value, std::vector<ChatMessage>& out) {
  auto blocks = read_content(value);
  if (!blocks) return std::move(blocks).error();
  add_system_text(blocks.value(), out);
  return success();
}

Problem read_tool(od::object object, std::vector<Tool>& out) {
  std::string_view name, description, type;
  std::optional<std::string> schema;
  for (auto field : object) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return not_read("tools", code);
    simdjson::error_code code = simdjson::SUCCESS;
    if (key == "name") {
      code = field.value().get_string().get(name);
    } else if (key == "description") {
      code = field.value().get_string().get(description);
    } else if (key == "type") {
      code = field.value().get_string().get(type);
    } else if (key == "input_schema") {
      code = raw_object(field.value(), schema);
    }
    if (code) return not_read(fmt::format("tools member \"{}\"", key), code);
  }
  // Server tools (web search and the like) are run by the service itself; the local model
  // cannot call them.
  if (!schema || !(type.empty() || type == "custom")) return success();
  ToolFunction function{.name = std::string(name), .parameters = JsonValue{std::move(*schema)}};
  if (!description.empty()) function.description = std::string(description);
  out.push_back(Tool{.type = "function", .function = std::move(function)});
  return success();
}

// auto -> "auto", any -> "required", none -> "none", tool -> that function.
Problem read_tool_choice(od::object object, std::optional<ToolChoice>& out) {
  std::string_view type, name;
  for (auto field : object) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return not_read("tool_choice", code);
    if (key == "type") {
      if (auto code = field.value().get_string().get(type)) return not_read("tool_choice.type", code);
    } else if (key == "name") {
      if (auto code = field.value().get_string().get(name)) return not_read("tool_choice.name", code);
    }
  }
  if (type == "tool") {
    out = ToolChoice{ToolChoiceObject{.type = "function", .function = ToolChoiceFunction{.name = std::string(name)}}};
  } else if (type == "any") {
    out = ToolChoice{std::string("required")};
  } else if (type == "auto" || type == "none") {
    out = ToolChoice{std::string(type)};
  }
  return success();
}

// A number beyond a float's range has no float (the conversion would be undefined, and infinity
// is written as null): it is left out, as a value that is no number is.
std::optional<float> as_float(od::value value) {
  double number = 0;
  if (value.get_double().get(number) || !(std::abs(number) <= std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(number);
}

Problem read_member(std::string_view key, od::value value, ChatCompletionRequest& chat) {
  simdjson::error_code code = simdjson::SUCCESS;
  if (key == "model") {
    std::string_view model;
    code = value.get_string().get(model);
    chat.model = std::string(model);
  } else if (key == "messages") {
    od::array messages;
    if (auto failed = value.get_array().get(messages)) return not_read("messages", failed);
    for (auto element : messages) {
      od::value value;
      if (auto failed = element.get(value)) return not_read("messages", failed);
      if (auto read = read_message(value, chat.messages); !read) return read;
    }
  } else if (key == "max_tokens") {
    std::uint64_t max_tokens = 0;
    code = value.get_uint64().get(max_tokens);
    chat.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_tokens, std::numeric_limits<std::uint32_t>::max()));
  } else if (key == "temperature") {
    chat.temperature = as_float(value);
  } else if (key == "top_p") {
    chat.top_p = as_float(value);
  } else if (key == "stream") {
    bool stream = false;
    code = value.get_bool().get(stream);
    chat.stream = stream;
  } else if (key == "stop_sequences") {
    std::vector<std::string> stops;
    od::array array;
    if (auto failed = value.get_array().get(array)) return not_read("stop_sequences", failed);
    for (auto element : array) {
      std::string_view stop;
      if (auto failed = element.get_string().get(stop)) return not_read("stop_sequences", failed);
      stops.emplace_back(stop);
    }
    if (!stops.empty()) chat.stop = StopSequences{std::move(stops)};
  } else if (key == "tools") {
    std::vector<Tool> tools;
    od::array array;
    if (auto failed = value.get_array().get(array)) return not_read("tools", failed);
    for (auto element : array) {
      od::object object;
      if (auto failed = element.get_object().get(object)) return not_read("tools", failed);
      if (auto read = read_tool(object, tools); !read) return read;
    }
    if (!tools.empty()) chat.tools = std::move(tools);
  } else if (key == "tool_choice") {
    od::object object;
    if (auto failed = value.get_object().get(object)) return not_read("tool_choice", failed);
    return read_tool_choice(object, chat.tool_choice);
  }
  if (code) return not_read(key, code);
  return success();
}

// The newest user message's own words and the user message that opens the current turn, without
// translating anything.
Problem read_user_turns(od::array messages, MessagesFacts& facts) {
  for (auto element : messages) {
    od::value value;
    if (auto code = element.get(value)) return not_read("messages", code);
    auto turn = read_turn(value);
    if (!turn) return std::move(turn).error();
    if (turn.value().role != "user") continue;
    std::string own;
    MessageContent::Parts parts;
    for (Block& block : turn.value().blocks) {
      if (auto* text = std::get_if<TextBlock>(&block)) {
        if (!is_system_reminder(text->text)) append_joined(own, text->text);
        parts.push_back(ContentPart::text_part(std::move(text->text)));
      } else if (auto* image = std::get_if<ImageBlock>(&block)) {
        parts.push_back(ContentPart::image_part(ImageUrl{.url = std::move(image->url)}));
      }
    }
    // A turn that only hands back tool results continues the question asked before it, as a
    // chat conversation's tool messages leave its last user message in place.
    if (!own.empty()) facts.last_user_text = std::move(own);
    ChatMessage user{.role = MessageRole::User, .content = MessageContent(std::move(parts))};
    if (holds_own_words(user)) facts.users_message = std::move(user);
  }
  return success();
}

template <class OnMember>
Problem read_members(const PaddedBytes& body, OnMember&& on_member) {
  od::document document;
  if (auto code = thread_parser().iterate(body.data(), body.size(), body.capacity()).get(document)) {
    return not_read("body", code);
  }
  od::object root;
  if (auto code = document.get_object().get(root)) return not_read("body", code);
  for (auto field : root) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return not_read("body", code);
    if (auto read = on_member(key, field.value()); !read) return read;
  }
  // The reader stops at the root's end; text after it makes the body no JSON document.
  if (!document.current_location().error()) return problem("body: trailing characters after the JSON object");
  return success();
}

}  // namespace

BasicResult<MessagesFacts, RequestProblem> read_facts(const PaddedBytes& body) {
  MessagesFacts facts;
  bool has_messages = false;
  auto read = read_members(body, [&](std::string_view key, od::value value) -> Problem {
    if (key == "model") {
      std::string_view model;
      if (auto code = value.get_string().get(model)) return not_read("model", code);
      facts.model = std::string(model);
    } else if (key == "stream") {
      if (auto code = value.get_bool().get(facts.stream)) return not_read("stream", code);
    } else if (key == "messages") {
      od::array messages;
      if (auto code = value.get_array().get(messages)) return not_read("messages", code);
      has_messages = true;
      return read_user_turns(messages, facts);
    }
    return success();
  });
  if (!read) return std::move(read).error();
  if (!has_messages) return problem("messages: Field required");
  return facts;
}

BasicResult<ChatCompletionRequest, RequestProblem> to_chat_request(const PaddedBytes& body) {
  ChatCompletionRequest chat;
  std::vector<ChatMessage> system;
  auto read = read_members(body, [&](std::string_view key, od::value value) -> Problem {
    // The system prompt may follow the messages in the body; it goes first all the same.
    if (key == "system") return read_system(value, system);
    return read_member(key, value, chat);
  });
  if (!read) return std::move(read).error();
  chat.messages.insert(chat.messages.begin(), std::make_move_iterator(system.begin()),
                       std::make_move_iterator(system.end()));
  return chat;
}

}  // namespace quorvant::anthropic
