// A Messages request as the chat-completion request the proxy translates it into, for the load
// benchmarks' rows of a real assistant's request on the chat front: the recorded Claude Code
// request, written as a chat body under the model the benchmark names.
//
//   messages-to-chat MESSAGES_FILE [--model NAME] [--stream true|false] > chat.json
#include "server/anthropic.hpp"
#include "labelled_asks.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  CLI::App app{"Writes a Messages request as the chat request the proxy translates it into"};
  std::string file;
  std::string model;
  std::optional<bool> stream;
  app.add_option("file", file, "The Messages request")->required();
  app.add_option("--model", model, "The model the chat request names (default: the request's own)");
  app.add_option("--stream", stream, "Whether the chat request asks for a stream (default: as the request does)");
  CLI11_PARSE(app, argc, argv);

  auto body = quorvant::asks::read_file(file);
  if (!body) {
    std::fprintf(stderr, "messages-to-chat: %s\n", body.error().message.c_str());
    return 1;
  }
  const quorvant::PaddedBytes bytes(body.value());
  auto chat = quorvant::anthropic::to_chat_request(bytes);
  if (!chat) {
    std::fprintf(stderr, "messages-to-chat: %s\n", chat.error().message.c_str());
    return 1;
  }
  if (!model.empty()) chat.value().model = model;
  if (stream) chat.value().stream = *stream;
  const std::string json = quorvant::write_json(chat.value());
  std::fwrite(json.data(), 1, json.size(), stdout);
}
