// Chat requests read in the OpenAI-compatible mode: the shapes agentic assistants send, the
// members no record lists forwarded as written, and the refusals it shares with the OpenAI API.

#include "support/body_answer.hpp"
#include "types.hpp"

#include <gtest/gtest.h>

namespace quorvant {
namespace {

constexpr auto kOpenAi = RequestCompat::OpenAi;
constexpr auto kStrict = RequestCompat::Strict;

std::string outcome(std::string_view text, RequestCompat compat) { return test::answer_to_body(text, compat); }

std::string forwarded(std::string_view body) { return test::written_back(body, kOpenAi); }

// What the proxy forwards of each shape: listed members in record order, then the others as the
// client wrote them (white space inside their values included), in the client's order.
TEST(OpenAiRequest, ForwardsUnlistedMembersAtEveryLevelAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      // An agent's second turn: a developer message, a tool call without content, the tool's answer.
      {R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"ok"}],"tools":[{"type":"function","function":{"name":"bash"}}],)"
       R"("max_completion_tokens":100,"response_format":{"type":"json_object"}})",
       R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"ok","tool_call_id":"c1"}],"tools":[{"type":"function","function":{"name":"bash"}}],)"
       R"("max_completion_tokens":100,"response_format":{"type":"json_object"}})"},
      // Request, message, content part, image, tool call and its function.
      {R"({"seed":1,"model":"m","metadata":{"b": 2, "a": 1},"messages":[{"refusal":null,"role":"assistant","content":[)"
       R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","format":"png"}}],)"
       R"("tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"","x":[ 1 ]}}],"audio":null}],"user":"u"})",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
       R"({"type":"image_url","image_url":{"url":"u","format":"png"}}],"tool_calls":[{"id":"c","type":"function","function":)"
       R"({"name":"f","arguments":"","x":[ 1 ]},"index":0}],"refusal":null,"audio":null}],"seed":1,"metadata":{"b": 2, "a": 1},"user":"u"})"},
      // Members of a part that stand before its tag keep their place before those after it; a
      // part of another type goes on whole, as written.
      {R"({"model":"m","messages":[{"role":"user","content":[{"c":{},"text":"a","d":"\u00e9","type":"text","z":1},)"
       R"({ "input_audio" : {"data":"x","format":"wav"}, "type":"input_audio" },{"type":"file","file":{"file_id":"f"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","c":{},"d":"\u00e9","z":1},)"
       R"({ "input_audio" : {"data":"x","format":"wav"}, "type":"input_audio" },{"type":"file","file":{"file_id":"f"}}]}]})"},
      // Tools as OpenAI defines them; parameters untouched (member order, spaces, 1e3).
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true,)"
       R"("parameters":{"type":"object", "properties":{"b":{"default":1e3}}, "a":1}}},{"type":"custom","custom":{"name":"g"}}],)"
       R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}},"parallel_tool_calls":false,"stop":"\n"})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("parameters":{"type":"object", "properties":{"b":{"default":1e3}}, "a":1},"strict":true}},{"type":"custom","custom":{"name":"g"}}],)"
       R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}},"stop":"\n","parallel_tool_calls":false})"},
      {R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2},)"
       R"("stream":true,"stream_options":{"include_obfuscation":false,"include_usage":true},"stop":["a"]})",
       R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false},)"
       R"("tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2},"stop":["a"]})"},
      // An assistant's content may be missing too, a function message's null.
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]},{"role":"assistant"},)"
       R"({"role":"function","name":"f","content":null}]})",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]},{"role":"assistant"},)"
       R"({"role":"function","content":null,"name":"f"}]})"},
      // Repeated unlisted members go on as they came; a listed member matched through escapes is
      // the member itself.
      {R"({"mod\u0065l":"m","x":1,"messages":[],"x":2})", R"({"model":"m","messages":[],"x":1,"x":2})"},
  };
  for (const auto& [body, json] : cases) {
    EXPECT_EQ(forwarded(body), json) << body;
    EXPECT_EQ(forwarded(json), json) << "written back again: " << json;
  }
}

// A member the proxy sets is the record's own, so it replaces the client's and is written once.
TEST(OpenAiRequest, MembersTheProxySetsAreWrittenOnce) {
  auto read = read_chat_completion_request(
      R"({"stream_options":{"include_usage":false},"model":"client","messages":[{"role":"user","content":"a"}],"stream":true,"n":1})",
      kOpenAi);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ChatCompletionRequest request = std::move(read).value();
  request.model = "local";
  request.stream_options = StreamOptions{.include_usage = true};
  EXPECT_EQ(write_json(request),
            R"({"model":"local","messages":[{"role":"user","content":"a"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"n":1})");
}

// Shapes the strict reading refuses and the OpenAI mode reads.
TEST(OpenAiRequest, ReadsWhatTheStrictReadingRefuses) {
  const std::string kData = "422 Failed to deserialize the JSON body into the target type: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 59"},
      {R"({"model":"m","messages":[{"role":"assistant"}]})", kData + "messages[0]: missing field `content` at line 1 column 45"},
      {R"({"model":"m","messages":[{"role":"developer","content":"x"}]})",
       kData + "messages[0].role: unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 44"},
      {R"({"model":"m","messages":[{"role":"function","name":"f","content":null}]})",
       kData + "messages[0].role: unknown variant `function`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 43"},
      {R"({"model":"m","messages":[],"stop":"\n"})",
       kData + R"(stop: invalid type: string "\n", expected a sequence at line 1 column 38)"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
       kData + "tools[0].function: missing field `description` at line 1 column 94"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})",
       kData + "tools[0].function: missing field `parameters` at line 1 column 96"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{}}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 91"},
      {R"({"model":"m","messages":[],"tools":[{"type":"custom","custom":{"name":"g"}}]})",
       kData + "tools[0]: missing field `function` at line 1 column 75"},
  };
  for (const auto& [body, strict] : cases) {
    EXPECT_EQ(outcome(body, kStrict), strict) << body;
    EXPECT_EQ(outcome(body, kOpenAi), "accepted") << body;
  }
}

// What the OpenAI API refuses, the mode refuses too, with the strict reading's answer where the
// strict reading has one for it.
TEST(OpenAiRequest, RefusesWhatTheApiRefuses) {
  const std::string kData = "422 Failed to deserialize the JSON body into the target type: ";
  const std::string refused_alike[] = {
      R"({"model":"m","messages":[{"role":"user","content":null}]})",
      R"({"model":"m","messages":[{"role":"system","content":null}]})",
      R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":null}]})",
      R"({"model":"m","messages":[{"role":"user"}]})",
      R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c"}]})",
      R"({"model":"m","messages":[{"role":"user","content":5}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":7}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
      R"({"model":"m","messages":[],"stream_options":{}})",
      R"({"model":"m","messages":[],"tool_choice":[]})",
      R"({"model":"m","messages":[],"stop":5})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null}}]})",
      R"({"model":"m","messages":[],"max_tokens":-1})",
      R"({"model":"m","model":"n","messages":[]})",
      R"({"model":"m","messages":[],"x":[1,]})",
      // Texts that a whole bypass request's reading checks without keeping them.
      R"({"model":"m","messages":[{"role":"user","content":"a\qb"}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"\ud800"}]}]})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"\x","parameters":{}}}]})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":"\u12"}}}]})",
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"\uDFFF"}}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":"a","role":"user"}],"stream":false})",
      R"({"model":"m","messages":[{"role":"user","content":"a"}],"stream":"no"})",
  };
  for (const std::string& body : refused_alike) {
    const std::string strict = outcome(body, kStrict);
    EXPECT_NE(strict, "accepted") << body;
    EXPECT_EQ(outcome(body, kOpenAi), strict) << body;
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"model":"m","messages":[{"role":"developer"}]})", kData + "messages[0]: missing field `content` at line 1 column 45"},
      {R"({"model":"m","messages":[{"role":"developer","content":null}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 59"},
      {R"({"model":"m","messages":[{"role":"function","name":"f"}]})",
       kData + "messages[0]: missing field `content` at line 1 column 55"},
      {R"({"model":"m","messages":[{"role":"critic","content":"x"}]})",
       kData + "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, `assistant`, `tool`, "
               "`developer`, `function` at line 1 column 41"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function"}]})", kData + "tools[0]: missing field `function` at line 1 column 55"},
      // Strictly the function's missing description is found first; here the tool's missing type.
      {R"({"model":"m","messages":[],"tools":[{"function":{"name":"f"}}]})", kData + "tools[0]: missing field `type` at line 1 column 61"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})",
       kData + "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
  };
  for (const auto& [body, rejection] : refused) EXPECT_EQ(outcome(body, kOpenAi), rejection) << body;
}

// Parts of other types and absent contents have no text; the text of the others is unchanged.
TEST(OpenAiRequest, OtherPartsAndAbsentContentHaveNoText) {
  auto request = read_chat_completion_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_audio","input_audio":{}},)"
      R"({"type":"text","text":"b"}]},{"role":"assistant","content":null,"tool_calls":[]},{"role":"assistant"}]})",
      kOpenAi);
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  const auto& messages = request.value().messages;
  EXPECT_EQ(messages[0].content.text_content(), "a\nb");
  EXPECT_FALSE(messages[0].content.contains("input_audio"));
  EXPECT_EQ(messages[1].content.text_content(), "");
  EXPECT_EQ(*messages[1].content.absent(), MessageContent::Absent::Null);
  EXPECT_EQ(*messages[2].content.absent(), MessageContent::Absent::Missing);
  EXPECT_TRUE(messages[2].content.contains(""));
  EXPECT_FALSE(messages[2].content.contains("a"));
}

// A whole request read for a road that sends its body on as written keeps what the entry logs and
// plans by (model, stream flag, messages and their roles) and none of its texts. A streamed one,
// which the streaming road writes again, is read whole, also when only the reading itself (not the
// glance ahead of it) finds that it asks for a stream: a name written with an escape.
TEST(OpenAiRequest, AWholeRequestRelayedAsWrittenKeepsNoTexts) {
  const std::string members =
      R"("model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":[{"type":"text","text":"hi"}],"x":1},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}],)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"does f","parameters":{"type":"object"}}}],"user":"u")";
  const auto read = [](const std::string& body, KeptTexts texts) {
    return read_request_body(std::make_shared<const PaddedBytes>(body), kOpenAi, texts);
  };
  auto relayed = read("{" + members + "}", KeptTexts::NoneIfWhole);
  ASSERT_TRUE(relayed.has_value()) << relayed.error().text;
  const ChatCompletionRequest& request = relayed.value();
  EXPECT_EQ(request.model, "m");
  EXPECT_FALSE(request.is_stream());
  ASSERT_EQ(request.messages.size(), 3u);
  EXPECT_EQ(request.messages[1].role, MessageRole::User);
  EXPECT_EQ(request.messages[0].content.text_content(), "");
  EXPECT_EQ(request.messages[1].content.text_content(), "");
  EXPECT_EQ(request.messages[1].extra, "");
  EXPECT_EQ(request.messages[2].tool_calls->at(0).function.arguments, "");
  EXPECT_EQ(request.tools->at(0).function->description, "");
  EXPECT_EQ(request.tools->at(0).function->parameters->text, "");
  EXPECT_EQ(request.extra, "");

  for (const std::string& body : {"{" + members + R"(,"stream":true})", R"({"stream":true,)" + members + "}",
                                  "{" + members + R"(,"str\u0065am":true})"}) {
    auto full = read(body, KeptTexts::All);
    auto streamed = read(body, KeptTexts::NoneIfWhole);
    ASSERT_TRUE(full.has_value() && streamed.has_value()) << body;
    EXPECT_TRUE(streamed.value().is_stream()) << body;
    EXPECT_EQ(streamed.value(), full.value()) << body;
    EXPECT_EQ(write_json(streamed.value()), write_json(full.value())) << body;
  }
}

// The local model client's reading of an answer: a tool call with null content is an answer in
// the OpenAI mode only.
TEST(OpenAiRequest, AnswerWithAToolCallReadsInTheOpenAiModeOnly) {
  const std::string answer =
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}],"refusal":null},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  EXPECT_FALSE(read_chat_completion_response(answer, kStrict).has_value());
  auto read = read_chat_completion_response(answer, kOpenAi);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const ChatCompletionChoice& choice = read.value().choices.at(0);
  EXPECT_EQ(choice.finish_reason, "tool_calls");
  ASSERT_TRUE(choice.message.tool_calls.has_value());
  EXPECT_EQ(choice.message.tool_calls->at(0).function.name, "f");
  EXPECT_EQ(choice.message.content.text_content(), "");
}

}  // namespace
}  // namespace quorvant
