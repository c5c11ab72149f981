/*
 * Checks the request pipeline stage by stage on plain values, then end to end. The early tests
 * feed tables of inputs to the context compressor, the tool pre-selector and the image check and
 * compare exact outputs. The later ones go through run_pipeline, which starts a fake model server
 * or takes a given endpoint, processes one request and returns the result beside the pipeline's
 * log lines. Those lines come from one shared capture, so a run clears it before it starts and
 * reads it once the request is done. Directives such as fake:intent=SHELL in the user text steer
 * the fake, so a message is both the input and the model's script.
 */
#include "pipeline.hpp"

#include "fake_model.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace quorvant {
namespace {

namespace asio = boost::asio;
using test::LogCapture;
using test::message;
using test::user;
using test::run_async;

// `count` lines "line 1", "line 2", ..., each followed by `ending` (the last one too when
// `final_ending`).
std::string numbered_lines(int count, std::string_view ending = "\n", bool final_ending = false) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    if (i < count || final_ending) text += ending;
  }
  return text;
}

// Throws instead of asserting because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns a Pipeline. The error's text travels in the exception.
Pipeline make_pipeline(Config config) {
  auto pipeline = Pipeline::create(std::move(config));
  if (!pipeline) throw std::runtime_error(pipeline.error().to_string());
  return std::move(pipeline).value();
}

// ---------------------------------------------------------------------------------------------
// Context compression.

TEST(ContextCompressor, CountsLinesAndKeepsTheFirstOnesBehindANotice) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string text;
    std::string expected;
  };
  // A text within the limit comes back byte for byte, CRLF included; a shortened one has its kept
  // lines rewritten with "\n", the last one too. A line's ending takes at most one "\r" with the
  // line feed: in "a\rb\r\r\nc\r" the first line is "a\rb\r", and "c\r" counts as the second
  // although no line feed follows it. A line feed at the very end opens no further line, so 30
  // ended lines count as 30, not 31.
  const std::vector<Case> cases = {
      {"at the limit", 20, numbered_lines(20), numbered_lines(20)},
      {"one over the limit", 20, numbered_lines(21),
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n", true)},
      {"CRLF lines", 20, numbered_lines(25, "\r\n"),
       "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20, "\n", true)},
      {"CRLF lines within the limit keep their endings", 20, numbered_lines(5, "\r\n", true),
       numbered_lines(5, "\r\n", true)},
      {"final line feed starts no line", 20, numbered_lines(30, "\n", true),
       "[Output truncated: 30 lines -> showing first 20]\n" + numbered_lines(20, "\n", true)},
      {"final line feed at the limit", 20, numbered_lines(20, "\n", true), numbered_lines(20, "\n", true)},
      {"empty text", 20, "", ""},
      {"empty lines count", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"lone carriage returns stay", 1, "a\rb\r\r\nc\r", "[Output truncated: 2 lines -> showing first 1]\na\rb\r\n"},
      {"limit zero", 0, "a\nb", "[Output truncated: 2 lines -> showing first 0]\n"},
      {"limit zero, empty text", 0, "", ""},
  };
  for (const Case& c : cases) {
    TextCompressionConfig config;
    // The line limit of the compressor is this setting, despite its name: the same number decides
    // whether a text is cut and how many lines remain.
    config.max_files_in_listing = c.limit;
    EXPECT_EQ(ContextCompressor(config).compress(c.text), c.expected) << c.name;
  }
}

TEST(ContextCompressor, OnlyUserMessagesAreReducedToText) {
  // Forty lines are well over the default limit of 20, so the system, assistant, tool and
  // developer messages below stay whole because of their role and not their length.
  const std::string long_text = numbered_lines(40);
  ChatMessage named = user(numbered_lines(3));
  named.name = "alice";
  ChatMessage tool = message(MessageRole::Tool, long_text);
  tool.tool_call_id = "call-1";
  const std::vector<ChatMessage> messages = {
      message(MessageRole::System, long_text),
      named,
      message(MessageRole::Assistant, long_text),
      tool,
      user(MessageContent::Parts{ContentPart::text_part("one"), ContentPart::image_part({"http://x/a.png", {}}),
                                 ContentPart::text_part("two")}),
      user(long_text),
      message(MessageRole::Developer, long_text),
  };
  const Pipeline pipeline = make_pipeline(Config());
  auto compressed = pipeline.compress_context(messages);
  ASSERT_TRUE(compressed.has_value());
  // The user message made of parts becomes a plain string: its two texts are joined by a line feed
  // and the image part is gone, although the text is far below the limit. The short named message
  // shows that the name survives.
  const std::vector<ChatMessage> expected = {
      messages[0],
      named,
      messages[2],
      tool,
      user("one\ntwo"),
      user("[Output truncated: 40 lines -> showing first 20]\n" + numbered_lines(20, "\n", true)),
      messages[6],
  };
  EXPECT_EQ(compressed.value(), expected);
}

// Members a client sent beyond the records' own stay on a shortened user message.
TEST(ContextCompressor, KeepsTheOtherMembersOfAShortenedUserMessage) {
  // The message is read from JSON, not built by hand, because "cache" has to enter the way a
  // client's extra member does. Its text has three lines, over the limit of 1 set below.
  auto request = read_chat_completion_request(R"({"model":"m","messages":[{"role":"user","content":[)"
                                              R"({"type":"text","text":"a\nb\nc"}],"name":"n","cache":{"k":1}}]})",
                                              RequestCompat::OpenAi);
  ASSERT_TRUE(request.has_value());
  Config config;
  config.text_compression.max_files_in_listing = 1;
  auto compressed = make_pipeline(config).compress_context(request.value().messages);
  ASSERT_TRUE(compressed.has_value());
  // The compressed messages are put into a fresh request and written out, so the comparison covers
  // the bytes that would be sent: the content turned from an array into a string, with "name" and
  // "cache" still behind it in the order they came.
  ChatCompletionRequest outgoing;
  outgoing.model = "m";
  outgoing.messages = std::move(compressed).value();
  EXPECT_EQ(write_json(outgoing),
            R"({"model":"m","messages":[{"role":"user","content":"[Output truncated: 3 lines -> showing first 1]\na\n",)"
            R"("name":"n","cache":{"k":1}}]})");
}

// ---------------------------------------------------------------------------------------------
// Tool pre-selection.

TEST(ToolPreSelector, ProposesFixedCommandsFromTheLastUserMessage) {
  const LocalCommand ls_src{"ls", {"-la", "src"}};
  const LocalCommand ls_tests{"ls", {"-la", "tests"}};
  const LocalCommand find_files{"find", {".", "-type", "f"}};
  using Commands = std::vector<LocalCommand>;
  struct Case {
    std::string text;
    Intent intent;
    float confidence;
    Commands expected;
  };
  // The user's words choose among fixed commands and are not copied into them: "list ../../etc; rm
  // -rf src" still gives `ls -la src`. Folder names match inside longer words, as in "srcdir" or
  // "latest", and src wins when both folders are named. A shell intent counts even at confidence
  // 0.1, while simple code needs 0.85, that value included; the debug and meta rows give nothing
  // even at 1.0 and 0.9.
  const std::vector<Case> cases = {
      {"List the folders in src", Intent::Shell, 0.8f, {ls_src}},
      {"show me the tests", Intent::Shell, 0.1f, {ls_tests}},
      {"what's in src and how many files are there", Intent::Shell, 0.8f, {ls_src, find_files}},
      {"what's in test and src", Intent::Shell, 0.8f, {ls_src}},
      {"How many files?", Intent::Shell, 0.8f, {find_files}},
      {"COUNT THE FILES", Intent::Shell, 0.8f, {find_files}},
      {"count lines", Intent::Shell, 0.8f, {}},
      {"list profiles", Intent::Shell, 0.8f, {}},
      {"show the source", Intent::Shell, 0.8f, {}},
      {"list srcdir", Intent::Shell, 0.8f, {ls_src}},
      {"list ../../etc; rm -rf src", Intent::Shell, 0.8f, {ls_src}},
      // Capitals beside non-ASCII text are lowered too.
      {"LIST THE LATEST \u00c9TUDES", Intent::Shell, 0.8f, {ls_tests}},
      {"list src", Intent::SimpleCode, 0.8f, {}},
      {"list src", Intent::SimpleCode, 0.85f, {ls_src}},
      {"list src", Intent::Debug, 1.0f, {}},
      {"list src", Intent::Meta, 0.9f, {}},
  };
  const ToolPreSelector selector{ToolExecutionConfig()};
  for (const Case& c : cases) {
    // The earlier "list src" and the closing assistant message are decoys. Reading the first user
    // message would give `ls -la src` where "count lines" expects nothing, and reading the last
    // message of any role would find just "x".
    const std::vector<ChatMessage> messages = {user("list src"), user(c.text), message(MessageRole::Assistant, "x")};
    EXPECT_EQ(selector.select({c.intent, c.confidence, "r", std::nullopt}, messages), c.expected) << c.text;
  }

  // Switched off, the selector proposes nothing even for a question and confidence that would
  // otherwise give a command. An empty message list gives no commands either.
  ToolExecutionConfig off;
  off.enabled = false;
  const std::vector<ChatMessage> messages = {user("list src")};
  EXPECT_EQ(ToolPreSelector(off).select({Intent::Shell, 1.0f, "r", std::nullopt}, messages), Commands{});
  EXPECT_EQ(selector.select({Intent::Shell, 1.0f, "r", std::nullopt}, std::vector<ChatMessage>{}), Commands{});
  // Parts are read joined by line feeds: "what's" and "in" apart do not make "what's in".
  const std::vector<ChatMessage> parts = {user(MessageContent::Parts{
      ContentPart::text_part("what's"), ContentPart::image_part({"a.png", {}}), ContentPart::text_part("in src")})};
  // The joined text is "what's\nin src", which names src but holds no phrase that asks for a
  // listing.
  EXPECT_EQ(selector.select({Intent::Shell, 1.0f, "r", std::nullopt}, parts), Commands{});
}

// ---------------------------------------------------------------------------------------------
// Image relevance.

TEST(ImageProcessor, DropsDecorativePathsWhenAsked) {
  struct Case {
    std::string path;
    std::vector<std::string> directories;
    bool drop;
    bool dropped;
  };
  const std::vector<std::string> assets = {"assets"};
  // An ignored directory counts when the same separator stands on both sides of it, so
  // "assets/photo.jpg", "site/assets" and the mixed "site/assets\\photo.jpg" are kept. The path is
  // lowered before matching but the configured names are not, hence "Assets" in the settings
  // matches nothing. Words in the path match as substrings ("iconic" holds "icon"), whereas the
  // extension must end the path: ".SVG" is dropped and ".svgz" is not. The last two rows repeat
  // dropped paths with dropping turned off.
  const std::vector<Case> cases = {
      {"web/img/Logo-Dark.PNG", assets, true, true},
      {"docs/diagram.png", assets, true, false},
      {"site/assets/photo.jpg", assets, true, true},
      {"assets/photo.jpg", assets, true, false},
      {"site/assets", assets, true, false},
      {"site/assets\\photo.jpg", assets, true, false},
      {"C:\\Web\\Assets\\photo.jpg", assets, true, true},
      {"site/assets/photo.jpg", {"Assets"}, true, false},
      {"site/node_modules/x.png", {"assets", "node_modules"}, true, true},
      {"pics/heroic-moment.jpg", assets, true, true},
      {"pics/iconic.png", assets, true, true},
      {"https://cdn.example/img?id=badge7", assets, true, true},
      {"chart.SVG", assets, true, true},
      {"x.svgz", assets, true, false},
      {".ico", assets, true, true},
      {"", assets, true, false},
      {"web/img/Logo-Dark.PNG", assets, false, false},
      {"site/assets/photo.jpg", assets, false, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.image_pipeline.ignored_directories = c.directories;
    config.image_pipeline.drop_decorative = c.drop;
    const Pipeline pipeline = make_pipeline(config);
    const std::vector<ImageInput> images = {{c.path}};
    const auto results = pipeline.process_images(images, {});
    ASSERT_EQ(results.size(), 1u) << c.path;
    // A dropped image keeps its original path for the record but has no path to transmit. A kept
    // one is marked Compressed and its transmit path is the input path, unchanged.
    const ImageProcessingResult expected =
        c.dropped ? ImageProcessingResult{c.path, "Decorative image (logo/icon/favicon)", std::nullopt,
                                          ImageTransmission::Dropped}
                  : ImageProcessingResult{c.path, "Image passed relevance check, using compressed format", c.path,
                                          ImageTransmission::Compressed};
    EXPECT_EQ(results[0], expected) << c.path;
  }
}

TEST(ImageProcessor, TakesThePathAsAlreadyLowerCased) {
  ImagePipelineConfig config;
  config.ignored_directories = {"assets"};
  const ImageProcessor processor(config);
  // Called directly, the check compares the path as it stands. The capitals that process_images
  // copes with in the test above fail here, so a caller has to lower the path first.
  EXPECT_TRUE(processor.is_decorative_path("c:\\web\\assets\\photo.jpg"));
  EXPECT_FALSE(processor.is_decorative_path("C:\\Web\\Assets\\photo.jpg"));
  EXPECT_FALSE(processor.is_decorative_path("x.SVG"));
}

// ---------------------------------------------------------------------------------------------
// The whole run, against the fake model server on loopback.

struct PipelineRun {
  // Holds either the outcome or an error, so the tests check has_value() before they read it; the
  // log is filled in both cases.
  Result<PipelineResult> result;
  std::vector<std::string> log;  // pipeline lines, "LEVEL: message"
};

// Runs the pipeline over `request` against a fake model started with `fake_options`, or against
// `endpoint` when it is given.
PipelineRun run_pipeline(Config config, ProcessRequest request, fake::FakeModelOptions fake_options = fake::FakeModelOptions(),
                 std::optional<std::string> endpoint = std::nullopt) {
  // The capture is shared by the tests of this program; without clearing it, lines of an earlier
  // run would upset the exact line counts checked below.
  LogCapture::instance().clear();
  auto result = run_async([&]() -> asio::awaitable<Result<PipelineResult>> {
    // Declared outside the branch so that the fake outlives it and is still there while the
    // request is processed. It stays null when an endpoint was given.
    std::shared_ptr<fake::FakeModel> model;
    if (!endpoint) {
      model = (co_await fake::FakeModel::start(fake_options)).value();
      config.llm.endpoint = model->base_url() + "/v1/chat/completions";
    } else {
      config.llm.endpoint = *endpoint;
    }
    // Built after the endpoint is set, because the pipeline takes its own copy of the
    // configuration and the fake's address is known only once it has started.
    const Pipeline pipeline = make_pipeline(config);
    auto processed = co_await pipeline.process(std::move(request));
    if (model) model->stop();
    co_return processed;
  });
  PipelineRun run{std::move(result), {}};
  // Keeps the lines logged under the pipeline's target and cuts the target out: "info
  // quorvant::pipeline: Stage 1" becomes "info: Stage 1". Lines from other targets are skipped, so
  // they do not disturb the counts.
  for (const std::string& line : LogCapture::instance().lines()) {
    const std::string_view target = " quorvant::pipeline: ";
    if (const auto at = line.find(target); at != std::string::npos) {
      run.log.push_back(line.substr(0, at) + ": " + line.substr(at + target.size()));
    }
  }
  return run;
}

// "Pipeline completed in 3ms, ..." with the milliseconds replaced by N.
std::string without_millis(std::string line) {
  // In "info: Pipeline completed in 12ms," the first search finds 24 and the second 30, so the 30
  // - 24 - 4 = 2 characters from position 28 are replaced. A line without both marks comes back as
  // it was.
  const auto in = line.find(" in ");
  const auto ms = line.find("ms,");
  if (in != std::string::npos && ms != std::string::npos && ms > in) line.replace(in + 4, ms - in - 4, "N");
  return line;
}

TEST(Pipeline, ConfidentShellStaysLocalWithCommandsAndMessagesUnchanged) {
  // Both messages are longer than the 20-line limit, so finding them unchanged in the result shows
  // that the local route skips compression, not that there was nothing to cut.
  const std::vector<ChatMessage> messages = {message(MessageRole::System, numbered_lines(30)),
                                             user("List the folders in src " + numbered_lines(25) +
                                                  " fake:intent=SHELL fake:confidence=0.9")};
  PipelineRun run = run_pipeline(Config(), {messages, {}, std::nullopt});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  const PipelineResult& result = run.result.value();
  EXPECT_EQ(result.classification.intent, Intent::Shell);
  EXPECT_EQ(result.classification.confidence, 0.9f);
  EXPECT_EQ(result.route, Route::LocalOnly);
  EXPECT_TRUE(result.handled_locally);
  EXPECT_EQ(result.messages, messages);
  EXPECT_EQ(result.local_commands, (std::vector<LocalCommand>{{"ls", {"-la", "src"}}}));
  EXPECT_TRUE(result.images.empty());
  // Two lines exactly: a "Stage 2-4" line between them would mean the compression stage had run on
  // a local request.
  ASSERT_EQ(run.log.size(), 2u);
  EXPECT_EQ(run.log[0], "info: Stage 1: Intent Classification");
  EXPECT_EQ(without_millis(run.log[1]), "info: Pipeline completed in Nms, intent=SHELL, route=local_only");
}

TEST(Pipeline, ConfidentArchitectureGoesRemoteCompressed) {
  const std::vector<ChatMessage> messages = {message(MessageRole::Assistant, numbered_lines(30)),
                                             user("Design a cache: ARCHITECTURE\n" + numbered_lines(24))};
  PipelineRun run = run_pipeline(Config(), {messages, {}, std::nullopt});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  const PipelineResult& result = run.result.value();
  EXPECT_EQ(result.classification.intent, Intent::Architecture);
  EXPECT_EQ(result.route, Route::RemoteOnly);
  EXPECT_FALSE(result.handled_locally);
  EXPECT_TRUE(result.local_commands.empty());
  const std::vector<ChatMessage> expected = {
      messages[0], user("[Output truncated: 25 lines -> showing first 20]\nDesign a cache: ARCHITECTURE\n" +
                        numbered_lines(19, "\n", true))};
  EXPECT_EQ(result.messages, expected);
  const std::vector<std::string> lines = {"info: Stage 1: Intent Classification",
                                          "info: Stage 2-4: Context Compression & Prompt Engineering",
                                          "info: Pipeline completed in Nms, intent=ARCHITECTURE, route=remote_only"};
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log[0], lines[0]);
  EXPECT_EQ(run.log[1], lines[1]);
  EXPECT_EQ(without_millis(run.log[2]), lines[2]);
}

TEST(Pipeline, FallsBackToTheKeywordsWhateverTheModelFailure) {
  struct Case {
    const char* name;
    std::string directives;                    // in the user text, read by the fake
    std::optional<std::string> fixed_answer;   // the fake's answer to every classification
    std::optional<std::string> endpoint;       // instead of the fake
    std::string reason_start;                  // of the error text in the warning
  };
  // The address is built once because it serves twice, as the endpoint to call and inside the
  // expected error text.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1/chat/completions";
  // The start of the reason tells the kinds of failure apart: no usable exchange is an HTTP
  // request error, a bad status an inference error, and an answer that cannot be read a
  // classification error. The fenced answer names META at 0.95, so accepting it would show up as a
  // different intent.
  const std::vector<Case> cases = {
      {"model down", "", std::nullopt, refused, "HTTP request error: error sending request for url (" + refused + ")"},
      {"error status", "fake:status=500", std::nullopt, std::nullopt,
       "LLM inference error: Request failed with status 500 Internal Server Error: "},
      {"answer without JSON", "", "I think it is SHELL", std::nullopt,
       "Intent classification error: Failed to parse intent classification: "},
      {"fenced answer with an inner array", "",
       "```json\n{\"intent\": \"META\", \"confidence\": 0.95, \"tags\": [\"x\"]}\n```", std::nullopt,
       "Intent classification error: Failed to parse intent classification: "},
      {"never answers", "fake:hang", std::nullopt, std::nullopt, "HTTP request error: error sending request for url ("},
  };
  for (const Case& c : cases) {
    Config config;
    // One second is what ends the hanging case; the request then fails like any other broken
    // exchange.
    config.llm.timeout_secs = 1;
    fake::FakeModelOptions fake_options;
    fake_options.classification = c.fixed_answer;
    // The keyword classifier finds SHELL with 0.8 here ("how many"): local at the threshold.
    const std::vector<ChatMessage> messages = {user("how many files are there? " + c.directives)};
    PipelineRun run = run_pipeline(config, {messages, {}, std::nullopt}, fake_options, c.endpoint);
    ASSERT_TRUE(run.result.has_value()) << c.name;
    const PipelineResult& result = run.result.value();
    // The expected value is computed from the same messages, directives included, since the
    // fallback reads the text that the model was given.
    EXPECT_EQ(result.classification, FastClassifier::classify_fast(messages)) << c.name;
    EXPECT_EQ(result.route, Route::LocalOnly) << c.name;
    EXPECT_EQ(result.local_commands, (std::vector<LocalCommand>{{"find", {".", "-type", "f"}}})) << c.name;
    ASSERT_EQ(run.log.size(), 3u) << c.name;
    const std::string warning = run.log[1];
    // Start and end are checked separately because the error text between them may carry details
    // that the table leaves open.
    EXPECT_TRUE(warning.starts_with("warning: LLM classification failed: " + c.reason_start)) << c.name << ": " << warning;
    EXPECT_TRUE(warning.ends_with(", falling back to fast classifier")) << c.name << ": " << warning;
    EXPECT_EQ(without_millis(run.log[2]), "info: Pipeline completed in Nms, intent=SHELL, route=local_only") << c.name;
  }
}

TEST(Pipeline, FallsBackToTheAssistantClassifierWhenItIsChosen) {
  Config config;
  config.routing.fast_classifier = "assistant";
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1/chat/completions";
  // The reminder's "run" and "test" would make the keyword classifier say SHELL.
  const std::vector<ChatMessage> messages = {user(MessageContent::Parts{
      ContentPart::text_part("<system-reminder>run the tests after each edit</system-reminder>"),
      ContentPart::text_part("design a plugin system for the editor")})};
  PipelineRun run = run_pipeline(config, {messages, {}, std::nullopt}, fake::FakeModelOptions(), refused);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  const PipelineResult& result = run.result.value();
  // Comparing with the classifier's own answer ties the fallback to the configured choice; the
  // next check pins the intent itself, so both could not drift to SHELL unnoticed.
  EXPECT_EQ(result.classification, AssistantClassifier::classify(messages));
  EXPECT_EQ(result.classification.intent, Intent::Architecture);
  EXPECT_EQ(result.route, Route::RemoteOnly);
  // One line more than in the local fallback cases: the remote route adds the compression stage
  // between the warning and the completion line.
  ASSERT_EQ(run.log.size(), 4u);
  EXPECT_TRUE(run.log[1].ends_with(", falling back to fast classifier")) << run.log[1];
}

TEST(Pipeline, ImagesAreJudgedOnlyWhenEnabledAndPresent) {
  const std::vector<ChatMessage> messages = {user("fake:intent=VISION look at this")};
  // The first path is decorative and the second is not, so the two results also show that the
  // order of the images is kept.
  const std::vector<ImageInput> two = {{"site/assets/logo.png"}, {"docs/Diagram.png"}};
  struct Case {
    const char* name;
    bool enabled;
    std::vector<ImageInput> images;
    std::size_t results;
  };
  for (const Case& c : {Case{"enabled, two images", true, two, 2}, Case{"disabled", false, two, 0},
                        Case{"no images", true, {}, 0}}) {
    Config config;
    config.image_pipeline.enabled = c.enabled;
    PipelineRun run = run_pipeline(config, {messages, c.images, std::nullopt});
    ASSERT_TRUE(run.result.has_value()) << c.name;
    const PipelineResult& result = run.result.value();
    EXPECT_EQ(result.route, Route::LocalThenRemote) << c.name;
    ASSERT_EQ(result.images.size(), c.results) << c.name;
    // The text names two images, so in the cases without results the search is expected to reach
    // the end of the log.
    const auto stage = std::find(run.log.begin(), run.log.end(), "info: Stage 5-8: Image Processing (2 images)");
    EXPECT_EQ(stage != run.log.end(), c.results > 0) << c.name;
    if (c.results == 0) continue;
    EXPECT_EQ(result.images[0].transmission, ImageTransmission::Dropped);
    EXPECT_EQ(result.images[1].transmission, ImageTransmission::Compressed);
    // The capital D is intact: lowering serves the matching and does not reach the path that is
    // sent.
    EXPECT_EQ(result.images[1].transmit_path, "docs/Diagram.png");
    // The completion line comes last, after the image stage.
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(stage + 1, run.log.end() - 1) << c.name;
    EXPECT_TRUE(run.log.back().starts_with("info: Pipeline completed in ")) << c.name;
  }
}

}  // namespace
}  // namespace quorvant
