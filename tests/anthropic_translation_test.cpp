/*
 * Checks the translation between Messages and Chat bodies in both directions, and with it the
 * facts read for routing, the token counts and the error bodies. Most expected results are exact
 * JSON strings, so member order and spacing count as much as the values. Requests pass through
 * to_chat_request and write_json, whole answers through to_messages_answer, and streams through a
 * StreamTranslator that is fed in order and then finished. The translator and the usage scanner
 * carry state from one feed to the next, which is why their tests cut the same bytes at many
 * places.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/anthropic.hpp"

namespace quorvant::anthropic {
namespace {

// Folds both outcomes into one string, so a single table can list bodies that convert next to
// bodies that are refused. A refused body comes back as "problem: " followed by the error message.
// The early return is needed because value() may be called only on success.
std::string chat_json_of(std::string body) {
  auto chat = to_chat_request(body);
  if (!chat) return "problem: " + chat.error().message;
  return write_json(chat.value());
}

// The order of the output does not follow the order of the request. The second case sends its
// messages first, then system, and model last, yet model is written first and the system prompt
// becomes the first message.
TEST(MessagesToChat, EveryBlockKindAndMemberHasItsChatForm) {
  struct Case {
    const char* name;
    const char* messages_body;
    const char* chat_body;
  };
  // Text blocks alone are joined by newlines into one string, while a message with an image keeps
  // a list of parts. In the tool round trip the last user message splits in three: a tool message
  // for toolu_1, another for toolu_2, then a user message with the remaining text. The second
  // result loses its image and its is_error flag, and its two texts become "no\nfile". Tool input
  // turns from an object into a string of JSON, so an empty input is the string "{}".
  const Case cases[] = {
      {"plain strings and the sampling members",
       R"({"model":"claude-x","max_tokens":1024,"system":"Be brief.","temperature":0.5,"top_p":0.9,
           "stop_sequences":["END"],"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"claude-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
       R"("temperature":0.5,"top_p":0.9,"max_tokens":1024,"stream":true,"stop":["END"]})"},
      {"system blocks with cache_control, reminders kept, thinking and metadata dropped",
       R"({"messages":[{"content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>"},
             {"type":"text","text":"list the files","cache_control":{"type":"ephemeral"}}],"role":"user"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
             {"type":"redacted_thinking","data":"x"},{"type":"text","text":"done"}]}],
           "system":[{"type":"text","text":"You are Claude Code."},{"type":"text","text":"Be kind.",
             "cache_control":{"type":"ephemeral"}}],
           "metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":1000},"model":"m"})",
       R"({"model":"m","messages":[{"role":"system","content":"You are Claude Code.\nBe kind."},)"
       R"({"role":"user","content":"<system-reminder>ctx</system-reminder>\nlist the files"},)"
       R"({"role":"assistant","content":"done"}]})"},
      {"images as data URLs and URLs",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
           {"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},)"
       R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})"},
      {"a tool round trip",
       R"({"model":"m","messages":[{"role":"user","content":"run ls"},
           {"role":"assistant","content":[{"type":"text","text":"Running."},
             {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","n":[1,2]}},
             {"type":"tool_use","id":"toolu_2","name":"Read","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a\nb"},
             {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,
              "content":[{"type":"text","text":"no"},{"type":"image","source":{"type":"url","url":"u"}},
                         {"type":"text","text":"file"}]},
             {"type":"text","text":"<system-reminder>r</system-reminder>"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"run ls"},)"
       R"({"role":"assistant","content":"Running.","tool_calls":[)"
       R"({"id":"toolu_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\",\"n\":[1,2]}"}},)"
       R"({"id":"toolu_2","type":"function","function":{"name":"Read","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"a\nb","tool_call_id":"toolu_1"},)"
       R"({"role":"tool","content":"no\nfile","tool_call_id":"toolu_2"},)"
       R"({"role":"user","content":"<system-reminder>r</system-reminder>"}]})"},
      {"tools and a named tool choice; server tools left out",
       R"({"model":"m","messages":[],"tool_choice":{"type":"tool","name":"Bash"},"tools":[
           {"name":"Bash","description":"Runs","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}},
           {"type":"web_search_20250305","name":"web_search","max_uses":5},
           {"name":"Quiet","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"Bash","description":"Runs",)"
       R"("parameters":{"type":"object","properties":{"command":{"type":"string"}}}}},)"
       R"({"type":"function","function":{"name":"Quiet","parameters":{"type":"object"}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"Bash"}}})"},
      {"tool choice any", R"({"model":"m","messages":[],"tool_choice":{"type":"any"}})",
       R"({"model":"m","messages":[],"tool_choice":"required"})"},
      {"tool choice auto", R"({"model":"m","messages":[],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[],"tool_choice":"auto"})"},
      {"the system prompt after the messages still comes first",
       R"({"messages":[{"role":"user","content":"q"}],"system":"s","model":"m"})",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}]})"},
      {"not JSON", R"({"model":)", "problem: body: "},
      {"an unknown role", R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       R"(problem: messages.role: unknown role "robot")"},
      {"content that is a number", R"({"model":"m","messages":[{"role":"user","content":5}]})", "problem: content: "},
  };
  for (const Case& c : cases) {
    const std::string got = chat_json_of(c.messages_body);
    // Refusals are compared by their beginning only, because what follows "problem: body: " is the
    // detail of the particular failure. Conversions that succeed must match in full.
    if (std::string_view(c.chat_body).starts_with("problem: ")) {
      EXPECT_TRUE(got.starts_with(c.chat_body)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.chat_body) << c.name;
    }
  }
}

// The text comes from the newest user message that has words of its own. In the tool result case
// the last user message holds a result and a reminder, so the search goes back past the assistant
// turn to "count files here". A reminder is recognised even with a space in front of it, and an
// image between two texts adds nothing to the joined string.
TEST(MessagesFacts, TheDecisionReadsTheNewestWordsOfTheUser) {
  struct Case {
    const char* name;
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {"a string", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
       "list the files"},
      {"text blocks joined, reminders left out",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":" <system-reminder>run tests</system-reminder>"},
           {"type":"text","text":"design a cache"},{"type":"image","source":{"type":"url","url":"u"}},
           {"type":"text","text":"for me"}]}]})",
       "design a cache\nfor me"},
      // A turn that only hands back tool results continues the question asked before it.
      {"tool results carry no words",
       R"({"model":"m","messages":[{"role":"user","content":"count files here"},
           {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"3"},
             {"type":"text","text":"<system-reminder>x</system-reminder>"}]}]})",
       "count files here"},
      {"an assistant turn last", R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       "a"},
      {"no user message", R"({"model":"m","messages":[]})", ""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, since read_facts gets a modifiable one. The literal in the
    // table stays as the reference for the last check, which would catch a parse that writes into
    // its input.
    std::string body = c.body;
    auto facts = read_facts(body);
    // Stops the test here on failure, because the lines below call value(). The streamed error()
    // is evaluated only when the assertion fails, so it is not asked of a result that succeeded.
    ASSERT_TRUE(facts.has_value()) << c.name << ": " << facts.error().message;
    EXPECT_EQ(facts.value().last_user_text, c.text) << c.name;
    EXPECT_EQ(facts.value().model, "m") << c.name;
    EXPECT_EQ(body, c.body) << c.name << ": the body must stay as received";
  }
  // In order: a root that is an array, no messages, messages that is an object, text after the
  // closing brace, and a message that is a number. An empty messages array is different: the table
  // above accepts it and expects no text.
  for (const char* refused : {R"([])", R"({"model":"m"})", R"({"model":"m","messages":{}})", R"({"messages":[]} x)",
                              R"({"model":"m","messages":[1]})"}) {
    std::string body = refused;
    EXPECT_FALSE(read_facts(body).has_value()) << refused;
  }
}

// The id gains the prefix "msg_", and the model is the name passed in by the caller. Text comes
// before tool calls in the content list, and an answer without usage reports zero for both counts
// instead of leaving them out.
TEST(ChatToMessages, WholeAnswersKeepTextToolCallsStopReasonAndUsage) {
  struct Case {
    const char* name;
    const char* chat;
    const char* messages;
  };
  const std::vector<std::string> stops = {"END"};
  // The finish reason alone does not settle the stop reason. In c3 the server says "stop", but
  // there is a tool call, so the result is "tool_use"; in c5 the server also names "END", so the
  // result is "stop_sequence" with that name. In c2 the arguments "[oops" do not parse, and the
  // call is kept with an empty input object. Empty or null content gives no text block, so the
  // empty turn has an empty content list.
  const Case cases[] = {
      {"text that ended by itself",
       R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
       R"({"id":"msg_c1","type":"message","role":"assistant","model":"local","content":[{"type":"text","text":"hello"}],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3}})"},
      {"tool calls, one with arguments that are no object",
       R"({"id":"c2","choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"command\": \"ls\"}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"Read","arguments":"[oops"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"msg_c2","type":"message","role":"assistant","model":"local","content":[)"
       R"({"type":"tool_use","id":"call_1","name":"Bash","input":{"command":"ls"}},)"
       R"({"type":"tool_use","id":"call_2","name":"Read","input":{}}],)"
       R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"tool calls ended with stop",
       R"({"id":"c3","choices":[{"message":{"content":"ok","tool_calls":[{"id":"a","function":{"name":"X","arguments":"{}"}}]},)"
       R"("finish_reason":"stop"}]})",
       R"({"id":"msg_c3","type":"message","role":"assistant","model":"local","content":[{"type":"text","text":"ok"},)"
       R"({"type":"tool_use","id":"a","name":"X","input":{}}],"stop_reason":"tool_use","stop_sequence":null,)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"cut by length",
       R"({"id":"c4","choices":[{"message":{"content":"abc"},"finish_reason":"length"}]})",
       R"({"id":"msg_c4","type":"message","role":"assistant","model":"local","content":[{"type":"text","text":"abc"}],)"
       R"("stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"a stop sequence the server names",
       R"({"id":"c5","choices":[{"message":{"content":"abc"},"finish_reason":"stop","stop_reason":"END"}]})",
       R"({"id":"msg_c5","type":"message","role":"assistant","model":"local","content":[{"type":"text","text":"abc"}],)"
       R"("stop_reason":"stop_sequence","stop_sequence":"END","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"an empty turn", R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})",
       R"({"id":"msg_local","type":"message","role":"assistant","model":"local","content":[],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const Case& c : cases) {
    const auto answer = to_messages_answer(c.chat, "local", stops);
    // Must stop the test when there is no answer, since the next line dereferences it.
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(*answer, c.messages) << c.name;
  }
  // Input without a usable choice gives no value at all, not an empty message. That lets a caller
  // tell an error object from a model that had nothing to say, which the empty turn above shows as
  // a valid answer.
  for (const char* not_chat : {"", "not json", R"({"choices":[]})", R"({"error":{"message":"x"}})"}) {
    EXPECT_FALSE(to_messages_answer(not_chat, "local", stops).has_value()) << not_chat;
  }
  // Calls the mapping directly for inputs the table leaves out. "length" still gives "max_tokens"
  // when the second argument is true, and an empty finish reason counts as a normal end of turn.
  EXPECT_EQ(stop_reason("content_filter", false, false), "refusal");
  EXPECT_EQ(stop_reason("length", true, false), "max_tokens");
  EXPECT_EQ(stop_reason("", false, false), "end_turn");
}

// The blank line at the end closes a server-sent event. Chat chunks have a data line only, whereas
// the events built further down also name their type.
std::string chat_chunk(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// A local stream: text, then a tool call whose arguments arrive in three fragments, then a
// second call, the finish reason, the usage chunk and the end marker.
std::string sample_chat_stream() {
  // The first chunk has empty content and the first chunk of call_a has empty arguments, to show
  // that neither produces a delta. The fragments are not valid JSON one by one; together they read
  // {"command": "ls"}. The usage comes after the finish reason and with an empty choices list, so
  // a translator that closed the message at the finish reason would miss the token counts.
  return chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"content":"Let me "}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"content":"look."}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"Bash","arguments":""}}]}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"comm"}}]}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"and\": \"ls"}}]}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"Read","arguments":"{}"}}]}}]})") +
         chat_chunk(R"({"id":"s1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
         chat_chunk(R"({"id":"s1","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9,"total_tokens":39}})") +
         "data: [DONE]\n\n";
}

std::string event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

TEST(ChatStreamToMessages, EventsComeInTheOrderAndShapeTheSdkExpects) {
  // Blocks are numbered across the whole message: text takes 0, so the chat's tool call 0 becomes
  // block 1 and tool call 1 becomes block 2. A block is stopped before the next one starts.
  // message_start has zero usage because the counts are not known yet; the real 30 and 9 arrive in
  // message_delta. Argument fragments are passed on as received, with no attempt to parse them.
  const std::string expected =
      event("message_start",
            R"({"type":"message_start","message":{"id":"msg_s1","type":"message","role":"assistant","model":"local",)"
            R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
      event("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look."}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
      event("content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_a","name":"Bash","input":{}}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"comm"}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"and\": \"ls"}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"}"}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
      event("content_block_start",
            R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_b","name":"Read","input":{}}})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":2})") +
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":30,"output_tokens":9}})") +
      event("message_stop", R"({"type":"message_stop"})");

  const std::string chat = sample_chat_stream();
  // Whatever the split of the chat stream, the same events come out.
  for (std::size_t split = 0; split <= chat.size(); split += 7) {
    // Each split needs a new translator, as the old one has already been through a whole message.
    // Split 0 feeds an empty piece and then everything; later splits fall inside lines and JSON
    // strings, so the rest of a line has to be kept until the second feed. The output of all three
    // calls is joined, so the test does not depend on which call emits an event.
    StreamTranslator translator("local", {});
    std::string out = translator.feed(std::string_view(chat).substr(0, split));
    out += translator.feed(std::string_view(chat).substr(split));
    out += translator.finish();
    ASSERT_EQ(out, expected) << "split at " << split;
  }
}

TEST(ChatStreamToMessages, EndingsDecideTheStopReasonAndACutStreamStaysCut) {
  // Puts one text delta before every ending, so block 0 is open when the tail arrives and has to
  // be closed before the message ends.
  const std::string text = chat_chunk(R"({"id":"e","choices":[{"index":0,"delta":{"content":"x"}}]})");
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> stops;
    std::string closing;  // the message_delta's delta, or empty for no closing events at all
  };
  // The first and third tails have no end marker, so the finish reason is enough for the message
  // to be closed by the time finish() returns. With no finish reason, finish() must not invent an
  // ending: a reader can then tell a broken stream from a complete answer.
  const Case cases[] = {
      {"stop without the end marker", chat_chunk(R"({"id":"e","choices":[{"delta":{},"finish_reason":"stop"}]})"), {},
       R"({"stop_reason":"end_turn","stop_sequence":null})"},
      {"length", chat_chunk(R"({"id":"e","choices":[{"delta":{},"finish_reason":"length"}]})") + "data: [DONE]\n\n",
       {}, R"({"stop_reason":"max_tokens","stop_sequence":null})"},
      {"a named stop sequence",
       chat_chunk(R"({"id":"e","choices":[{"delta":{},"finish_reason":"stop","stop_reason":"##"}]})"),
       {"##"}, R"({"stop_reason":"stop_sequence","stop_sequence":"##"})"},
      {"cut before any finish", "", {}, ""},
  };
  for (const Case& c : cases) {
    StreamTranslator translator("local", c.stops);
    std::string out = translator.feed(text + c.tail);
    out += translator.finish();
    // Compares two truth values, so it fails both when message_stop is missing and when it appears
    // after a cut.
    EXPECT_EQ(out.find("message_stop") != std::string::npos, !c.closing.empty()) << c.name;
    if (!c.closing.empty()) {
      // Looks for the delta member alone, because the full message_delta event also carries usage,
      // which these cases do not specify.
      EXPECT_NE(out.find(R"("delta":)" + c.closing), std::string::npos) << c.name << ": " << out;
      EXPECT_NE(out.find(R"({"type":"content_block_stop","index":0})"), std::string::npos) << c.name;
    }
  }
}

TEST(MessagesUsage, WholeAnswersAndStreamsReportTheirTokens) {
  // The 100 tokens read from cache are not added to the input count, which stays 7.
  EXPECT_EQ(messages_usage(R"({"usage":{"input_tokens":7,"output_tokens":2,"cache_read_input_tokens":100}})"),
            (TokenUsage{7, 2}));
  // A negative or fractional count is taken as 0, and so is a body that does not parse. The caller
  // gets no error from either.
  EXPECT_EQ(messages_usage(R"({"usage":{"input_tokens":-1,"output_tokens":2.5}})"), (TokenUsage{0, 0}));
  EXPECT_EQ(messages_usage("not json"), (TokenUsage{0, 0}));
  EXPECT_EQ(chat_answer_usage(R"({"usage":{"prompt_tokens":4,"completion_tokens":5}})"), (TokenUsage{4, 5}));

  // The input count is found only in message_start, and the output count is replaced by each later
  // report, not summed: 1, then 10, then 15, where adding would give 26. The message_delta events
  // have no input_tokens, and that must not reset the 25. The text delta contains the words
  // "message_delta" in quotes, so a scanner that took those words for the event type would be
  // misled.
  const std::string stream =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m","usage":{"input_tokens":25,"output_tokens":1}}})"
      "\n\nevent: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"message_delta\""}})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":10}})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{},"usage":{"output_tokens":15}})"
      "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (std::size_t split = 0; split <= stream.size(); split += 5) {
    MessagesUsageScanner scanner;
    scanner.feed(std::string_view(stream).substr(0, split));
    scanner.feed(std::string_view(stream).substr(split));
    ASSERT_TRUE(scanner.seen());
    ASSERT_EQ(scanner.usage(), (TokenUsage{25, 15})) << "split at " << split;
  }
  // seen() tells a stream without any usage from one that reported zero tokens; the counts alone
  // could not.
  MessagesUsageScanner none;
  none.feed("event: ping\ndata: {\"type\": \"ping\"}\n\n");
  EXPECT_FALSE(none.seen());
}

TEST(MessagesErrors, QuorvantsOwnErrorsTakeTheServicesShape) {
  // Status 422 shares its type with 400, while 529 has a type of its own apart from 502.
  const std::pair<unsigned, const char*> cases[] = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {404, "not_found_error"},
      {413, "request_too_large"},    {429, "rate_limit_error"},     {502, "api_error"},
      {529, "overloaded_error"},     {422, "invalid_request_error"}};
  for (const auto& [status, type] : cases) EXPECT_EQ(error_type(status), type) << status;
  // The status chooses the type but is not written into the body. Quotes in the message must come
  // out escaped, or the body would not be valid JSON.
  EXPECT_EQ(error_body(502, "Failed to call upstream: \"x\""),
            R"({"type":"error","error":{"type":"api_error","message":"Failed to call upstream: \"x\""}})");
}

}  // namespace
}  // namespace quorvant::anthropic
