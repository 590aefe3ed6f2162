/*
 * Turns fields into delimited text in the caller's string and empties that string into a file. A
 * field decides on its quotes at once, except that a lone empty one is settled in end_record,
 * since only then is it known to be alone.
 */
#include "engine/csv_writer.hpp"

namespace cvw::engine {

void CsvWriter::field(std::string& out, std::string_view text) {
  if (fields_++ > 0) out.push_back(delimiter_);
  only_empty_ = fields_ == 1 && text.empty();
  bool quote = at_start_ && text.starts_with("\xEF\xBB\xBF");
  at_start_ = false;
  for (const char c : text) {
    if (c == delimiter_ || c == '"' || c == '\r' || c == '\n') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(text);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      // Each run is copied with its closing quote and a second one follows: a"b gives a"" and then
      // b.
      out.append(text.substr(run, i + 1 - run));
      out.push_back('"');
      run = i + 1;
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void CsvWriter::end_record(std::string& out) {
  if (fields_ == 0) return;
  // A lone empty field would read back as an empty line, which is no record.
  if (fields_ == 1 && only_empty_) out.append("\"\"");
  out.push_back('\n');
  fields_ = 0;
  only_empty_ = false;
}

Status BufferedFile::flush() {
  if (buffer_.empty()) return {};
  auto s = file_.write(buffer_);
  buffer_.clear();
  return s;
}

}  // namespace cvw::engine
