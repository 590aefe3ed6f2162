/*
 * Keeps the text in one owned buffer with a final NUL that size_ leaves out, and zeroes that
 * buffer before it is freed or replaced.
 */
#include "remote/secret.hpp"

#include <string.h>

#include <cstring>
#include <utility>

namespace cvw::remote {

Secret::Secret(std::string_view text) : data_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  data_[text.size()] = '\0';
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(const Secret& other) {
  // The copy is complete before the old bytes are wiped, so a failed allocation leaves this secret
  // unchanged.
  if (this != &other) *this = Secret(other);
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    // Zeroing the source's size keeps its view() empty now that its buffer is gone.
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret Secret::take(std::string& text) {
  Secret secret(text);
  wipe_string(text);
  return secret;
}

void Secret::wipe() noexcept {
  // explicit_bzero is not optimised away although the buffer is freed right after.
  if (data_) explicit_bzero(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

void wipe_string(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace cvw::remote
