#pragma once
// Writes delimited records: a line feed after every record, and quotes only where a reader needs
// them (the delimiter, a quote, CR or LF inside, a record whose only field is empty, or a first
// field of the output that begins with a byte-order mark, which a reader would drop), with
// inner quotes doubled. One writer writes one output from its start. Output goes to a caller's
// string, which BufferedFile drains to a file.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/result.hpp"

namespace cvw::engine {

class CsvWriter {
 public:
  explicit CsvWriter(char delimiter = ',') : delimiter_(delimiter) {}
  void field(std::string& out, std::string_view text);
  // Ends the record. A record without fields writes nothing at all.
  void end_record(std::string& out);

 private:
  char delimiter_;
  std::size_t fields_ = 0;
  bool only_empty_ = false;
  bool at_start_ = true;  // nothing written yet: the output starts with the next field
};

// An 8 KiB write buffer over the temporary file of a replacement.
class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 8192;
  explicit BufferedFile(util::ReplacementFile& file) : file_(file) { buffer_.reserve(2 * kCapacity); }
  std::string& buffer() { return buffer_; }
  // Writes the buffer out once it holds at least kCapacity bytes.
  Status drain() { return buffer_.size() >= kCapacity ? flush() : Status{}; }
  Status flush();

 private:
  util::ReplacementFile& file_;
  std::string buffer_;
};

}  // namespace cvw::engine
