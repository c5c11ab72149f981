// The routing decision: from a classification to where the request goes.

#include "intent.hpp"

#include "platform/ascii.hpp"
#include "platform/logging.hpp"

#include <algorithm>

namespace quorvant {

namespace {

// Configured names match regardless of ASCII case, but nothing else is forgiven: an entry with a
// blank around the name names no intent.
bool names(std::string_view entry, std::string_view name) { return ascii::iequal(entry, name); }

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return names(entry, name); });
}

}  // namespace

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  auto& log = logging::intent();
  const std::string_view name = classification.intent.as_str();
  const float confidence = classification.confidence;

  if (listed(routing_.local_only_intents, name)) {
    log.debug("Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(routing_.remote_only_intents, name)) {
    log.debug("Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }

  // Written so that a NaN confidence is never confident.
  if (confidence >= routing_.confidence_threshold) {
    switch (classification.intent) {
      case Intent::Shell:
      case Intent::Meta:
        log.debug("Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case Intent::SimpleCode:
      case Intent::Debug:
      case Intent::Review:
      case Intent::Vision:
        log.debug("Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        log.debug("Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      case Intent::Unknown:
        if (routing_.uncertain_fallback_to_remote) {
          log.debug("Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
          return Route::RemoteOnly;
        }
        log.debug("Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
        return Route::LocalThenRemote;
    }
  }

  if (routing_.uncertain_fallback_to_remote) {
    log.debug("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, confidence);
    return Route::RemoteOnly;
  }
  log.debug("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, confidence);
  return Route::LocalThenRemote;
}

}  // namespace quorvant
