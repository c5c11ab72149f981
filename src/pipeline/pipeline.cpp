// The pipeline's construction and its run over one request.

#include "pipeline.hpp"

#include "platform/logging.hpp"

#include <chrono>

namespace quorvant {

namespace asio = boost::asio;

// The classifier is built first, while `config` is still whole, because the last line moves it
// away; its failure is handed on unchanged as the only error.
Result<Pipeline> Pipeline::create(Config config) {
  auto classifier = IntentClassifier::create(config.llm, config.routing, config.compat.request_compat());
  if (!classifier) return std::move(classifier).error();
  return Pipeline(std::move(config), std::move(classifier).value());
}

// Members are initialised in their declared order, so `config_` is filled before the three stages
// copy their sections from it. They must read `config_`, not the parameter, which has been moved
// from by then.
Pipeline::Pipeline(Config config, IntentClassifier classifier)
    : config_(std::move(config)),
      classifier_(std::move(classifier)),
      image_processor_(config_.image_pipeline),
      tool_selector_(config_.tool_execution),
      compressor_(config_.text_compression) {}

asio::awaitable<IntentClassification> Pipeline::classify_intent(std::span<const ChatMessage> messages,
                                                                bool& fast_fallback) const {
  auto classification = co_await classifier_.classify(messages);
  // Set on both outcomes, so the caller's earlier value never survives.
  fast_fallback = !classification;
  if (classification) co_return std::move(classification).value();
  logging::pipeline().warn("LLM classification failed: {}, falling back to fast classifier",
                           classification.error().to_string());
  // The failure ends here as a warning: the caller gets a classification either way, and it is
  // routed by the same rules.
  co_return fast_classification(config_.routing, messages);
}

asio::awaitable<Result<PipelineResult>> Pipeline::process(ProcessRequest request) const {
  auto& log = logging::pipeline();
  const auto start = std::chrono::steady_clock::now();
  log.info("Stage 1: Intent Classification");

  PipelineResult result;
  // `request` is held by value in the coroutine, so the span over its messages stays valid while
  // the model is awaited.
  result.classification = co_await classify_intent(request.messages, result.fast_fallback);
  result.route = classifier_.make_routing_decision(result.classification);
  result.handled_locally = result.route == Route::LocalOnly;

  // Everything from here on runs without waiting.
  switch (result.route) {
    case Route::LocalOnly:
      // Proposals are read from the messages before the next line moves them out. SIMPLE_CODE
      // arrives here only when listed in `local_only_intents`; at 0.9 it may yield commands, at
      // 0.8 none.
      result.local_commands = tool_selector_.select(result.classification, request.messages);
      result.messages = std::move(request.messages);
      break;
    case Route::LocalThenRemote:
    case Route::RemoteOnly: {
      log.info("Stage 2-4: Context Compression & Prompt Engineering");
      auto compressed = compress_context(request.messages);
      if (!compressed) co_return std::move(compressed).error();
      result.messages = std::move(compressed).value();
      break;
    }
    case Route::Cached:
      // Never decided by the routing; the conversation would go on as it came.
      result.messages = std::move(request.messages);
      break;
  }

  // Runs for every route, local ones included; only the messages were moved out above, so the
  // images are still in place.
  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log.info("Stage 5-8: Image Processing ({} images)", request.images.size());
    result.images = process_images(request.images, result.classification);
  }

  // Includes the wait for the model; fractions are dropped, so 1.9 ms is logged as 1.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.info("Pipeline completed in {}ms, intent={}, route={}", elapsed.count(), result.classification.intent,
           result.route);
  co_return result;
}

}  // namespace quorvant
