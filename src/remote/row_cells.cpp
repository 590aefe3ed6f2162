/*
 * Turns the raw column values of a PostgreSQL or MySQL row into engine cells, checking them
 * against the column's type name on the way. The two row functions at the end settle SQL NULL
 * themselves and hand other values to postgres_cell or mysql_cell, which pick a reader by type
 * name and wrap its short cause in a sentence about the column. PostgreSQL values may come as text
 * or in binary form; MySQL values have one form here. Text and binary readers share the same date,
 * time and decimal writers, so a value looks alike whichever way it came. The first unreadable
 * value fails the row.
 */
#include "remote/row_cells.hpp"

#include <charconv>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::remote {

namespace {

using engine::Cell;

// Why a value could not be read; becomes the {cause} of the decode sentences.
using Read = Result<Cell>;

constexpr unsigned int kUnsignedFlag = 0x20;
constexpr unsigned int kEnumFlag = 0x100;
constexpr unsigned int kBinaryCharset = 63;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string_view errc_text(std::errc ec) {
  return ec == std::errc::result_out_of_range ? "number too large to fit in target type" : "invalid digit found in string";
}

// The whole text has to be a number that fits Int. from_chars skips no blanks and takes no plus
// sign, and it takes a minus only for signed types, so " 5", "+5" and, for an unsigned Int, "-5"
// all fail.
template <class Int>
Result<Int> read_int(std::string_view text) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return fail(std::string(errc_text(ec)));
  // from_chars stops quietly at the first foreign character: "12a" gives 12 with no error, and
  // only the end pointer shows that something was left.
  if (end != text.data() + text.size()) return fail("invalid digit found in string");
  return v;
}

// The cell is written from the parsed number, not from the server's text, so leading zeros go:
// "00042" becomes "42". The type parameter sets the range: "200" fails as int8_t and passes as
// int16_t.
template <class Int>
Read integer_cell(std::string_view text) {
  auto v = read_int<Int>(text);
  if (!v) return fail(v.error());
  return Cell{Cell::Kind::integer, std::to_string(*v)};
}

template <class Float>
Result<Float> read_float(std::string_view text) {
  Float v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return fail("invalid float literal");
  if (ec == std::errc::result_out_of_range) return fail("float literal out of range");
  return v;
}

// A single-precision value is parsed as float at once, not as a double that is narrowed later. Its
// range is then float's own: "1e39" fails here but reads as a double.
Read real_cell(std::string_view text, bool single) {
  if (single) {
    auto v = read_float<float>(text);
    if (!v) return fail(v.error());
    return Cell::real32(*v);
  }
  auto v = read_float<double>(text);
  if (!v) return fail(v.error());
  return Cell::real(*v);
}

Read decimal_cell(std::string_view text) {
  auto form = decimal_form(text);
  if (!form) return fail("invalid decimal: " + std::string(text));
  return Cell::text(std::move(*form));
}

Read text_cell(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes)) return fail("invalid utf-8 sequence");
  return Cell::text(std::string(bytes));
}

// JSON's grammar alone: numbers of any size and any \u escape (a lone surrogate too) are
// well-formed, though a reader that builds values would refuse some of them. Nesting is followed
// with a stack, never by recursion.
bool well_formed_json(std::string_view t) {
  // i is the one cursor the lambdas share, and each moves it past what it accepts. After a failure
  // it may stand anywhere, because the callers give up at once. Only word must leave it in place
  // when it fails, since three words are tried in turn at the same position.
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto blanks = [&] {
    while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  auto string = [&] {
    if (i >= n || t[i] != '"') return false;
    for (++i; i < n; ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= n) return false;
      if (t[i] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i >= n || !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(t[i]) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  auto number = [&] {
    if (i < n && t[i] == '-') ++i;
    // A leading zero stands alone: for "01" this takes the 0 and reports success, and the leftover
    // 1 then fails the check for what may follow a value.
    if (i < n && t[i] == '0') {
      ++i;
    } else if (!(i < n && t[i] >= '1' && t[i] <= '9') || !digits()) {
      return false;
    }
    // The comma operator steps over the point before digits runs, so "1." fails for want of a
    // digit.
    if (i < n && t[i] == '.' && (++i, !digits())) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };
  auto word = [&](std::string_view w) {
    if (t.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  // After "{" or ",": a key and its colon.
  auto key = [&] {
    blanks();
    if (!string()) return false;
    blanks();
    if (i >= n || t[i] != ':') return false;
    ++i;
    return true;
  };
  // open holds the brackets not yet closed, innermost last. For {"a":[1]} it grows to two entries,
  // the 1 completes a value, and the inner loop below then takes ] and } in turn until the stack
  // is empty and i equals n.
  std::vector<char> open;
  blanks();
  for (;;) {
    blanks();
    if (i >= n) return false;
    const char c = t[i];
    bool value_done = true;
    if (c == '{' || c == '[') {
      ++i;
      blanks();
      // An empty container is a finished value and is not pushed. Closing it here means that a
      // bracket is not accepted where a value is due after a comma, so "[1,]" fails.
      if (i < n && t[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        open.push_back(c);
        if (c == '{' && !key()) return false;
        value_done = false;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
    } else if (!word("true") && !word("false") && !word("null")) {
      return false;
    }
    if (!value_done) continue;
    for (;;) {
      blanks();
      if (open.empty()) return i == n;
      if (i >= n) return false;
      if (t[i] == ',') {
        ++i;
        if (open.back() == '{' && !key()) return false;
        break;
      }
      if (t[i] != (open.back() == '{' ? '}' : ']')) return false;
      ++i;
      open.pop_back();
    }
  }
}

Read json_cell(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  const auto first = text.find_first_not_of(blanks);
  // Only the blanks around the document are cut; spacing, key order and number spelling inside
  // stay as sent. Text of blanks alone becomes empty and fails below, because the grammar wants a
  // value.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (!util::is_valid_utf8(text) || !well_formed_json(text)) return fail("invalid JSON document");
  return Cell::text(std::string(text));
}

// --- dates and times ---

struct Date {
  int year = 0, month = 0, day = 0;
};
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(Date d) {
  // Years are counted from March, so the leap day falls at the end of a year and one formula gives
  // the month starts; January and February belong to the year before. For 1970-01-01 that makes y
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const std::int64_t y = d.month <= 2 ? d.year - 1 : d.year;
  // Division truncates towards zero, so a negative year is shifted by 399 first to round down and
  // keep yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: day -1 gives 1969-12-31. The year is narrowed to int without a
// check, so callers test its range on the result.
Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(yoe + era * 400 + (month <= 2)), month, day};
}

// Reads exactly n digits and refuses when the text is too short, so callers may pass an offset
// near the end without measuring first. out means something only after true.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of text; consumed is how many bytes it took.
Result<Date> read_date(std::string_view text, std::size_t& consumed, int min_year) {
  Date d;
  // The length is tested before the hyphens are indexed. Text longer than ten bytes is accepted
  // here; callers use consumed to judge what follows.
  if (!digits(text, 0, 4, d.year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !digits(text, 5, 2, d.month) || !digits(text, 8, 2, d.day)) {
    return fail("invalid date: " + std::string(text));
  }
  // min_year is 1 for PostgreSQL and 0 for MySQL. "0000-00-00" fails either way, for MySQL on its
  // month. The month is tested before days_in_month, which uses it as an index.
  if (d.year < min_year || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) {
    return fail("date out of range: " + std::string(text.substr(0, 10)));
  }
  consumed = 10;
  return d;
}

// "HH:MM:SS" with an optional fraction of up to nine digits, at the start of text.
Result<TimeOfDay> read_time(std::string_view text, std::size_t& consumed) {
  TimeOfDay t;
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !digits(text, 0, 2, t.hour) ||
      !digits(text, 3, 2, t.minute) || !digits(text, 6, 2, t.second)) {
    return fail("invalid time: " + std::string(text));
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return fail("time out of range: " + std::string(text.substr(0, 8)));
  std::size_t at = 8;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. A tenth digit is refused, as scale would be 0 by then and
    // the digit would vanish.
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (at - start >= 9) return fail("invalid time: " + std::string(text));
      t.nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return fail("invalid time: " + std::string(text));
  }
  consumed = at;
  return t;
}

// Needs v from 0 to 99, since a larger one would give a character beyond '9'. append_date
// therefore needs a year from 0 to 9999, which its callers establish.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_date(std::string& out, Date d) {
  append2(out, d.year / 100);
  append2(out, d.year % 100);
  out.push_back('-');
  append2(out, d.month);
  out.push_back('-');
  append2(out, d.day);
}

void append_time(std::string& out, TimeOfDay t) {
  append2(out, t.hour);
  out.push_back(':');
  append2(out, t.minute);
  out.push_back(':');
  append2(out, t.second);
  // The fraction is written with 3, 6 or 9 digits, the fewest of these that lose nothing, and left
  // out when zero: 500,000,000 ns gives ".500" and 120,000 ns gives ".000120".
  if (t.nanos == 0) return;
  std::uint32_t value = t.nanos;
  int width = 9;
  if (value % 1'000'000 == 0) {
    value /= 1'000'000;
    width = 3;
  } else if (value % 1'000 == 0) {
    value /= 1'000;
    width = 6;
  }
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(width));
}

Read date_cell(std::string_view text, int min_year) {
  std::size_t used = 0;
  auto d = read_date(text, used, min_year);
  if (!d) return fail(d.error());
  if (used != text.size()) return fail("invalid date: " + std::string(text));
  std::string out;
  append_date(out, *d);
  return Cell::text(std::move(out));
}

Read time_cell(std::string_view text) {
  std::size_t used = 0;
  auto t = read_time(text, used);
  if (!t) return fail(t.error());
  if (used != text.size()) return fail("invalid time: " + std::string(text));
  std::string out;
  append_time(out, *t);
  return Cell::text(std::move(out));
}

std::string timestamp_text(Date d, TimeOfDay t) {
  std::string out;
  append_date(out, d);
  out.push_back(' ');
  append_time(out, t);
  return out;
}

// A date and a time joined by a blank; with_zone also reads the UTC offset that follows
// ("+02", "-05:30", "+00:00:00") and moves the instant to UTC.
Read timestamp_cell(std::string_view text, int min_year, bool with_zone) {
  std::size_t used = 0;
  auto d = read_date(text, used, min_year);
  if (!d) return fail(d.error());
  if (used >= text.size() || text[used] != ' ') return fail("invalid timestamp: " + std::string(text));
  std::string_view rest = text.substr(used + 1);
  auto t = read_time(rest, used);
  if (!t) return fail(t.error());
  rest.remove_prefix(used);
  if (!with_zone) {
    if (!rest.empty()) return fail("invalid timestamp: " + std::string(text));
    return Cell::text(timestamp_text(*d, *t));
  }
  int hours = 0, minutes = 0, seconds = 0;
  // Three lengths are valid: 3 for hours, 6 with minutes, 9 with seconds. The length is tested
  // before each index, and parts not given stay 0.
  const bool zone_ok = rest.size() >= 3 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, hours) &&
                       (rest.size() == 3 || (rest.size() >= 6 && rest[3] == ':' && digits(rest, 4, 2, minutes) &&
                                             (rest.size() == 6 || (rest.size() == 9 && rest[6] == ':' &&
                                                                   digits(rest, 7, 2, seconds)))));
  if (!zone_ok) return fail("invalid timestamp: " + std::string(text));
  const std::int64_t offset = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60 + seconds);
  // An offset east of UTC is ahead of it and so is subtracted: 2024-01-01 00:30:00+02 becomes
  // 2023-12-31 22:30:00 UTC. The fraction is copied unchanged, because offsets are whole seconds.
  std::int64_t total = days_from_civil(*d) * 86400 + t->hour * 3600 + t->minute * 60 + t->second - offset;
  // Rounds down for instants before 1970: a total of -1 gives day -1 and second 86399, where plain
  // division would give day 0 and a negative time.
  std::int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  std::int64_t secs = total - days * 86400;
  const Date utc = civil_from_days(days);
  // The range is tested again after the shift, since the offset can carry a valid date past either
  // end, as 9999-12-31 23:00:00-02 does.
  if (utc.year < std::max(min_year, 0) || utc.year > 9999) return fail("timestamp out of range: " + std::string(text));
  const TimeOfDay at{static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                     t->nanos};
  return Cell::text(timestamp_text(utc, at) + " UTC");
}

// Only the 36-character hyphenated form is accepted. Letters are lowered, so the result matches
// the form postgres_binary builds from 16 bytes.
Read uuid_cell(std::string_view text) {
  static constexpr std::size_t hyphens[] = {8, 13, 18, 23};
  std::string out;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const char c = text[i];
      const bool hyphen_here = i == hyphens[0] || i == hyphens[1] || i == hyphens[2] || i == hyphens[3];
      if (hyphen_here ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return fail("invalid UUID: " + std::string(text));
      out.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    }
    return Cell::text(std::move(out));
  }
  return fail("invalid UUID: " + std::string(text));
}

// Takes \x followed by pairs of hex digits: \x4869 gives the two bytes "Hi", and \x alone gives an
// empty value, not a failure.
std::optional<std::string> hex_bytes(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// --- PostgreSQL's binary forms ---

template <class Int>
Result<Int> big_endian(std::string_view bytes) {
  using U = std::make_unsigned_t<Int>;
  if (bytes.size() != sizeof(Int)) return fail("expected " + std::to_string(sizeof(Int)) + " bytes, got " +
                                               std::to_string(bytes.size()));
  // The bytes are gathered in the unsigned type and the final cast restores the sign. For int16_t,
  // FF FE makes 65534 and comes out as -2.
  U v = 0;
  for (unsigned char c : bytes) v = static_cast<U>((v << 8) | c);
  return static_cast<Int>(v);
}

template <class Int>
Read binary_integer(std::string_view bytes) {
  auto v = big_endian<Int>(bytes);
  if (!v) return fail(v.error());
  return Cell::integer(*v);
}

// IEEE 754 in network byte order.
template <class Real, class Bits>
Read binary_real(std::string_view bytes) {
  static_assert(sizeof(Real) == sizeof(Bits));
  auto v = big_endian<Bits>(bytes);
  if (!v) return fail(v.error());
  Real f;
  std::memcpy(&f, &*v, sizeof f);
  if constexpr (std::is_same_v<Real, float>) {
    return Cell::real32(f);
  } else {
    return Cell::real(f);
  }
}

constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01 after 1970-01-01
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

Read binary_timestamp(std::string_view bytes, bool utc) {
  auto micros = big_endian<std::int64_t>(bytes);
  if (!micros) return fail(micros.error());
  // Both extremes stand for infinity and must be caught before the division: negating the minimum
  // would overflow.
  if (*micros == std::numeric_limits<std::int64_t>::max() || *micros == std::numeric_limits<std::int64_t>::min()) {
    return fail("timestamp out of range: infinity");
  }
  // Rounded down like the day in timestamp_cell, so -1 microsecond is 1999-12-31 23:59:59.999999.
  std::int64_t days = *micros >= 0 ? *micros / kMicrosPerDay : -((-*micros + kMicrosPerDay - 1) / kMicrosPerDay);
  const std::int64_t in_day = *micros - days * kMicrosPerDay;
  const Date d = civil_from_days(days + kPgEpochDays);
  if (d.year < 1 || d.year > 9999) return fail("timestamp out of range");
  const TimeOfDay t{static_cast<int>(in_day / 3'600'000'000), static_cast<int>(in_day / 60'000'000 % 60),
                    static_cast<int>(in_day / 1'000'000 % 60), static_cast<std::uint32_t>(in_day % 1'000'000 * 1000)};
  return Cell::text(timestamp_text(d, t) + (utc ? " UTC" : ""));
}

// NUMERIC on the wire: digit count, weight, sign, display scale, then base-10000 digits.
Read binary_numeric(std::string_view bytes) {
  if (bytes.size() < 8) return fail("invalid numeric");
  // With at least 8 bytes present, each header field is exactly two bytes long, so big_endian
  // cannot fail and its results are used unchecked.
  const auto ndigits = *big_endian<std::int16_t>(bytes.substr(0, 2));
  const auto weight = *big_endian<std::int16_t>(bytes.substr(2, 2));
  const auto sign = *big_endian<std::uint16_t>(bytes.substr(4, 2));
  const auto dscale = *big_endian<std::uint16_t>(bytes.substr(6, 2));
  if (ndigits < 0 || bytes.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) return fail("invalid numeric");
  if (sign != 0 && sign != 0x4000) return fail("numeric is not a finite number");
  // Groups outside the ones sent count as 0. The wire leaves out trailing zero groups, so 10000
  // arrives as the single digit 1 with weight 1, and its second group is filled in here.
  auto digit = [&](int i) -> int {
    if (i < 0 || i >= ndigits) return 0;
    return *big_endian<std::int16_t>(bytes.substr(8 + 2 * static_cast<std::size_t>(i), 2));
  };
  std::string text = sign == 0x4000 ? "-" : "";
  if (weight < 0) {
    text += '0';
  } else {
    // The first group is written bare and later ones are padded to four: digits 1, 2345 and 6700
    // with weight 1 and scale 2 give 1, then 2345, then .67.
    for (int i = 0; i <= weight; ++i) {
      const std::string group = std::to_string(digit(i));
      text += i == 0 ? group : std::string(4 - group.size(), '0') + group;
    }
  }
  if (dscale > 0) {
    std::string fraction;
    // Starting at weight + 1 also covers a weight below -1, where negative indexes supply zero
    // groups: digit 1 with weight -2 and scale 8 gives 0.00000001, which decimal_cell writes as
    // 1E-8.
    for (int i = weight + 1; fraction.size() < dscale; ++i) {
      const std::string group = std::to_string(digit(i));
      fraction += std::string(4 - group.size(), '0') + group;
    }
    text += '.' + fraction.substr(0, dscale);
  }
  return decimal_cell(text);
}

// refused tells a type that has no binary reader from bytes that could not be read. It is set here
// but not cleared, so the caller starts it at false and must look at it before using the null cell
// returned with it.
Read postgres_binary(std::string_view type, std::string_view bytes, bool& refused) {
  if (type == "INT2") return binary_integer<std::int16_t>(bytes);
  if (type == "INT4") return binary_integer<std::int32_t>(bytes);
  if (type == "INT8") return binary_integer<std::int64_t>(bytes);
  if (type == "FLOAT4") return binary_real<float, std::uint32_t>(bytes);
  if (type == "FLOAT8") return binary_real<double, std::uint64_t>(bytes);
  if (type == "NUMERIC") return binary_numeric(bytes);
  if (type == "BOOL") {
    if (bytes.size() != 1) return fail("invalid boolean");
    return Cell::text(bytes[0] ? "true" : "false");
  }
  if (type == "UUID") {
    if (bytes.size() != 16) return fail("invalid UUID length");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(hex[static_cast<unsigned char>(bytes[i]) >> 4]);
      out.push_back(hex[static_cast<unsigned char>(bytes[i]) & 15]);
    }
    return Cell::text(std::move(out));
  }
  if (type == "DATE") {
    auto days = big_endian<std::int32_t>(bytes);
    if (!days) return fail(days.error());
    const Date d = civil_from_days(*days + kPgEpochDays);
    // The extreme values are PostgreSQL's infinities. The sum above is 64-bit, so working out the
    // date before testing for them cannot overflow.
    if (*days == std::numeric_limits<std::int32_t>::max() || *days == std::numeric_limits<std::int32_t>::min() ||
        d.year < 1 || d.year > 9999) {
      return fail("date out of range");
    }
    std::string out;
    append_date(out, d);
    return Cell::text(std::move(out));
  }
  if (type == "TIME") {
    auto micros = big_endian<std::int64_t>(bytes);
    if (!micros) return fail(micros.error());
    // 24:00:00 is 86,400,000,000 microseconds and is refused, as read_time refuses it in text.
    if (*micros < 0 || *micros >= kMicrosPerDay) return fail("time out of range");
    std::string out;
    append_time(out, TimeOfDay{static_cast<int>(*micros / 3'600'000'000), static_cast<int>(*micros / 60'000'000 % 60),
                               static_cast<int>(*micros / 1'000'000 % 60),
                               static_cast<std::uint32_t>(*micros % 1'000'000 * 1000)});
    return Cell::text(std::move(out));
  }
  if (type == "TIMESTAMP") return binary_timestamp(bytes, false);
  if (type == "TIMESTAMPTZ") return binary_timestamp(bytes, true);
  if (type == "JSON") return json_cell(bytes);
  if (type == "JSONB") {
    if (bytes.empty() || bytes[0] != 1) return fail("unsupported JSONB format version");
    return json_cell(bytes.substr(1));
  }
  if (is_one_of(type, {"TEXT", "NAME", "BPCHAR", "VARCHAR", "UNKNOWN"})) return text_cell(bytes);
  if (type == "BYTEA") return encode_blob_cell(bytes);
  refused = true;
  return Cell::null();
}

// index counts from zero, as the row functions pass it, so the third column is reported as column
// 2.
std::string decode_sentence(const ColumnInfo& column, std::size_t index, std::string_view cause) {
  return "Column " + column.name + ": error occurred while decoding column " + std::to_string(index) + ": " +
         std::string(cause);
}

std::string byte_decode_sentence(std::size_t index, std::string_view cause) {
  return "error occurred while decoding column " + std::to_string(index) + ": " + std::string(cause);
}

Result<Cell> postgres_cell(const ColumnInfo& column, std::size_t index, std::string_view value, bool binary) {
  const std::string_view type = column.type_name;
  if (binary) {
    bool refused = false;
    auto cell = postgres_binary(type, value, refused);
    // Binary form has a closed list of types while text form has a fallback, so an interval can be
    // shown from text but is refused here with the advice to cast it.
    if (refused) {
      return fail("Column " + column.name + " has unsupported binary PostgreSQL type " + column.type_name +
                  ". Cast it to text in your query.");
    }
    if (!cell) return fail(type == "BYTEA" ? byte_decode_sentence(index, cell.error()) : decode_sentence(column, index, cell.error()));
    return cell;
  }
  if (type == "BYTEA") {
    auto bytes = hex_bytes(value);
    if (!bytes) return fail(byte_decode_sentence(index, "bytea is not in hexadecimal form"));
    return encode_blob_cell(*bytes);
  }
  Read cell = fail("");
  if (type == "INT2") {
    cell = integer_cell<std::int16_t>(value);
  } else if (type == "INT4") {
    cell = integer_cell<std::int32_t>(value);
  } else if (type == "INT8") {
    cell = integer_cell<std::int64_t>(value);
  } else if (type == "FLOAT4" || type == "FLOAT8") {
    cell = real_cell(value, type == "FLOAT4");
  } else if (type == "NUMERIC") {
    cell = decimal_cell(value);
  } else if (type == "BOOL") {
    if (value == "t" || value == "true") {
      cell = Cell::text("true");
    } else if (value == "f" || value == "false") {
      cell = Cell::text("false");
    } else {
      cell = fail("invalid boolean: " + std::string(value));
    }
  } else if (type == "UUID") {
    cell = uuid_cell(value);
  } else if (type == "DATE") {
    cell = date_cell(value, 1);
  } else if (type == "TIME") {
    cell = time_cell(value);
  } else if (type == "TIMESTAMP" || type == "TIMESTAMPTZ") {
    cell = timestamp_cell(value, 1, type == "TIMESTAMPTZ");
  } else if (type == "JSON" || type == "JSONB") {
    cell = json_cell(value);
  } else if (is_one_of(type, {"TEXT", "NAME", "BPCHAR", "VARCHAR", "UNKNOWN"})) {
    cell = text_cell(value);
  } else {
    // Intervals, arrays, enumerations, network addresses and the rest keep the server's text.
    auto text = text_cell(value);
    if (!text) return fail("Column " + column.name + ": " + text.error());
    return text;
  }
  if (!cell) return fail(decode_sentence(column, index, cell.error()));
  return cell;
}

Result<Cell> mysql_cell(const ColumnInfo& column, std::size_t index, std::string_view value) {
  const std::string_view type = column.type_name;
  // These types are taken as raw bytes ahead of the text readers, so no UTF-8 test applies to
  // them.
  if (is_one_of(type, {"BINARY", "VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB", "BIT", "GEOMETRY"})) {
    return encode_blob_cell(value);
  }
  Read cell = fail("");
  if (type == "TINYINT") {
    cell = integer_cell<std::int8_t>(value);
  } else if (type == "BOOLEAN") {
    // TINYINT(1): signed, or unsigned with the UNSIGNED flag; either way the server's value fits.
    auto v = read_int<std::int16_t>(value);
    // int16_t holds both ranges, -128 to 127 and 0 to 255, so "200" passes whatever the sign;
    // "300" parses but is refused here.
    if (v && (*v < -128 || *v > 255)) v = fail(std::string("number too large to fit in target type"));
    cell = v ? Read(Cell::integer(*v)) : Read(fail(v.error()));
  } else if (type == "SMALLINT") {
    cell = integer_cell<std::int16_t>(value);
  } else if (type == "MEDIUMINT" || type == "INT") {
    cell = integer_cell<std::int32_t>(value);
  } else if (type == "BIGINT") {
    cell = integer_cell<std::int64_t>(value);
  } else if (is_one_of(type, {"TINYINT UNSIGNED", "SMALLINT UNSIGNED", "MEDIUMINT UNSIGNED", "INT UNSIGNED",
                              "BIGINT UNSIGNED"})) {
    // One 64-bit reader serves the unsigned widths, so the narrower types are not held to their
    // own maximum. BIGINT UNSIGNED needs the full range, up to 18446744073709551615.
    cell = integer_cell<std::uint64_t>(value);
  } else if (type == "FLOAT" || type == "DOUBLE") {
    cell = real_cell(value, type == "FLOAT");
  } else if (type == "DECIMAL") {
    cell = decimal_cell(value);
  } else if (type == "DATE") {
    cell = date_cell(value, 0);
  } else if (type == "TIME") {
    cell = time_cell(value);
  } else if (type == "DATETIME" || type == "TIMESTAMP") {
    cell = timestamp_cell(value, 0, false);
  } else if (type == "YEAR") {
    auto year = read_int<std::uint16_t>(value);
    if (year) {
      std::string text = std::to_string(*year);
      cell = Cell::text(text.size() < 4 ? std::string(4 - text.size(), '0') + text : text);
    } else {
      cell = fail(year.error());
    }
  } else if (type == "JSON") {
    cell = json_cell(value);
  } else if (is_one_of(type, {"CHAR", "VARCHAR", "TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT", "ENUM", "SET"})) {
    cell = text_cell(value);
  } else {
    // The names "NULL" and "TYPE n" that mysql_type_name can give end up here, but only with a
    // value present: mysql_row_cells has settled a NULL before.
    return fail("Column " + column.name + " has unsupported MySQL type " + column.type_name +
                ". Cast it to CHAR in your query.");
  }
  if (!cell) return fail(decode_sentence(column, index, cell.error()));
  return cell;
}

}  // namespace

Cell encode_blob_cell(std::string_view bytes) { return Cell::blob(bytes); }

// Reduces decimal text to one form: a plus sign and extra leading zeros go, zero loses its sign
// and fraction, and trailing fraction zeros stay. So "+007.50" gives "7.50", ".5" gives "0.5",
// "-0.00" gives "0", and text with an exponent gives nothing.
std::optional<std::string> decimal_form(std::string_view text) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  const auto point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction) ||
      (point != std::string_view::npos && fraction.empty() && whole.empty())) {
    return std::nullopt;
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.empty()) whole = "0";
  const bool zero = whole == "0" && fraction.find_first_not_of('0') == std::string_view::npos;
  if (zero) return "0";
  std::string out = negative ? "-" : "";
  if (whole == "0") {
    const std::size_t zeros = fraction.find_first_not_of('0');
    // Six or more zeros after the point switch to an exponent: 0.00000012 has six, so its 12
    // becomes 1.2E-7. With five, 0.000001 is kept as it is. Zero has returned already, so zeros is
    // a real position.
    if (zeros > 5) {
      const std::string_view significant = fraction.substr(zeros);
      out += significant.front();
      if (significant.size() > 1) {
        out += '.';
        out += significant.substr(1);
      }
      out += "E-" + std::to_string(zeros + 1);
      return out;
    }
  }
  out += whole;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

// The names have to match those mysql_cell compares with, " UNSIGNED" included, or a column
// carrying them would be refused.
std::string mysql_type_name(unsigned int type, unsigned int flags, unsigned long length, unsigned int charset) {
  const bool is_unsigned = flags & kUnsignedFlag;
  const bool binary = charset == kBinaryCharset;
  auto sign = [&](const char* name) { return std::string(name) + (is_unsigned ? " UNSIGNED" : ""); };
  switch (type) {
    case 0:
    case 246: return "DECIMAL";
    // Length 1 wins over the sign, so signed and unsigned columns both become BOOLEAN, and
    // mysql_cell has to allow for both ranges there.
    case 1: return length == 1 ? "BOOLEAN" : sign("TINYINT");
    case 2: return sign("SMALLINT");
    case 3: return sign("INT");
    case 4: return "FLOAT";
    case 5: return "DOUBLE";
    case 6: return "NULL";
    case 7: return "TIMESTAMP";
    case 8: return sign("BIGINT");
    case 9: return sign("MEDIUMINT");
    case 10: return "DATE";
    case 11: return "TIME";
    case 12: return "DATETIME";
    case 13: return "YEAR";
    case 15:
    // The same type number serves text and bytes, and the charset alone decides which name is
    // given.
    case 253: return binary ? "VARBINARY" : "VARCHAR";
    case 16: return "BIT";
    case 245: return "JSON";
    case 247: return "ENUM";
    case 248: return "SET";
    case 249: return binary ? "TINYBLOB" : "TINYTEXT";
    case 250: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case 251: return binary ? "LONGBLOB" : "LONGTEXT";
    case 252: return binary ? "BLOB" : "TEXT";
    case 254: return binary ? "BINARY" : (flags & kEnumFlag) ? "ENUM" : "CHAR";
    case 255: return "GEOMETRY";
    default: return "TYPE " + std::to_string(type);
  }
}

// Stops at the shorter of the two lists. A NULL is settled before a reader sees it, so an empty
// string stays a value of its type. A column without an entry in binary is read as text.
Result<std::vector<Cell>> postgres_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values,
                                             const std::vector<bool>& binary) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    if (!values[i]) {
      cells.push_back(Cell::null());
      continue;
    }
    auto cell = postgres_cell(columns[i], i, *values[i], i < binary.size() && binary[i]);
    if (!cell) return fail(cell.error());
    cells.push_back(std::move(*cell));
  }
  return cells;
}

// Works as postgres_row_cells does, without the binary flags, because mysql_cell knows a single
// form.
Result<std::vector<Cell>> mysql_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    if (!values[i]) {
      cells.push_back(Cell::null());
      continue;
    }
    auto cell = mysql_cell(columns[i], i, *values[i]);
    if (!cell) return fail(cell.error());
    cells.push_back(std::move(*cell));
  }
  return cells;
}

}  // namespace cvw::remote
