// A frame's bytes: one block of memory that a frame owns, used like a vector of bytes, except that
// new bytes are left unset where no value is given (`FrameBytes(n)`, `resize(n)`). A pass that
// writes every byte of a new frame then does not pay for a fill it overwrites at once: a
// 1280 x 720 frame's zero-fill is 3.7 MB of stores on one thread. Copies are one memcpy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

namespace orvanta::core {

class FrameBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  FrameBytes() = default;
  // n bytes, unset.
  explicit FrameBytes(std::size_t n) { resize(n); }
  FrameBytes(std::size_t n, std::uint8_t value) { assign(n, value); }
  template <std::forward_iterator It>
  FrameBytes(It first, It last) {
    assign(first, last);
  }
  FrameBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }

  FrameBytes(const FrameBytes& other) { assign(other.begin(), other.end()); }
  FrameBytes& operator=(const FrameBytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  FrameBytes(FrameBytes&& other) noexcept { swap(other); }
  FrameBytes& operator=(FrameBytes&& other) noexcept {
    FrameBytes gone(std::move(*this));
    swap(other);
    return *this;
  }
  ~FrameBytes() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // The first min(n, size()) bytes stay; bytes beyond them are unset.
  void resize(std::size_t n);
  // The same, with the bytes beyond the old size set to `value`.
  void resize(std::size_t n, std::uint8_t value);
  void assign(std::size_t n, std::uint8_t value);
  template <std::forward_iterator It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    size_ = 0;
    resize(n);
    std::copy(first, last, data());
  }
  void pop_back() { --size_; }
  // Size 0; the memory stays for the next resize.
  void clear() { size_ = 0; }
  void swap(FrameBytes& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  friend bool operator==(const FrameBytes& a, const FrameBytes& b);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace orvanta::core
