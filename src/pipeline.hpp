#pragma once

// The preprocessing pipeline of whole requests: classification (by the local model, falling back
// to the fast classifier), the routing decision, command proposals for requests that stay local,
// compression of the conversation for requests that go on, and the image relevance judgement.

#include "config.hpp"
#include "error.hpp"
#include "intent.hpp"
#include "types.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant {

// Cuts user messages with more lines than `text-compression.max-files-in-listing`.
class ContextCompressor {
 public:
  explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}

  // Lines end at a line feed (a carriage return before it is not part of the line); a final line
  // feed starts no further line. A text of more than M lines becomes the notice
  // "[Output truncated: L lines -> showing first M]\n" and its first M lines, each ended by a line
  // feed; any other text is returned as it is.
  std::string compress(std::string_view text) const;

  const TextCompressionConfig& config() const { return config_; }

 private:
  TextCompressionConfig config_;
};

// Proposes (never runs) shell commands whose output would answer a request that stays local.
class ToolPreSelector {
 public:
  explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}

  // Nothing when tool execution is off; the proposals of `extract_commands` for SHELL, and for
  // SIMPLE_CODE above 0.8; nothing otherwise.
  std::vector<LocalCommand> select(const IntentClassification& classification,
                                   std::span<const ChatMessage> messages) const;
  // From the lower-cased last user message: "ls -la src" or "ls -la tests" for listing requests,
  // "find . -type f" for counting files. The commands are fixed; nothing of the user's text goes
  // into them.
  static std::vector<LocalCommand> extract_commands(std::span<const ChatMessage> messages);

  const ToolExecutionConfig& config() const { return config_; }

 private:
  ToolExecutionConfig config_;
};

// Tells decorative images (logos, icons, anything under an ignored directory) by their path.
class ImageProcessor {
 public:
  explicit ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {}

  // `lowered_path` must already be lower-cased. The configured directory names are compared as
  // they are written, so one with capitals never matches.
  bool is_decorative_path(std::string_view lowered_path) const;

  const ImagePipelineConfig& config() const { return config_; }

 private:
  ImagePipelineConfig config_;
};

// Built once from the configuration and read-only afterwards, so every request may run it at
// once. Not copyable: a second pipeline is built with `create`, with clients of its own.
class Pipeline {
 public:
  // Fails only when the local model client cannot be built.
  static Result<Pipeline> create(Config config);

  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Classifies, routes, and then proposes commands (local_only) or compresses the conversation
  // (local_then_remote, remote_only); judges the images when the image pipeline is enabled. The
  // pipeline must outlive the call.
  boost::asio::awaitable<Result<PipelineResult>> process(ProcessRequest request) const;

  // The model's classification, or the fast classifier's (`routing.fast-classifier`) when the
  // model cannot be asked or its answer cannot be read. `messages` must outlive the call.
  // `fast_fallback` tells whether the local model failed and the fast classifier answered.
  boost::asio::awaitable<IntentClassification> classify_intent(std::span<const ChatMessage> messages,
                                                               bool& fast_fallback) const;

  // Every user message as one text, compressed; all other messages unchanged.
  Result<std::vector<ChatMessage>> compress_context(std::span<const ChatMessage> messages) const;

  // One verdict per image, in order; the classification is not consulted.
  std::vector<ImageProcessingResult> process_images(std::span<const ImageInput> images,
                                                    const IntentClassification& classification) const;

  const Config& config() const { return config_; }
  const IntentClassifier& classifier() const { return classifier_; }

 private:
  Pipeline(Config config, IntentClassifier classifier);

  Config config_;
  IntentClassifier classifier_;
  ImageProcessor image_processor_;
  ToolPreSelector tool_selector_;
  ContextCompressor compressor_;
};

}  // namespace quorvant
