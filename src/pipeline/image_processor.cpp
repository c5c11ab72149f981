// Image relevance: decorative images dropped by their path alone.

#include "pipeline.hpp"

#include "pipeline/text.hpp"

#include <algorithm>

namespace quorvant {

namespace {

// Found anywhere in the path, directories included: "icons/home.png" matches through "icon".
// Entries must be lower case, because the path they are compared with is.
constexpr std::string_view kDecorativeKeywords[] = {
    "logo", "icon", "favicon", "avatar", "badge", "button", "banner", "hero", "background", "wallpaper", "decoration",
};
// Compared with the end of the path only: "map.svg" matches, "map.svg.png" does not.
constexpr std::string_view kDecorativeEndings[] = {".ico", ".svg"};

constexpr std::string_view kDropped = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kPassed = "Image passed relevance check, using compressed format";

bool contains(std::string_view text, std::string_view pattern) { return text.find(pattern) != std::string_view::npos; }

// `name` as a whole segment between two separators of the same kind.
bool has_segment(std::string_view path, std::string_view name, char separator) {
  // The separators on both sides keep a name from matching inside a longer one: "build" is found
  // in "/app/build/a.png" but not in "/app/rebuild/a.png".
  std::string segment;
  segment.reserve(name.size() + 2);
  segment.push_back(separator);
  segment.append(name);
  segment.push_back(separator);
  return contains(path, segment);
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view lowered_path) const {
  for (const std::string& directory : config_.ignored_directories) {
    // Each separator gets a search of its own, so paths written with slashes and paths written
    // with backslashes both match.
    if (has_segment(lowered_path, directory, '/') || has_segment(lowered_path, directory, '\\')) return true;
  }
  for (const std::string_view keyword : kDecorativeKeywords) {
    if (contains(lowered_path, keyword)) return true;
  }
  return std::any_of(std::begin(kDecorativeEndings), std::end(kDecorativeEndings),
                     [&](std::string_view ending) { return lowered_path.ends_with(ending); });
}

std::vector<ImageProcessingResult> Pipeline::process_images(std::span<const ImageInput> images,
                                                            const IntentClassification&) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const ImageInput& image : images) {
    // The lower-cased copy serves this test alone; the results below carry the path as it was
    // sent.
    const bool decorative = image_processor_.is_decorative_path(detail::to_lower(image.path));
    // With `drop_decorative` off, a decorative image takes the other branch and is reported as
    // passed, like any other image.
    if (decorative && image_processor_.config().drop_decorative) {
      // A dropped image has no output path; a passed one repeats its own path there, as no new
      // file is written here.
      results.push_back({image.path, std::string(kDropped), std::nullopt, ImageTransmission::Dropped});
    } else {
      results.push_back({image.path, std::string(kPassed), image.path, ImageTransmission::Compressed});
    }
  }
  return results;
}

}  // namespace quorvant
