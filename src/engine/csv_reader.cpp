/*
 * Bytes flow from the descriptor, or from a string given up front, through one buffer into
 * records. `next` first goes through `first_record`, which reads and caches the opening record, so
 * the header flag only decides whether that record is also handed out as data. `read_record` scans
 * the buffer and refills it when used up, `append` stores what the keep limit allows, and
 * `end_field` closes the field. Field counts and UTF-8 are checked once the whole record has been
 * scanned. The first error is kept and repeated, because the position after a failure is not a
 * record boundary.
 */
#include "engine/csv_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/workspace.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

// Must be at least three: the byte-order mark loop gathers three bytes in this buffer, and a read
// into no space returns 0, which would pass for the end of the file.
constexpr std::size_t kBufferSize = 64 * 1024;

// A byte is ASCII when its top bit is clear, so one mask tests eight bytes together. The copy into
// `w` avoids an unaligned read. Empty text counts as ASCII.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n--) {
    if (static_cast<unsigned char>(*p++) >= 0x80) return false;
  }
  return true;
}

// Nonzero when some byte of x equals the byte repeated in `pattern`.
inline std::uint64_t has_byte(std::uint64_t x, std::uint64_t pattern) {
  // A matching byte becomes 0x00, and subtracting 0x01 borrows into its top bit: 0x2C against 0x2C
  // gives 0x00, then 0xFF, then 0x80. A borrow can also mark a higher neighbour, so only zero or
  // nonzero has meaning, not which bit is set.
  const std::uint64_t y = x ^ pattern;
  return (y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull;
}

}  // namespace

void CsvRecord::clear() {
  bytes_.clear();
  ends_.clear();
  longest_ = 0;
  cut_.clear();
}

// The state survives between calls, so a sequence split over two buffers is still checked as one.
// After the first error only `pos` advances.
void CsvReader::Utf8Stream::feed(const unsigned char* p, std::size_t n) {
  if (error >= 0) {
    pos += n;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (need == 0) {
      if (c < 0x80) continue;
      // Errors name the lead byte, not the byte that broke the sequence: 61 E2 82 41 fails at
      // index 1.
      seq_start = pos + i;
      const util::Utf8Lead lead = util::utf8_lead(c);
      if (lead.need == 0) {
        error = static_cast<std::int64_t>(seq_start);
        break;
      }
      need = lead.need;
      lo = lead.lo;
      hi = lead.hi;
    } else {
      if (c < lo || c > hi) {
        error = static_cast<std::int64_t>(seq_start);
        break;
      }
      // The lead byte narrows the range of the second byte only; later ones may be anything from
      // 0x80 to 0xBF.
      lo = 0x80;
      hi = 0xBF;
      --need;
    }
  }
  pos += n;
}

std::int64_t CsvReader::Utf8Stream::finish() {
  // A sequence still waiting for bytes when the field ends is cut short, and counts as invalid
  // from its lead byte.
  if (error < 0 && need != 0) error = static_cast<std::int64_t>(seq_start);
  return error;
}

CsvReader::CsvReader(util::UniqueFd fd, std::string bytes, CsvReaderConfig config)
    : fd_(std::move(fd)), config_(config), buffer_(std::move(bytes)) {
  // Without a descriptor the buffer already is the whole input, so `eof_` is set at once and
  // `fill` never tries to read.
  if (!fd_) {
    end_ = buffer_.size();
    eof_ = true;
  } else {
    buffer_.resize(kBufferSize);
  }
}

Result<CsvReader> CsvReader::open(const std::filesystem::path& path, CsvReaderConfig config) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  return CsvReader(std::move(*fd), std::string(), config);
}

CsvReader CsvReader::from_bytes(std::string bytes, CsvReaderConfig config) {
  return CsvReader(util::UniqueFd(), std::move(bytes), config);
}

// Called only when every buffered byte has been used.
Status CsvReader::fill() {
  if (eof_) return {};
  // Keeps `base_ + pos_` equal to the file offset. At the end of input `pos_` and `end_` stay
  // equal, which is how callers recognise it.
  base_ += end_;
  pos_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<std::size_t>(n);
    return {};
  }
}

void CsvReader::append(CsvRecord& record, const char* data, std::size_t n) {
  if (n == 0) return;
  if (!field_cut_) {
    // Cannot wrap below zero, because an uncut field is never longer than the limit. With a limit
    // of 5, 3 bytes held and 4 arriving, room is 2: two bytes are kept and the length becomes 7.
    const std::uint64_t room = config_.keep_limit - field_length_;
    if (n <= room) {
      record.bytes_.append(data, n);
      field_length_ += n;
      return;
    }
    // The field outgrows what the caller keeps: validate its bytes as they pass from now on.
    const std::size_t begin = record.ends_.empty() ? 0 : record.ends_.back();
    record.bytes_.append(data, static_cast<std::size_t>(room));
    field_cut_ = true;
    stream_ = Utf8Stream{};
    // The kept start goes in first, so that error indexes count from the start of the field and a
    // sequence lying across the cut stays whole.
    stream_.feed(reinterpret_cast<const unsigned char*>(record.bytes_.data() + begin),
                 record.bytes_.size() - begin);
    stream_.feed(reinterpret_cast<const unsigned char*>(data + room), n - room);
  } else {
    stream_.feed(reinterpret_cast<const unsigned char*>(data), n);
  }
  field_length_ += n;
}

void CsvReader::end_field(CsvRecord& record) {
  // Must come before the push below, while `ends_.size()` is still this field's index. Entries
  // therefore stand in ascending field order, which the UTF-8 check in `read_record` relies on.
  if (field_cut_) record.cut_.push_back({record.ends_.size(), stream_.finish()});
  record.ends_.push_back(record.bytes_.size());
  record.longest_ = std::max(record.longest_, field_length_);
  field_length_ = 0;
  field_cut_ = false;
}

// Called before `end_field`, so `record.size()` is the index of the field that is too long.
std::string CsvReader::too_long(const CsvRecord& record, std::uint64_t line, std::uint64_t byte) const {
  return "CSV error: record " + std::to_string(records_) + " (line: " + std::to_string(line) +
         ", byte: " + std::to_string(byte) + "): field " + std::to_string(record.size()) +
         " is longer than " + std::to_string(config_.keep_limit) + " bytes";
}

Result<bool> CsvReader::read_record(CsvRecord& record) {
  record.clear();
  if (!started_) {
    // The byte-order mark needs three bytes; a read may return fewer.
    started_ = true;
    // Short reads are gathered one behind the other here; `fill` would overwrite the bytes already
    // held.
    if (fd_) {
      std::size_t have = 0;
      while (have < 3) {
        const ssize_t n = ::read(fd_.get(), buffer_.data() + have, buffer_.size() - have);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(util::os_error_text(errno));
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        have += static_cast<std::size_t>(n);
      }
      end_ = have;
    }
    // Only `pos_` moves, so reported offsets include the mark: the first record after one starts
    // at byte 3.
    if (end_ - pos_ >= 3 && std::memcmp(buffer_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
  }

  // Empty lines are not records.
  for (;;) {
    if (pos_ == end_) {
      if (auto s = fill(); !s) return fail(s.error());
      if (pos_ == end_) return false;
    }
    const char c = buffer_[pos_];
    // CR counts the line and a LF right after it does not. The flag is a member, so the pair is
    // recognised even across two buffers or two calls.
    if (c == '\r') {
      ++line_;
      last_cr_ = true;
    } else if (c == '\n') {
      if (!last_cr_) ++line_;
      last_cr_ = false;
    } else {
      break;
    }
    ++pos_;
  }
  const std::uint64_t start_line = line_, start_byte = base_ + pos_;

  const unsigned char delim = static_cast<unsigned char>(config_.delimiter);
  for (;;) {  // one field per turn
    // Reaching the end here means that the last byte was a delimiter, so one empty field is still
    // due: `a,` has two fields.
    if (pos_ == end_) {
      if (auto s = fill(); !s) return fail(s.error());
      if (pos_ == end_) {
        end_field(record);
        break;
      }
    }
    bool record_done = false;
    // A quote opens a quoted field only as the first byte; in `a"b` it is ordinary text.
    if (buffer_[pos_] == '"') {
      ++pos_;
      last_cr_ = false;
      bool closed = false;
      for (;;) {
        const char* p = buffer_.data() + pos_;
        const char* e = buffer_.data() + end_;
        const char* q = p;
        while (q < e && *q != '"') {
          if (*q == '\r') {
            ++line_;
            last_cr_ = true;
          } else if (*q == '\n') {
            if (!last_cr_) ++line_;
            last_cr_ = false;
          } else {
            last_cr_ = false;
          }
          ++q;
        }
        append(record, p, static_cast<std::size_t>(q - p));
        pos_ += static_cast<std::size_t>(q - p);
        if (field_cut_ && config_.fail_past_keep_limit) return fail(too_long(record, start_line, start_byte));
        if (pos_ == end_) {
          if (auto s = fill(); !s) return fail(s.error());
          if (pos_ == end_) break;  // an open quote runs to the end of the file
          continue;
        }
        ++pos_;  // the quote
        last_cr_ = false;
        // Only the following byte tells a closing quote from a doubled one, and it may lie in the
        // next buffer.
        if (pos_ == end_) {
          if (auto s = fill(); !s) return fail(s.error());
          if (pos_ == end_) break;
        }
        if (buffer_[pos_] == '"') {
          append(record, "\"", 1);
          ++pos_;
          continue;
        }
        // Text after the closing quote joins the same field below: `"ab"cd` reads as `abcd`.
        closed = true;
        break;
      }
      if (!closed) {
        end_field(record);
        break;
      }
    }
    // Unquoted text, or what follows a closing quote up to the delimiter or the line end.
    for (;;) {
      const char* p = buffer_.data() + pos_;
      const char* e = buffer_.data() + end_;
      const char* q = p;
      // Eight bytes at a time while none of them ends the field.
      const std::uint64_t dp = 0x0101010101010101ull * delim;
      while (e - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        // This only says that a stop byte is among the eight; the loop below finds it, and also
        // handles a tail shorter than eight.
        if (has_byte(w, dp) | has_byte(w, 0x0A0A0A0A0A0A0A0Aull) | has_byte(w, 0x0D0D0D0D0D0D0D0Dull)) break;
        q += 8;
      }
      while (q < e) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == delim || c == '\n' || c == '\r') break;
        ++q;
      }
      if (q != p) {
        append(record, p, static_cast<std::size_t>(q - p));
        last_cr_ = false;
        pos_ += static_cast<std::size_t>(q - p);
        if (field_cut_ && config_.fail_past_keep_limit) return fail(too_long(record, start_line, start_byte));
      }
      if (pos_ == end_) {
        if (auto s = fill(); !s) return fail(s.error());
        if (pos_ == end_) {
          record_done = true;
          break;
        }
        continue;
      }
      break;
    }
    end_field(record);
    // The input ended with this field, so there is no delimiter or line end at `pos_` to look at.
    if (record_done) break;
    const char c = buffer_[pos_];
    if (static_cast<unsigned char>(c) == delim) {
      ++pos_;
      continue;
    }
    // CR or LF: the record ends; a LF after a CR is eaten as an empty line by the next call.
    if (c == '\r') {
      ++line_;
      last_cr_ = true;
    } else {
      ++line_;
      last_cr_ = false;
    }
    ++pos_;
    break;
  }

  const std::uint64_t index = records_++;
  if (index == 0) {
    first_size_ = record.size();
  } else if (record.size() != first_size_) {
    return fail("CSV error: record " + std::to_string(index) + " (line: " +
                std::to_string(start_line) + ", byte: " + std::to_string(start_byte) +
                "): found record with " + std::to_string(record.size()) +
                " fields, but the previous record has " + std::to_string(first_size_) + " fields");
  }
  // The shortcut is barred when a field was cut, since its dropped bytes are not in `bytes_`.
  if (record.cut_.empty() && all_ascii(record.bytes_)) return true;
  std::size_t cut = 0;
  // Fields are checked one by one, because a field ending in C3 followed by one starting with A9
  // would look valid when joined.
  for (std::size_t i = 0; i < record.size(); ++i) {
    std::int64_t bad = -1;
    if (cut < record.cut_.size() && record.cut_[cut].field == i) {
      bad = record.cut_[cut++].utf8_error;
    } else {
      const std::string_view f = record.field(i);
      if (!all_ascii(f)) {
        Utf8Stream s;
        s.feed(reinterpret_cast<const unsigned char*>(f.data()), f.size());
        bad = s.finish();
      }
    }
    if (bad >= 0) {
      const std::string field = std::to_string(i);
      return fail("CSV parse error: record " + std::to_string(index) + " (line " +
                  std::to_string(start_line) + ", field: " + field + ", byte: " +
                  std::to_string(start_byte) + "): invalid utf-8: invalid UTF-8 in field " +
                  field + " near byte index " + std::to_string(bad));
    }
  }
  return true;
}

Result<const CsvRecord*> CsvReader::first_record() {
  if (!error_.empty()) return fail(error_);
  // An empty file also counts as read, leaving `first_` without fields.
  if (!first_read_) {
    auto r = read_record(first_);
    if (!r) {
      error_ = r.error();
      return fail(error_);
    }
    first_read_ = true;
  }
  return &first_;
}

Result<bool> CsvReader::next(CsvRecord& record) {
  if (auto first = first_record(); !first) return fail(first.error());
  if (!config_.header && !first_yielded_) {
    first_yielded_ = true;
    if (first_.empty()) return false;
    // Copied, not moved, so that `first_record` can still return it later.
    record = first_;
    return true;
  }
  auto r = read_record(record);
  if (!r) {
    error_ = r.error();
    return fail(error_);
  }
  return r;
}

}  // namespace cvw::engine
