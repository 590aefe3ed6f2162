#pragma once
// Digests, encodings and the operating system's random generator.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvw::util {

// 64 lower-case hexadecimal digits of the SHA-256 digest.
std::string sha256_hex(std::string_view data);

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
// Strict decoding of padded standard base64; std::nullopt on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// n bytes from getrandom(2); blocks only until the kernel's pool is initialised.
std::string random_bytes(std::size_t n);

// A random (version 4) UUID in its lower-case hyphenated text form.
std::string random_uuid();

}  // namespace cvw::util
