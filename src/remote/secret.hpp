#pragma once
// A password held in memory only: its bytes are wiped when it is dropped or replaced, and it has
// no stream or JSON form, so it cannot end up in a log line, a sentence or a file by accident.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cvw::remote {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(const Secret& other) : Secret(other.view()) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  // Moves text in and wipes the caller's copy.
  static Secret take(std::string& text);

  std::string_view view() const { return {data_ ? data_.get() : "", size_}; }
  // NUL-terminated, for client libraries that take C strings.
  const char* c_str() const { return data_ ? data_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Zeroes the bytes and frees them.
  void wipe() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Zeroes a string's bytes in place (for transient copies such as decoded JSON text).
void wipe_string(std::string& text) noexcept;

}  // namespace cvw::remote
