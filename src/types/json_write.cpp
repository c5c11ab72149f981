// Writing a chat-completion request back as the compact JSON body of an outgoing call.

#include "types.hpp"

#include "platform/json_writer.hpp"

#include <algorithm>

namespace quorvant {

namespace {

// Enough room for the body in the common case, so it is built without reallocation: the texts (as
// their JSON text where that is kept, which their record may hold alone), a little for escapes,
// and a fixed allowance per record for names and punctuation.
std::size_t text_size(const std::string& text, const RawJson& raw) { return std::max(text.size(), raw.text().size()); }

std::size_t part_size(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) return text_size(text->text, text->raw) + part.extra.size();
  if (const ImageUrl* image = part.image_url()) return image->url.size() + image->extra.size() + part.extra.size();
  return std::get<ContentPart::Other>(part.value).json.size();
}

std::size_t estimated_size(const ChatCompletionRequest& request) {
  std::size_t size = 256 + request.model.size() + request.extra.size();
  for (const ChatMessage& message : request.messages) {
    size += 96 + message.extra.size();
    if (const std::string* text = message.content.text()) {
      size += text_size(*text, message.content.raw_json());
    } else if (const MessageContent::Parts* parts = message.content.parts()) {
      for (const ContentPart& part : *parts) size += 48 + part_size(part);
    }
    if (message.tool_calls) {
      for (const ToolCall& call : *message.tool_calls) {
        size += 96 + text_size(call.function.arguments, call.function.arguments_raw);
      }
    }
  }
  if (request.tools) {
    for (const Tool& tool : *request.tools) {
      size += 96 + tool.extra.size();
      if (const auto& function = tool.function) {
        size += function->name.size() + function->extra.size();
        if (function->description) size += text_size(*function->description, function->description_raw);
        if (function->parameters) size += function->parameters->text.size();
      }
    }
  }
  return size + size / 16;
}

class RequestWriter {
 public:
  explicit RequestWriter(std::string& out) : out_(out) {}

  void write(const ChatCompletionRequest& request) {
    out_ += "{\"model\":";
    json::append_string(out_, request.model);
    out_ += ",\"messages\":";
    list(request.messages, [&](const ChatMessage& message) { write(message); });
    if (request.temperature) {
      out_ += ",\"temperature\":";
      json::append_float(out_, *request.temperature);
    }
    if (request.top_p) {
      out_ += ",\"top_p\":";
      json::append_float(out_, *request.top_p);
    }
    if (request.max_tokens) {
      out_ += ",\"max_tokens\":";
      json::append_uint(out_, *request.max_tokens);
    }
    if (request.stream) {
      out_ += ",\"stream\":";
      boolean(*request.stream);
    }
    if (request.stream_options) {
      out_ += ",\"stream_options\":{\"include_usage\":";
      boolean(request.stream_options->include_usage);
      close(request.stream_options->extra);
    }
    if (request.tools) {
      out_ += ",\"tools\":";
      list(*request.tools, [&](const Tool& tool) { write(tool); });
    }
    if (request.tool_choice) {
      out_ += ",\"tool_choice\":";
      write(*request.tool_choice);
    }
    if (request.stop) {
      out_ += ",\"stop\":";
      write(*request.stop);
    }
    close(request.extra);
  }

 private:
  template <class T, class WriteItem>
  void list(const std::vector<T>& items, WriteItem&& write_item) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out_ += ',';
      write_item(items[i]);
    }
    out_ += ']';
  }

  void boolean(bool value) { out_ += value ? "true" : "false"; }

  // A string as it was read when its JSON text was kept, which is what escaping it would give.
  void string(const std::string& text, const RawJson& raw) {
    if (raw.empty()) {
      json::append_string(out_, text);
    } else {
      out_ += raw.text();
    }
  }

  // Ends an object: the members no record lists, as they were read, after the listed ones.
  void close(const std::string& extra) {
    if (!extra.empty()) {
      out_ += ',';
      out_ += extra;
    }
    out_ += '}';
  }

  void write(const StopSequences& stop) {
    if (const auto* text = std::get_if<std::string>(&stop.value)) {
      json::append_string(out_, *text);
      return;
    }
    list(std::get<std::vector<std::string>>(stop.value), [&](const std::string& text) { json::append_string(out_, text); });
  }

  void write(const MessageContent& content) {
    if (const std::string* text = content.text()) {
      string(*text, content.raw_json());
    } else if (const MessageContent::Parts* parts = content.parts()) {
      list(*parts, [&](const ContentPart& part) { write(part); });
    } else {
      out_ += "null";
    }
  }

  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
    json::append_string(out_, *value);
  }

  void write(const ChatMessage& message) {
    out_ += "{\"role\":\"";
    out_ += as_str(message.role);
    out_ += '"';
    const MessageContent::Absent* absent = message.content.absent();
    if (!absent || *absent == MessageContent::Absent::Null) {
      out_ += ",\"content\":";
      write(message.content);
    }
    optional_string("name", message.name);
    optional_string("tool_call_id", message.tool_call_id);
    if (message.tool_calls) {
      out_ += ",\"tool_calls\":";
      list(*message.tool_calls, [&](const ToolCall& call) { write(call); });
    }
    close(message.extra);
  }

  void write(const ContentPart& part) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      out_ += "{\"type\":\"text\",\"text\":";
      string(text->text, text->raw);
    } else if (const ImageUrl* image = part.image_url()) {
      out_ += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
      json::append_string(out_, image->url);
      optional_string("detail", image->detail);
      close(image->extra);
    } else {
      out_ += std::get<ContentPart::Other>(part.value).json;
      return;
    }
    close(part.extra);
  }

  void write(const ToolCall& call) {
    out_ += "{\"id\":";
    json::append_string(out_, call.id);
    out_ += ",\"type\":";
    json::append_string(out_, call.type);
    out_ += ",\"function\":{\"name\":";
    json::append_string(out_, call.function.name);
    out_ += ",\"arguments\":";
    string(call.function.arguments, call.function.arguments_raw);
    close(call.function.extra);
    close(call.extra);
  }

  void write(const Tool& tool) {
    out_ += "{\"type\":";
    json::append_string(out_, tool.type);
    if (const auto& function = tool.function) {
      out_ += ",\"function\":{\"name\":";
      json::append_string(out_, function->name);
      if (function->description) {
        out_ += ",\"description\":";
        string(*function->description, function->description_raw);
      }
      if (function->parameters) {
        out_ += ",\"parameters\":";
        out_ += function->parameters->text;
      }
      close(function->extra);
    }
    close(tool.extra);
  }

  void write(const ToolChoice& choice) {
    if (const auto* mode = std::get_if<std::string>(&choice.value)) {
      json::append_string(out_, *mode);
      return;
    }
    const auto& object = std::get<ToolChoiceObject>(choice.value);
    out_ += "{\"type\":";
    json::append_string(out_, object.type);
    if (object.function) {
      out_ += ",\"function\":{\"name\":";
      json::append_string(out_, object.function->name);
      close(object.function->extra);
    }
    close(object.extra);
  }

  std::string& out_;
};

}  // namespace

std::string write_json(const ChatCompletionRequest& request) {
  std::string out;
  out.reserve(estimated_size(request));
  RequestWriter(out).write(request);
  return out;
}

}  // namespace quorvant
