#pragma once
// Reads delimited records from a file or from bytes in memory. Records must all have the same
// number of fields as the first one; fields may be quoted with '"' (a doubled quote stands for
// one), there is no escape character, no comment syntax and no trimming. A record ends at CR, LF
// or CR LF; empty lines are not records; a UTF-8 byte-order mark at the very start is skipped;
// every field must be valid UTF-8. A caller that looks only at the start of long fields sets
// keep_limit, so a stray quote in a large file cannot pull the rest of it into memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/files.hpp"
#include "util/result.hpp"

namespace cvw::engine {

// One record. Field texts stay valid until the record is read into again.
class CsvRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Byte length of the longest field as it stands in the file, kept bytes or not.
  std::uint64_t longest_field() const { return longest_; }
  void clear();

 private:
  friend class CsvReader;
  struct CutField {
    std::size_t field;
    std::int64_t utf8_error;  // byte index of the first invalid sequence, or -1
  };
  std::string bytes_;               // kept bytes of every field, back to back
  std::vector<std::size_t> ends_;   // end of each field in bytes_
  std::uint64_t longest_ = 0;
  std::vector<CutField> cut_;       // fields longer than the keep limit
};

struct CsvReaderConfig {
  char delimiter = ',';
  // True: the first record holds the column names and is not a data record.
  bool header = true;
  // At most this many bytes of each field are kept; the rest is read past (and validated).
  std::uint64_t keep_limit = std::numeric_limits<std::uint64_t>::max();
  // True: a field longer than keep_limit fails the record as soon as it passes the limit,
  // instead of being read past (an unclosed quote would otherwise run to the end of the file).
  bool fail_past_keep_limit = false;
};

class CsvReader {
 public:
  // Opens the file for reading; the error is the operating system's text, or the sentence of a
  // path that is not a regular file (open_regular_file).
  static Result<CsvReader> open(const std::filesystem::path& path, CsvReaderConfig config);
  // Reads from bytes held in memory (tests and small inputs).
  static CsvReader from_bytes(std::string bytes, CsvReaderConfig config);

  CsvReader(CsvReader&&) noexcept = default;
  CsvReader& operator=(CsvReader&&) noexcept = default;

  // The first record of the file, whatever the header flag says; empty for an empty file.
  Result<const CsvRecord*> first_record();
  // The next data record into `record`; false at the end. After an error every call repeats it.
  Result<bool> next(CsvRecord& record);

 private:
  CsvReader(util::UniqueFd fd, std::string bytes, CsvReaderConfig config);
  Result<bool> read_record(CsvRecord& record);
  Status fill();
  bool at_end();
  void append(CsvRecord& record, const char* data, std::size_t n);
  void end_field(CsvRecord& record);
  Status check_record(const CsvRecord& record);
  std::string too_long(const CsvRecord& record, std::uint64_t line, std::uint64_t byte) const;

  util::UniqueFd fd_;
  CsvReaderConfig config_;
  std::string buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool started_ = false;           // the byte-order mark has been looked at
  std::uint64_t base_ = 0;         // file offset of buffer_[0]
  std::uint64_t line_ = 1;
  bool last_cr_ = false;
  std::uint64_t records_ = 0;      // records read so far, the first included

  // The field being read.
  std::uint64_t field_length_ = 0;
  bool field_cut_ = false;
  struct Utf8Stream {
    std::uint64_t pos = 0, seq_start = 0;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    std::int64_t error = -1;
    void feed(const unsigned char* p, std::size_t n);
    std::int64_t finish();
  } stream_;

  bool first_read_ = false, first_yielded_ = false;
  CsvRecord first_;
  std::uint64_t first_size_ = 0;
  std::string error_;
};

}  // namespace cvw::engine
