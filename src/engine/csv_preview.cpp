/*
 * Reads one page of a CSV source and derives what an import needs from it: column names, guessed
 * types, the delimiter and a fingerprint of the file. preview_csv takes the fingerprint before
 * opening the file and again after the last read, and gives out a page only when both agree. Names
 * come from the first record or from positions, types only from the non-empty values on the page.
 * The number parsers decide by exact text form, independent of the process locale. The character
 * helpers expect valid UTF-8 and do not check it.
 */
#include "engine/csv_preview.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

// Code point of the valid UTF-8 character at i, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // The lead byte alone gives the length, so i must be at the start of a complete character; a cut
  // one would be read past its end. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0xE0) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
         (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// The reverse of decode_at, without a check for invalid code points. 0x3C2 takes two bytes: 0xC0 |
// 0x0F = CF and 0x80 | 0x02 = 82.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

locale_t utf8_locale() {
  // Created on first use and kept for the life of the process, without touching the global locale.
  // It is null where the system has no C.UTF-8, so callers test for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

locale_t c_locale() {
  // Gives strtod_l a point as the decimal separator, whatever locale the process has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_char(char32_t c) {
  // ASCII is handled without the locale, so it still works when the locale is unavailable; other
  // characters then stay as they are.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  const locale_t loc = utf8_locale();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (loc == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  // A character counts as cased when either mapping changes it, which leaves out digits,
  // punctuation and scripts without case.
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Full lower-casing: U+0130 becomes two characters, and a capital sigma that ends a word
// becomes the final form.
std::string unicode_lower(std::string_view text) {
  // Decoded in full first, because the sigma rule below needs the character on each side.
  std::vector<char32_t> cps;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) cps.push_back(decode_at(text, i, len));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {
      // The letter i followed by the combining dot U+0307, whose UTF-8 form is CC 87; towlower_l
      // could return only a single character.
      out.append("i\xCC\x87");
    } else if (c == 0x3A3) {
      // Only the direct neighbours count: a sigma after a letter and before a space or the end
      // becomes 0x3C2, while one at the start of a word or standing alone becomes 0x3C3.
      const bool after_cased = i > 0 && is_cased(cps[i - 1]);
      const bool before_cased = i + 1 < cps.size() && is_cased(cps[i + 1]);
      encode(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
    } else {
      encode(out, lower_char(c));
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with at most one point and at least one digit, optional exponent.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
  // fail.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The numbers in this sentence repeat kPreviewFields and kPreviewFieldBytes and have to change
// along with them.
constexpr const char* kPreviewLimitSentence =
    "CSV preview supports up to 200 columns and 32 KiB per cell. Import the file into SQLite to "
    "query a narrower selection.";

}  // namespace

std::optional<std::int64_t> parse_csv_integer(std::string_view text) {
  const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Refuses empty text and a lone sign, which also makes reading text[0] below valid.
  if (text.size() == sign) return std::nullopt;
  for (std::size_t i = sign; i < text.size(); ++i)
    if (!is_digit(text[i])) return std::nullopt;
  // from_chars takes "-" but not "+".
  const char* b = text.data() + (text[0] == '+' ? 1 : 0);
  const char* e = text.data() + text.size();
  std::int64_t v = 0;
  const auto r = std::from_chars(b, e, v);
  // A value outside 64 bits is reported as an error, not wrapped: 9223372036854775807 passes and
  // 9223372036854775808 gives no value.
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

std::optional<double> parse_csv_real(std::string_view text) {
  // This check has to come first, since from_chars would also accept words such as "inf" and
  // "nan".
  if (!is_decimal_float(text)) return std::nullopt;
  const char* b = text.data() + (text[0] == '+' ? 1 : 0);
  const char* e = text.data() + text.size();
  double v = 0;
  const auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc()) {
    if (r.ptr != e || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is either an overflow (not finite) or an underflow towards zero (finite).
  const std::string copy(text);
  errno = 0;
  // strtod_l needs a terminated string, hence the copy, and accepts a leading plus itself. "1e999"
  // becomes infinite and is refused, while "1e-999" becomes zero and is accepted.
  v = strtod_l(copy.c_str(), nullptr, c_locale());
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The result is a view into the caller's text and lives no longer than it. Text made up of white
// space alone gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a space of several
    // bytes, such as U+3000, is recognized and removed whole.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<char> resolve_csv_delimiter(std::string_view delimiter, const std::filesystem::path& path) {
  if (delimiter.size() == 1 &&
      (delimiter[0] == '\t' || delimiter[0] == ',' || delimiter[0] == ';' || delimiter[0] == '|'))
    return delimiter[0];
  if (delimiter == "auto") {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The comparison is case-sensitive, so "x.TSV" gets a comma. A name that is only ".tsv" has
    // its dot at position 0, which does not count as an extension.
    const bool tsv = dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "tsv") == 0;
    return tsv ? '\t' : ',';
  }
  return fail(kCsvDelimiterSentence);
}

Result<CsvReader> open_csv_reader(const CsvOptions& options, const std::filesystem::path& path,
                                  std::uint64_t keep_limit, bool fail_past_keep_limit) {
  // Resolved before the file is opened, so an unsupported delimiter is reported even if the path
  // cannot be read.
  auto delimiter = resolve_csv_delimiter(options.delimiter, path);
  if (!delimiter) return fail(delimiter.error());
  return CsvReader::open(path, CsvReaderConfig{*delimiter, options.header, keep_limit, fail_past_keep_limit});
}

Result<std::string> file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
  // A time before 1970 has negative seconds, which would wrap to a huge number in the unsigned
  // arithmetic below.
  if (st.st_mtim.tv_sec < 0) return fail("second time provided was later than self");
  __extension__ using u128 = unsigned __int128;
  // The 128-bit product cannot overflow for any 64-bit count of seconds. A file of 4 bytes changed
  // at 5 s and 7 ns gives "4:5000000007".
  u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<u128>(st.st_mtim.tv_nsec);
  char digits[48];
  std::size_t n = 0;
  // The standard library does not print this type, so the digits are produced by hand, lowest
  // first, and written out in reverse below. The loop runs at least once, so zero gives "0"; 128
  // bits need at most 39 digits.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(ns % 10));
    ns /= 10;
  } while (ns != 0);
  std::string out = std::to_string(static_cast<std::uint64_t>(st.st_size));
  out.push_back(':');
  while (n) out.push_back(digits[--n]);
  return out;
}

std::vector<std::string> csv_column_names(const CsvRecord& first, const CsvOptions& options,
                                          std::size_t cut) {
  std::vector<std::string> names;
  // Holds the lower-case forms of the names given so far, because SQLite ignores ASCII case when
  // it compares column names.
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string position = std::to_string(i + 1);
    std::string base;
    if (!options.header) {
      base = "column_" + position;
    } else {
      const std::string_view field = first.field(i);
      // The cut comes before the trim and ends on a whole character, so decode_at never meets a
      // partial one.
      std::string_view t = trim_unicode_whitespace(field.substr(0, util::utf8_floor_boundary(field, cut)));
      if (t.empty()) {
        base = "column_" + position;
      } else {
        while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
        base = std::string(t);
      }
    }
    std::string name = base;
    std::string lower = unicode_lower(name);
    // Numbers are tried from 2 upwards, always on the original base, until the lower-case form is
    // free. The header a,A,a becomes a, A_2, a_3: for the third column a_2 is already taken by
    // A_2.
    for (std::size_t k = 2; taken.contains(lower); ++k) {
      name = base + "_" + std::to_string(k);
      lower = unicode_lower(name);
    }
    taken.insert(std::move(lower));
    names.push_back(std::move(name));
  }
  return names;
}

std::string infer_csv_column_type(const std::vector<std::string_view>& samples) {
  if (samples.empty()) return "TEXT";
  // One such value makes the whole column TEXT, as a number would lose the zeros: "007" would come
  // back as 7. "0" and "0.5" do not count as codes.
  for (const auto s : samples) {
    // Leading zeros mark codes (zip codes, ids), not numbers.
    if (s.size() >= 2 && s[0] == '0' && s[1] != '.') return "TEXT";
  }
  bool integers = true;
  for (const auto s : samples) {
    if (!parse_csv_integer(s)) {
      integers = false;
      break;
    }
  }
  if (integers) return "INTEGER";
  // If every value parses as a real but none has a point or exponent, the column holds whole
  // numbers of which at least one exceeds 64 bits. TEXT then keeps all their digits, which a
  // double could not.
  bool marked = false;
  for (const auto s : samples) {
    if (s.find_first_of(".eE") != std::string_view::npos) marked = true;
    if (!parse_csv_real(s)) return "TEXT";
  }
  return marked ? "REAL" : "TEXT";
}

Result<CsvPreview> preview_csv(Workspace& workspace, std::string_view id, const CsvOptions& options,
                               std::uint64_t offset) {
  auto source = find_source(workspace, id);
  if (!source) return fail(source.error());
  if ((*source)->backend != BackendKind::csv) return fail("Choose a CSV or TSV file.");
  const std::filesystem::path& path = (*source)->path;

  // Taken before the file is opened, so that a change at any moment from the opening on shows in
  // the comparison at the end.
  auto before = file_fingerprint(path);
  if (!before) return fail(before.error());
  // A few bytes past the cell limit are kept, so a header cut there ends on a whole character.
  auto reader = open_csv_reader(options, path, kPreviewFieldBytes + 4);
  if (!reader) return fail(reader.error());
  auto first = reader->first_record();
  if (!first) return fail(first.error());

  CsvPreview preview;
  preview.columns = csv_column_names(**first, options, kPreviewFieldBytes);
  // open_csv_reader resolved the same inputs but does not hand the character back, and the page
  // reports the real one instead of "auto".
  auto delimiter = resolve_csv_delimiter(options.delimiter, path);
  if (!delimiter) return fail(delimiter.error());
  preview.delimiter = std::string(1, *delimiter);
  // The file passes the limits: no rows are shown, but the import still gets the header's names
  // and the fingerprint, as the sentence tells the user to import the file.
  const auto refuse = [&]() -> Result<CsvPreview> {
    auto after = file_fingerprint(path);
    if (!after) return fail(after.error());
    if (*after != *before)
      return fail("The CSV changed while reading its preview. Refresh to read the current file.");
    preview.rows.clear();
    preview.has_more = false;
    preview.inferred_types.assign(preview.columns.size(), "TEXT");
    // Moves the first fingerprint out, so this may run only once per preview; both callers return
    // its result at once.
    preview.fingerprint = std::move(*before);
    preview.refusal = kPreviewLimitSentence;
    return preview;
  };
  // A header cell is a name; one beyond the cell limit would be kept only in part.
  if (options.header && (*first)->longest_field() > kPreviewFieldBytes) return refuse();

  // The same record is passed to each read, so the fields are copied into strings before the next
  // one.
  CsvRecord record;
  std::uint64_t i = 0, budget = 0;
  for (;;) {
    // Records before the offset are read and checked as well, so a malformed one fails later pages
    // too, and a page takes longer the further it lies in the file. The count starts at 1 and
    // includes the skipped records.
    auto more = reader->next(record);
    ++i;
    if (!more) {
      return fail("CSV row " + std::to_string(i) + ": " + more.error() +
                  ". Check delimiter/header options.");
    }
    if (!*more) break;
    if (i <= offset) continue;
    // Tested only after another record has been read, so a file with exactly 200 records reports
    // no further page.
    if (preview.rows.size() == kPreviewRows) {
      preview.has_more = true;
      break;
    }
    // Comes after the offset and row checks, so only records that would be shown can cause the
    // refusal, not one before or after this page.
    if (record.size() > kPreviewFields || record.longest_field() > kPreviewFieldBytes) return refuse();
    // Eight bytes per field are added, so that many empty fields also use up the budget: three
    // fields with 10 bytes in all cost 34.
    std::uint64_t cost = 0;
    for (std::size_t f = 0; f < record.size(); ++f) cost += record.field(f).size() + 8;
    // A page always holds the first record that remains, or Next would ask for it for ever.
    if (budget + cost > kPreviewBudget && !preview.rows.empty()) {
      preview.has_more = true;
      break;
    }
    budget += cost;
    std::vector<std::string> row;
    row.reserve(record.size());
    for (std::size_t f = 0; f < record.size(); ++f) row.emplace_back(record.field(f));
    preview.rows.push_back(std::move(row));
  }

  for (std::size_t c = 0; c < preview.columns.size(); ++c) {
    // The views point into preview.rows, which no longer changes here. Empty fields are left out,
    // so gaps do not turn a number column into TEXT. A column that is empty on the whole page
    // becomes TEXT.
    std::vector<std::string_view> samples;
    for (const auto& row : preview.rows)
      if (!row[c].empty()) samples.push_back(row[c]);
    preview.inferred_types.push_back(infer_csv_column_type(samples));
  }

  auto after = file_fingerprint(path);
  if (!after) return fail(after.error());
  // Checked last, after all reading, so that rows from two states of the file are never returned
  // as one page.
  if (*after != *before)
    return fail("The CSV changed while reading its preview. Refresh to read the current file.");
  preview.fingerprint = std::move(*before);
  return preview;
}

std::string csv_preview_json(const CsvPreview& preview) {
  std::string out = "{\"columns\":[";
  // Writes the items with commas but without brackets, so it serves the plain lists as well as
  // each row.
  const auto list = [&](const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      util::append_json_string(out, items[i]);
    }
  };
  list(preview.columns);
  out.append("],\"rows\":[");
  for (std::size_t r = 0; r < preview.rows.size(); ++r) {
    if (r) out.push_back(',');
    out.push_back('[');
    list(preview.rows[r]);
    out.push_back(']');
  }
  out.append("],\"inferredTypes\":[");
  list(preview.inferred_types);
  out.append("],\"hasMore\":");
  out.append(preview.has_more ? "true" : "false");
  out.append(",\"delimiter\":");
  util::append_json_string(out, preview.delimiter);
  out.append(",\"fingerprint\":");
  util::append_json_string(out, preview.fingerprint);
  if (preview.refusal) {
    out.append(",\"refusal\":");
    util::append_json_string(out, *preview.refusal);
  }
  out.push_back('}');
  return out;
}

}  // namespace cvw::engine
