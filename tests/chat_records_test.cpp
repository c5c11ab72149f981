/*
 * Checks how chat completion bodies are read into records, refused, and written back as JSON,
 * using tables of input text and exact expected output. Requests go through the reader and the
 * writer, or through the helpers from the support header, which carry a body to its written-back
 * form or to the client's answer. Where a test calls the reader itself, it first asserts that a
 * result is present and then looks at the record, or at the kind and text of the error. Later
 * tests cover upstream responses, free-form JSON values in their normal form, and the joined text
 * of message content. The tests share no mutable state, so they can run in any order.
 */
#include "support/body_answer.hpp"
#include "types.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace quorvant {
namespace {

// Fixes the compat mode to Strict, so the expected texts in the rejection table hold for that
// mode. The answer is one string made of the status number, a space and the message, which lets a
// single comparison cover both status and wording.
std::string rejection_of(std::string_view text) { return test::answer_to_body(text, RequestCompat::Strict); }

// Same name as the helper it wraps, but with the mode fixed to Strict. The `test::` qualifier is
// what reaches the two-argument helper from inside this one.
std::string written_back(std::string_view body) { return test::written_back(body, RequestCompat::Strict); }

// A body read and written back: what the proxy forwards.
TEST(ChatRequest, WrittenBackInRecordOrderWithoutUnsetOrUnknownMembers) {
  // Each pair is the client's body and the exact bytes expected back. Numbers for `temperature`
  // and `top_p` pass through single precision: near 1234567890123 neighbouring floats are 131072
  // apart, the nearest is 1234567954432, and 1234568000000.0 is the shortest decimal that reads
  // back to it. Numbers inside `parameters` keep more: -7 stays an integer, while
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, and so becomes the
  // floating-point 1.8446744073709552e19. The `max_tokens` value 4294967295 is the largest that
  // fits 32 bits.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
      // Every member, in reverse order, with members the record does not list.
      {R"({"n":2,"stop":["\n","END"],"tool_choice":"auto","tools":[{"function":{"parameters":{},"description":"d","name":"f"},"type":"function"}],
          "stream_options":{"include_usage":false},"stream":true,"max_tokens":4294967295,"top_p":1,"temperature":0.7,
          "user":"u","messages":[{"content":"hi","role":"user","seed":1}],"model":"m","response_format":{"type":"json_object"}})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":4294967295,)"
       R"("stream":true,"stream_options":{"include_usage":false},"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","parameters":{}}}],"tool_choice":"auto","stop":["\n","END"]})"},
      // Null is "not set" for every optional member.
      {R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_call_id":null,"tool_calls":null}],
          "temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,
          "tool_choice":null,"stop":null})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
      {R"({"model":"m","messages":[],"stream":false,"max_tokens":0,"temperature":0})",
       R"({"model":"m","messages":[],"temperature":0.0,"max_tokens":0,"stream":false})"},
      // Single-precision floats in their shortest form.
      {R"({"model":"m","messages":[],"temperature":1e-7,"top_p":0.000001})",
       R"({"model":"m","messages":[],"temperature":1e-7,"top_p":0.000001})"},
      {R"({"model":"m","messages":[],"temperature":1.00000001,"top_p":1234567890123})",
       R"({"model":"m","messages":[],"temperature":1.0,"top_p":1234568000000.0})"},
      {R"({"model":"m","messages":[],"temperature":12345678901234,"top_p":-0})",
       R"({"model":"m","messages":[],"temperature":1.2345679e13,"top_p":-0.0})"},
      // Both content forms keep their form; the part tag may stand anywhere; detail only when set.
      {R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":[
          {"text":"a","type":"text","extra":[1,{"k":null}]},
          {"image_url":{"url":"data:x","detail":null,"size":3},"type":"image_url","text":5},
          {"type":"image_url","image_url":{"detail":"low","url":"u"}},
          {"type":"text","text":"b","image_url":"ignored"},{"text":5,"image_url":{"url":"v"},"type":"image_url"}]},
          {"role":"assistant","content":[]}]})",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:x"}},{"type":"image_url","image_url":{"url":"u","detail":"low"}},)"
       R"({"type":"text","text":"b"},{"type":"image_url","image_url":{"url":"v"}}]},{"role":"assistant","content":[]}]})"},
      // Tool calls and a tool answer; arguments stay the text they are.
      {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"type":"function","id":"c1",
          "function":{"arguments":"{\"a\": 1}","name":"f"}}]},{"role":"tool","tool_call_id":"c1","name":"f","content":"ok"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\": 1}"}}]},{"role":"tool","content":"ok","name":"f","tool_call_id":"c1"}]})"},
      // Parameters: members sorted by byte order at every level, the last of repeated members,
      // integers kept, other numbers in normal form.
      {R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":
          {"type":"object","properties":{"b":{"default":1e3,"type":"integer"},"B":{"enum":[1.50,-0,-7,18446744073709551616]},
           "a":{"type":"string"}},"required":["a"],"required":["b"],"\u00e9":"\/"}}}],
          "tool_choice":{"function":{"name":"f"},"type":"function"}})",
       R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":)"
       R"({"properties":{"B":{"enum":[1.5,-0.0,-7,1.8446744073709552e19]},"a":{"type":"string"},)"
       R"("b":{"default":1000.0,"type":"integer"}},"required":["b"],"type":"object","é":"/"}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}}})"},
      // Member names are compared after unescaping; strings are written with the usual escapes only.
      {R"({"mod\u0065l":"a\/b\u00e9\u0001\t","messages":[]})", "{\"model\":\"a/b\xc3\xa9\\u0001\\t\",\"messages\":[]}"},
      // Names in parameters written as they came when they hold no escape, and escaped anew when
      // they do, whatever stands where their unescaped text would end.
      {R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":)"
       R"({"zz":0,"\"ab":1,"a\\":2,"b\u0022":3,"c\/":4,"\u0064\"":5,"x\"":6}}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":)"
       R"({"\"ab":1,"a\\":2,"b\"":3,"c/":4,"d\"":5,"x\"":6,"zz":0}}}]})"},
  };
  // `json` is a `const char*`, but the left side is a `std::string`, so this compares characters
  // and not pointers. The body is streamed out because the table has no other label to tell which
  // case failed.
  for (const auto& [body, json] : cases) EXPECT_EQ(written_back(body), json) << body;
}

// Unset, null and false must give the same answer here although the record keeps them apart: when
// written back, an explicit false stays in the JSON while null is dropped. Code that has to know
// whether the client sent the member can't learn it from `is_stream()`.
TEST(ChatRequest, StreamedOnlyWhenStreamIsTrue) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"model":"m","messages":[]})", false},
      {R"({"model":"m","messages":[],"stream":null})", false},
      {R"({"model":"m","messages":[],"stream":false})", false},
      {R"({"model":"m","messages":[],"stream":true})", true},
  };
  for (const auto& [body, streamed] : cases) {
    // No mode is passed, so this uses the reader's default argument, unlike the two wrappers at
    // the top, which name Strict.
    auto request = read_chat_completion_request(body);
    // An assertion that ends the test is needed here, since the next line takes the value out of
    // the result.
    ASSERT_TRUE(request.has_value()) << body;
    EXPECT_EQ(request.value().is_stream(), streamed) << body;
  }
}

// Compares the whole record with one that is built by hand, so a member the body doesn't mention
// must also equal its default. A member that is read into the wrong field, or set without being
// sent, fails the test just as a wrong value does.
TEST(ChatRequest, ReadsIntoTheRecords) {
  auto request = read_chat_completion_request(
      R"({"model":"m","max_tokens":7,"temperature":0.7,"messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"u","detail":"high"}}]},{"role":"assistant","content":"b"}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stream_options":{"include_usage":true}})");
  // The streamed part of a failed assertion is evaluated only on failure, so `error()` is not
  // touched when the result holds a value.
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  ChatCompletionRequest expected;
  expected.model = "m";
  expected.max_tokens = 7;
  // The float literal matters for exact equality: the reader must round the text 0.7 to the same
  // single-precision value the compiler picks for `0.7f`. The double 0.7 is a different number.
  expected.temperature = 0.7f;
  // The two messages cover both forms of content: a list of parts for the user and a plain string
  // for the assistant. The forms are distinct in the record, so a single text part is not
  // interchangeable with the same text as a string.
  expected.messages = {
      ChatMessage{.role = MessageRole::User,
                  .content = MessageContent::Parts{ContentPart::text_part("a"), ContentPart::image_part({"u", "high"})}},
      ChatMessage{.role = MessageRole::Assistant, .content = "b"},
  };
  // The object form of the choice, as opposed to a plain string such as "auto", which the first
  // test covers.
  expected.tool_choice = ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{"f"}}};
  expected.stream_options = StreamOptions{true};
  EXPECT_EQ(request.value(), expected);
}

// The four rejections of a body; their texts are what the client receives.
TEST(ChatRequest, RejectionsNameTheMemberAndThePosition) {
  // The two prefixes separate well-formed JSON that doesn't fit the record (422) from text that is
  // not JSON (400). A change to either wording changes what clients receive.
  const std::string kData = "422 Failed to deserialize the JSON body into the target type: ";
  const std::string kSyntax = "400 Failed to parse the request body as JSON: ";
  // The column counts bytes from 1 and names the last byte taken in when the error was found. A
  // missing member shows only at the closing brace, so `{"messages":[]}` gives column 15, its full
  // length. A repeated member is refused right after its name: in `{"model":"m","model"` that is
  // column 20, before the second value is read. Content that fits no form is reported at the end
  // of the whole content value, not at the bad part: the unknown part tag ends at column 100, the
  // array at 101, and 101 is reported. An empty body gives column 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"messages":[]})", kData + "missing field `model` at line 1 column 15"},
      {R"({"model":"m"})", kData + "missing field `messages` at line 1 column 13"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 59"},
      {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"user\", \"content\": 5 }\n  ]\n}",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 4 column 33"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant"}]})",
       kData + "messages[1]: missing field `content` at line 1 column 75"},
      {R"({"model":"m","messages":[{"role":"developer","content":"x"}]})",
       kData + "messages[0].role: unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 44"},
      {R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
       kData + "messages[0].role: unknown variant `function`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 43"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_audio"}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 101"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 64"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":null}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 79"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 101"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","type":"text","text":"a"}]}]})",
       kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 92"},
      {R"({"model":"m","messages":[],"stop":"\n"})",
       kData + R"(stop: invalid type: string "\n", expected a sequence at line 1 column 38)"},
      {R"({"model":"m","messages":[],"max_tokens":-1})",
       kData + "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})",
       kData + "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"model":"m","messages":[],"max_tokens":2.0})",
       kData + "max_tokens: invalid type: floating point `2.0`, expected u32 at line 1 column 43"},
      {R"({"model":"m","messages":[],"max_tokens":"8"})",
       kData + R"(max_tokens: invalid type: string "8", expected u32 at line 1 column 43)"},
      {R"({"model":"m","messages":[],"temperature":1e39})",
       kData + "temperature: invalid value: floating point `1e39`, expected f32 at line 1 column 45"},
      {R"({"model":"m","messages":[],"stream":"yes"})",
       kData + R"(stream: invalid type: string "yes", expected a boolean at line 1 column 41)"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
       kData + "tools[0].function: missing field `description` at line 1 column 94"},
      {R"({"model":"m","messages":[],"stream_options":{}})",
       kData + "stream_options: missing field `include_usage` at line 1 column 46"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})",
       kData + "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
      {R"({"model":"m","messages":[],"tool_choice":[]})",
       kData + "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 43"},
      {R"({"model":"m","model":"n","messages":[]})", kData + "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","messages":[{"role":"user","content":"a","role":"user"}]})",
       kData + "messages[0]: duplicate field `role` at line 1 column 60"},
      {R"({"model":"m","messages":[{"role":"user","content":"a","tool_calls":[{"id":"1","type":"f","function":{"name":"f","arguments":{}}}]}]})",
       kData + "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line 1 column 125"},
      {R"({"model":null,"messages":[]})", kData + "model: invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":"m","messages":{}})", kData + "messages: invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"model":"m","messages":[[]]})", kData + "messages[0]: invalid type: sequence, expected struct ChatMessage at line 1 column 26"},
      {R"([{"model":"m"}])", kData + "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1"},
      {R"( "m" )", kData + R"(invalid type: string "m", expected struct ChatCompletionRequest at line 1 column 4)"},
      // Not JSON: the reader's own message.
      {"", kSyntax + "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {R"({"model":"m","messages":[])",
       kSyntax + "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 26"},
      {R"({"model":"m","messages":[]} {})",
       kSyntax + "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 29"},
      {R"({"model":"m","messages":[],"x":tru})", kSyntax + "syntax error while parsing value - invalid literal at line 1 column 35"},
      {R"({"model":"m","messages":[],"x":"\q"})",
       kSyntax + "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 34"},
      {R"({"model":"m","messages":[],"x":1e400})", kSyntax + "number overflow parsing '1e400' at line 1 column 36"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"a\tb\"}",
       kSyntax + "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 34"},
      // Malformed inside a member that is read only after the part's tag.
      {R"({"model":"m","messages":[{"role":"user","content":[{"ge_url":"url":"u"},"type":"image_url"}]}]})",
       kSyntax + "syntax error while parsing object - unexpected ':'; expected '}' at line 1 column 67"},
      // A syntax error anywhere outranks a data error before it.
      {R"({"model":5,"messages":[}})", kSyntax + "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 24"},
  };
  // The full text is compared, including member path, line and column, so a change in when the
  // reader notices an error shows up here even if the wording stays the same.
  for (const auto& [body, rejection] : cases) EXPECT_EQ(rejection_of(body), rejection) << body;
}

// Any cut of a valid body is not JSON.
TEST(ChatRequest, EveryTruncatedBodyIsASyntaxError) {
  // The body ends with the brace that closes its outermost object, so whatever is cut off leaves
  // that object open. A bare number would not do: `12` cut to `1` is still JSON. The mix of an
  // escape, literals, a negative number with an exponent and nested arrays makes the cuts fall
  // inside many kinds of token.
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\nb"},{"type":"image_url","image_url":{"url":"u"}}]}],)"
      R"("temperature":0.5,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":[true,false,null,-1.5e3]}}}]})";
  // Makes sure the uncut body is accepted. Otherwise the loop could pass because of a mistake in
  // the body and not because of the cut.
  ASSERT_TRUE(read_chat_completion_request(body).has_value());
  // Starts with the empty text and stops one byte short of the full body, which is the one length
  // that must succeed.
  for (std::size_t size = 0; size < body.size(); ++size) {
    // The view is cut without a copy, so the rest of the valid body still lies in memory just past
    // its end. A reader that ran beyond the given length could find the missing bytes there and
    // succeed, which the next check would catch.
    auto request = read_chat_completion_request(std::string_view(body).substr(0, size));
    ASSERT_FALSE(request.has_value()) << size;
    // The kind must be Syntax even where the record would also lack a required member at that
    // point, for example when the cut comes before `messages`.
    EXPECT_EQ(request.error().kind, ReadError::Kind::Syntax) << body.substr(0, size);
  }
}

// The reader agrees with an independent JSON reader on which texts are JSON at all: a body it
// reads, or refuses as the wrong record, is JSON; one it refuses as syntax is not.
TEST(ChatRequest, SyntaxVerdictAgreesWithAnotherReaderUnderSingleByteDamage) {
  // The member `x` is not in the record, yet it holds literals, a number and a nested object.
  // Damage there must still be noticed, which shows that skipped values are checked for syntax
  // too.
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\u00e9b"}]}],)"
      R"("top_p":0.5,"x":[true,false,null,-1.5e3,{"k":"v"}]})";
  // The last two bytes are appended as separate characters: a raw control character, which JSON
  // forbids inside strings, and 0xff, which can't occur in valid UTF-8. The others are structural
  // characters and pieces of numbers, literals and escapes, which are the likeliest to turn one
  // token into another.
  const std::string replacements = std::string("\"\\{}[],: x0-.etn") + '\x01' + '\xff';
  for (std::size_t at = 0; at < body.size(); ++at) {
    // The bound is inclusive on purpose. The 18 replacement bytes take variants 0 to 17, and
    // variant 18 stands for deleting the byte, which gives 19 damaged texts per position.
    for (int variant = 0; variant <= static_cast<int>(replacements.size()); ++variant) {
      std::string damaged = body;
      if (variant == static_cast<int>(replacements.size())) {
        damaged.erase(at, 1);
      } else {
        // The replacement may equal the byte already there. The text is then undamaged, and both
        // readers are expected to accept it.
        damaged[at] = replacements[variant];
      }
      // `accept` reports validity as a bool and doesn't throw, so it can be run on damaged text
      // without a handler.
      const bool is_json = nlohmann::json::accept(damaged);
      auto request = read_chat_completion_request(damaged);
      // A Data error counts as "is JSON". Turning `model` into `xodel`, for instance, leaves valid
      // JSON that merely lacks a member, and the other reader, which knows nothing of the record,
      // accepts it.
      const bool read_as_json = request.has_value() || request.error().kind == ReadError::Kind::Data;
      ASSERT_EQ(read_as_json, is_json) << damaged;
    }
  }
}

// The in-place reader takes a mutable string and may need room behind the text. This gives it a
// string with as little spare capacity as the library allows, and expects the same record as from
// the copying reader.
TEST(ChatRequest, InPlaceReadingGrowsABufferWithoutRoomAndReadsTheSame) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stop":["x"]})";
  std::string exact;
  // Reserving the exact size before the assignment, then shrinking, aims at a capacity close to
  // the length. `shrink_to_fit` is a request the library may ignore, so the test relies on no
  // particular capacity.
  exact.reserve(body.size());
  exact = body;
  exact.shrink_to_fit();
  auto in_place = read_chat_completion_request_in_place(exact);
  auto copied = read_chat_completion_request(body);
  ASSERT_TRUE(in_place.has_value());
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(in_place.value(), copied.value());
  // The caller's string must come back with the same length and bytes: any growth for the reader's
  // sake must not remain visible as extra text.
  EXPECT_EQ(exact, body);
}

// The strings a record keeps as they were read are written back as escaping would write them:
// copied when the client spelled them so, escaped anew when it spelled them otherwise (an escaped
// slash, a character or a control character in \u form, upper-case hex), wherever such a
// spelling stands in a short or a long string, in every member that keeps its JSON text.
TEST(ChatRequest, StringsWrittenBackAsEscapingWritesThemHoweverTheClientSpelledThem) {
  const std::pair<std::string_view, std::string_view> spellings[] = {
      {R"(plain)", R"(plain)"},
      {R"(a \"quoted\" line\n\ttabbed \\ and \u0007)", R"(a \"quoted\" line\n\ttabbed \\ and \u0007)"},
      // One other spelling each, so that each one alone decides.
      {R"(\/path)", R"(/path)"},
      {R"(caf\u00e9)", "caf\xc3\xa9"},
      {R"(caf\u00E9)", "caf\xc3\xa9"},
      {R"(\u001F)", R"(\u001f)"},
      {R"(\u001f)", R"(\u001f)"},
      {R"(\u000a)", R"(\n)"},
      {R"(\u0041)", R"(A)"},
      {R"(\u0022)", R"(\")"},
      {R"(\u005c)", R"(\\)"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\\\"\\\\)", R"(\\\"\\\\)"},
  };
  // One copy of the phrase is 32 bytes of JSON text, so three give 96 and the loop stops at four,
  // 128 bytes. Its own escapes are already in the normal spelling and must pass through unchanged.
  std::string filler;
  while (filler.size() < 100) filler += "lorem ipsum \\\"dolor\\\" sit amet\\n";
  for (const auto& [spelled, written] : spellings) {
    // Gives prefixes of 0, 128 and 135 bytes, so the spelling under test sits in a short string,
    // at a round offset in a long one, and 7 bytes past it. The 7-byte piece is `lorem i`, which
    // ends before the phrase's first escape and so cuts none in half.
    for (const std::string& prefix : {std::string(), filler, filler + filler.substr(0, 7)}) {
      const std::string raw = prefix + std::string(spelled) + prefix;
      const std::string json = "\"" + raw + "\"";
      // The same JSON string goes into six places: plain content, a text part, tool call
      // arguments, a tool description, and twice into the parameters, once directly and once
      // inside an array.
      const std::string body = R"({"model":"m","messages":[{"role":"user","content":)" + json +
                               R"(},{"role":"user","content":[{"type":"text","text":)" + json +
                               R"(}]},{"role":"assistant","content":"x","tool_calls":[{"id":"c","type":"function",)"
                               R"("function":{"name":"f","arguments":)" + json + R"(}}]}],)"
                               R"("tools":[{"type":"function","function":{"name":"f","description":)" + json +
                               R"(,"parameters":{"z":)" + json + R"(,"a":[)" + json + R"(]}}}]})";
      const std::string expected_text = "\"" + prefix + std::string(written) + prefix + "\"";
      // Same layout as the body except that `a` comes before `z`, since the members of
      // `parameters` are sorted when they are put into normal form.
      const std::string expected =
          R"({"model":"m","messages":[{"role":"user","content":)" + expected_text +
          R"(},{"role":"user","content":[{"type":"text","text":)" + expected_text +
          R"(}]},{"role":"assistant","content":"x","tool_calls":[{"id":"c","type":"function",)"
          R"("function":{"name":"f","arguments":)" + expected_text + R"(}}]}],)"
          R"("tools":[{"type":"function","function":{"name":"f","description":)" + expected_text +
          R"(,"parameters":{"a":[)" + expected_text + R"(],"z":)" + expected_text + R"(}}}]})";
      for (const RequestCompat compat : {RequestCompat::Strict, RequestCompat::OpenAi}) {
        auto request = read_chat_completion_request(body, compat);
        ASSERT_TRUE(request.has_value()) << request.error().to_string();
        const std::string out = write_json(request.value());
        // The exact text is required in Strict mode. For the other mode the test asks only that
        // both ways of reading lead to the same output.
        if (compat == RequestCompat::Strict) {
          EXPECT_EQ(out, expected) << raw;
        }
        // Read without keeping its strings' JSON texts, the same request is written the same.
        std::string copy = body;
        // Works on a copy because this reader takes a mutable buffer, and `body` is still needed
        // unchanged for the next mode.
        auto escaped = read_chat_completion_request_in_place(copy, compat);
        ASSERT_TRUE(escaped.has_value());
        EXPECT_EQ(write_json(escaped.value()), out) << raw;
      }
    }
  }
  // A control character as it stands is no JSON string however long, whichever way it is read.
  for (const std::string& text : {std::string("a\tb"), filler + "\t" + filler}) {
    // The tab here is a real byte 0x09 between the quotes, unlike the backslash sequences in the
    // filler. The long variant puts it behind 128 bytes of valid text, so a check covering just
    // the start of a string would miss it.
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
    auto request = read_chat_completion_request(body);
    ASSERT_FALSE(request.has_value());
    std::string copy = body;
    // Both ways of reading must give equal errors, not merely both refuse.
    EXPECT_EQ(read_chat_completion_request_in_place(copy).error(), request.error());
  }
}

// Unlike the request rejections, the messages expected here carry no status number and no member
// path such as `choices[0]`. They consist of the reason and the position.
TEST(ChatResponse, ReadsAWholeAnswerAndRefusesIncompleteOnes) {
  // `system_fingerprint` and `logprobs` are not in the record and must be skipped without an
  // error, so that extra members in an answer do no harm.
  const std::string answer =
      R"({"id":"c","object":"chat.completion","created":1700000000,"model":"m","system_fingerprint":"x",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},"finish_reason":"stop","logprobs":null}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
  auto response = read_chat_completion_response(answer);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  // The initializers follow the declaration order of the record: the empty braces are the choices,
  // filled in below, and the last group is the usage counts for prompt, completion and total.
  ChatCompletionResponse expected{"c", "chat.completion", 1700000000, "m", {}, {10, 5, 15}};
  // The content is itself JSON text. Reading removes one level of escaping and leaves it a string;
  // it is not parsed any further.
  expected.choices.push_back({0, ChatMessage{.role = MessageRole::Assistant, .content = R"({"intent":"SHELL"})"}, "stop"});
  EXPECT_EQ(response.value(), expected);

  // Null is no substitute for a required value: a null `finish_reason` or `content` is refused,
  // whereas null for an optional request member means it is not set. In the case with `created` at
  // -1 the empty `usage` would fail too, but the error that comes first in the text is the one
  // reported.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[]})", "missing field `usage` at line 1 column 60"},
      {R"({"id":"c","object":"o","created":-1,"model":"m","choices":[],"usage":{}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
       "invalid type: null, expected a string at line 1 column 134"},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 113"},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "missing field `total_tokens` at line 1 column 109"},
      {"<html>", "syntax error while parsing value - invalid literal at line 1 column 1"},
  };
  for (const auto& [body, message] : failures) {
    auto failed = read_chat_completion_response(body);
    ASSERT_FALSE(failed.has_value()) << body;
    EXPECT_EQ(failed.error().to_string(), message) << body;
  }
}

TEST(JsonValue, ParsesAnyValueIntoItsNormalForm) {
  // Numbers here go through double precision when they are not integers that fit 64 bits, so
  // 1234567890123.4560890123456789 keeps the digits 1234567890123.456. `-0` becomes `-0.0` because
  // an integer could not hold the sign. A number too small to represent, such as 1e-400, becomes
  // 0.0, while one too large is an error, as the list of refused texts below shows.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "5"},
      {" -0 ", "-0.0"},
      {"\"a\\/b\"", "\"a/b\""},
      {"null", "null"},
      {R"([1, {"b": 2, "a": 1E3, "b": [true]}])", R"([1,{"a":1000.0,"b":[true]}])"},
      // Objects in order are kept, others put in order at every depth, names compared unescaped,
      // strings in their normal spelling whatever spelling they came in.
      {R"({"a":{"y":"\/","x":[{"d":1,"c":2}]},"b":{"c":"\u00e9\n","d":"\u000A"}})",
       "{\"a\":{\"x\":[{\"c\":2,\"d\":1}],\"y\":\"/\"},\"b\":{\"c\":\"\xc3\xa9\\n\",\"d\":\"\\n\"}}"},
      {R"({"a":1,"a":2,"b":{"\u0062":1,"a":{},"a":[]}})", R"({"a":2,"b":{"a":[],"b":1}})"},
      {"12345678901234567890123", "1.2345678901234568e22"},
      // More significant digits than a 64-bit integer holds.
      {"1234567890123.4560890123456789", "1234567890123.456"},
      {"[1.00000000000000000001, 0.30000000000000000001e1]", "[1.0,3.0]"},
      {"1e-400", "0.0"},
      // Literals alone, with white space after them.
      {"null\n", "null"},
      {" true ", "true"},
      {"false \n", "false"},
  };
  for (const auto& [json, normal] : cases) {
    auto value = JsonValue::parse(json);
    ASSERT_TRUE(value.has_value()) << json;
    // The stored text is itself the normal form, so values that differ just in spacing, member
    // order or spelling end up with equal text.
    EXPECT_EQ(value.value().text, normal);
  }
  // A literal alone must be the whole literal, also when a line feed follows it.
  for (const char* json : {"", "[1,]", "{} {}", "1 2", "[1e400]", "null1\n", "false0\n", "truex\n", "null1"}) {
    // Texts such as `null1` begin with a complete literal, so matching the first four bytes is not
    // enough: what follows must be white space or the end.
    EXPECT_FALSE(JsonValue::parse(json).has_value()) << json;
  }
  // Nesting is bounded, which keeps the recursive reading's stack small.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // One level past the bound of 128. The error names column 129, the bracket that opens the level
  // too many, so the reader stops there and doesn't first look for the closing brackets.
  auto too_deep = JsonValue::parse(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // Exactly 128 levels must still be read, which pins the bound from the other side.
  EXPECT_TRUE(JsonValue::parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(MessageContent, TextContentJoinsTextPartsWithLineFeeds) {
  const ContentPart image = ContentPart::image_part({"u", std::nullopt});
  // Images add neither text nor a separator: text, image, text gives `a\nb` with a single line
  // feed, and an image at either end leaves no stray one. The separator depends on the number of
  // text parts, not on whether they hold text, so two empty parts give one line feed.
  const std::pair<MessageContent, std::string> cases[] = {
      {MessageContent("plain \xc3\xa9"), "plain \xc3\xa9"},
      {MessageContent(MessageContent::Parts{ContentPart::text_part("a"), image, ContentPart::text_part("b")}), "a\nb"},
      {MessageContent(MessageContent::Parts{image, ContentPart::text_part("a"), image}), "a"},
      {MessageContent(MessageContent::Parts{ContentPart::text_part(""), ContentPart::text_part("")}), "\n"},
      {MessageContent(MessageContent::Parts{image}), ""},
      {MessageContent(MessageContent::Parts{}), ""},
  };
  for (const auto& [content, text] : cases) {
    EXPECT_EQ(content.text_content(), text);
    // Formatting and streaming must give the same text as `text_content()`, so logged or printed
    // content matches what other code sees.
    EXPECT_EQ(fmt::format("{}", content), text);
    std::ostringstream shown;
    shown << content;
    EXPECT_EQ(shown.str(), text);
  }
}

TEST(MessageContent, ContainsIsByteExactOverTheJoinedText) {
  // The joined text is `list\nthe folders`. A pattern may therefore span two parts if it includes
  // the line feed, as `list\nthe` does, while `list the` with a space is not found.
  const MessageContent parts(MessageContent::Parts{ContentPart::text_part("list"), ContentPart::image_part({"u", {}}),
                                                   ContentPart::text_part("the folders")});
  const MessageContent plain("an error occurred");
  struct Case {
    // A reference, so the content objects must outlive the table; both are declared before it in
    // this test.
    const MessageContent& content;
    std::string_view pattern;
    bool contained;
  };
  // The pattern `u` is the image's URL and occurs nowhere in the joined text, so a match would
  // mean URLs are being searched. An empty pattern is contained in both contents.
  const Case cases[] = {
      {plain, "error", true},   {plain, "Error", false}, {plain, "", true},
      {parts, "list the", false}, {parts, "list\nthe", true}, {parts, "folders", true},
      {parts, "", true},        {parts, "u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.content.contains(c.pattern), c.contained) << c.pattern;
}

}  // namespace
}  // namespace quorvant
