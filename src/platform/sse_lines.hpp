#pragma once

// Lines of a server-sent event stream, read from the pieces in which the stream arrives. A line
// ends at a line feed; one carriage return right before it is not part of the line. Pieces are
// scanned where they lie: only the unfinished line at the end of a piece is kept, and at most
// `kCarryLimit` bytes of it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvant::net {

class SseLineSplitter {
 public:
  // The most bytes of an unfinished line kept from one piece to the next. A line that needs more
  // is dropped whole: the bytes up to its line feed are passed over, so no tail of it is ever
  // read as a line of its own. A line that a piece completes is handed on whatever its length.
  //
  // Hence the same bytes split differently yield the same lines as long as no line is longer than
  // the limit; a longer line is handed on only when no split point leaves more than the limit
  // of it unfinished.
  static constexpr std::size_t kCarryLimit = 65536;

  // Calls `on_line(std::string_view)` for each line that `piece` completes, in order. The view
  // is valid during the call only.
  template <class OnLine>
  void feed(std::string_view piece, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n', start)) {
      const std::string_view part = piece.substr(start, end - start);
      start = end + 1;
      if (skipping_) {
        skipping_ = false;
      } else if (carry_.empty()) {
        on_line(without_cr(part));
      } else {
        carry_.append(part);
        on_line(without_cr(carry_));
        release_carry();
      }
    }
    keep_unfinished(piece.substr(start));
  }

  // Bytes of the unfinished line held right now.
  std::size_t carried() const { return carry_.size(); }

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  void keep_unfinished(std::string_view rest) {
    if (skipping_ || rest.empty()) return;
    if (carry_.size() + rest.size() > kCarryLimit) {
      release_carry();
      skipping_ = true;
      return;
    }
    carry_.append(rest);
  }

  // A stream holds many short lines and now and then a long one; memory taken by a long one is
  // given back rather than kept for the life of the stream.
  void release_carry() {
    if (carry_.capacity() > 4096) {
      std::string().swap(carry_);
    } else {
      carry_.clear();
    }
  }

  std::string carry_;
  bool skipping_ = false;
};

}  // namespace quorvant::net
