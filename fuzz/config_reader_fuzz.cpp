// The configuration reader on arbitrary text.
//
// Any text gives a configuration or a configuration error, never a crash or an exception: a
// configuration that was read passes validation, an error is one of the two kinds that reading
// text can give and can be shown, and reading the same text twice gives the same outcome.

#include "config.hpp"
#include "fuzz_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// A configuration with every not-a-number (.nan is a value YAML allows) made 0, so that two
// readings of the same text compare equal: NaN equals nothing, itself included.
quorvant::Config comparable(quorvant::Config config) {
  for (float* value : {&config.llm.temperature, &config.llm.top_p, &config.llm.repeat_penalty,
                       &config.routing.confidence_threshold, &config.image_pipeline.ocr_fallback_threshold,
                       &config.cache.similarity_threshold}) {
    if (std::isnan(*value)) *value = 0;
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvant::ConfigResult config = quorvant::Config::from_yaml(text);
  if (config) {
    FUZZ_CHECK(!quorvant::validate(config.value()), "a configuration that was read fails validation");
  } else {
    const quorvant::ConfigError& error = config.error();
    FUZZ_CHECK(error.kind() == quorvant::ConfigError::Kind::Parse ||
                   error.kind() == quorvant::ConfigError::Kind::Validation,
               "reading text failed as " + error.debug());
    FUZZ_CHECK(!error.message().empty(), "an error without a message: " + error.debug());
    FUZZ_CHECK(error.to_string().ends_with(error.message()), "the error's text lacks its message");
  }

  const quorvant::ConfigResult again = quorvant::Config::from_yaml(text);
  FUZZ_CHECK(again.has_value() == config.has_value(), "the same text read twice succeeded once");
  if (config) {
    FUZZ_CHECK(comparable(again.value()) == comparable(config.value()),
               "the same text read twice gave two configurations");
  } else {
    FUZZ_CHECK(again.error() == config.error(), "the same text read twice gave two errors: " + again.error().debug());
  }
  return 0;
}
