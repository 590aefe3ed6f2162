#pragma once
// Failures are values: the error of a Result is the one English sentence the user sees.
#include <expected>
#include <string>

namespace cvw {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace cvw
