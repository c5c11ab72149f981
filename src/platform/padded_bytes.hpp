#pragma once

// Bytes followed by room that a reader may read past their end (simdjson reads up to 64 bytes
// beyond a document), in storage that is not zero-filled when it is allocated: a request body read
// from a socket is written there once, by the read, and parsed where it lies. A string would be
// filled with zeros first, byte for byte, only to be overwritten.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvant {

class PaddedBytes {
 public:
  // Spare bytes after the content, at least what simdjson asks for (SIMDJSON_PADDING). Their
  // values are whatever they are: such readers only need them to be there.
  static constexpr std::size_t kPadding = 64;

  PaddedBytes() = default;
  explicit PaddedBytes(std::string_view bytes) { assign(bytes); }
  PaddedBytes(const PaddedBytes& other) : PaddedBytes(other.view()) {}
  PaddedBytes(PaddedBytes&& other) noexcept
      : storage_(std::move(other.storage_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PaddedBytes& operator=(const PaddedBytes& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  PaddedBytes& operator=(PaddedBytes&& other) noexcept {
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // Room for `size` bytes without allocating again.
  void reserve(std::size_t size) {
    if (size + kPadding > capacity_) reallocate(size + kPadding);
  }

  // `size` bytes: those there before (up to `size`) stay, the others are left for the caller to
  // write through `data()`. Growing, the storage at least doubles, so that a body appended piece by
  // piece is copied a few times, not once per piece.
  void resize_for_overwrite(std::size_t size) {
    if (size + kPadding > capacity_) reallocate(std::max(size + kPadding, 2 * capacity_));
    size_ = size;
  }

  void assign(std::string_view bytes) {
    size_ = 0;
    resize_for_overwrite(bytes.size());
    if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
  }

  // Valid (with its padding) even when nothing was ever stored.
  const char* data() const { return storage_ ? storage_.get() : kNothing; }
  // Only after `resize_for_overwrite` or `assign`.
  char* data() { return storage_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes that may be read from `data()`, padding included.
  std::size_t capacity() const { return storage_ ? capacity_ : kPadding; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: read as text wherever text is read

  friend bool operator==(const PaddedBytes& bytes, std::string_view text) { return bytes.view() == text; }

 private:
  void reallocate(std::size_t capacity) {
    auto storage = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(storage.get(), storage_.get(), size_);
    storage_ = std::move(storage);
    capacity_ = capacity;
  }

  static constexpr char kNothing[kPadding] = {};

  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of `storage_`, padding included
};

}  // namespace quorvant
