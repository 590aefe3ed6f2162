#include "remote/row_cells.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/utf8.hpp"

namespace cvw::remote {

namespace {

using engine::Cell;

// A value that cannot be read as its type; the reason is the reader's.
struct Bad {
  std::string cause;
};
using Read = std::expected<Cell, Bad>;

Read bad(std::string cause) { return std::unexpected(Bad{std::move(cause)}); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

template <class Int>
Read read_integer(std::string_view text) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return bad("number out of range");
  if (ec != std::errc() || end != text.data() + text.size()) return bad("invalid digit found in string");
  return Cell{Cell::Kind::integer, std::to_string(v)};
}

// Accepts what the servers print: digits, "NaN", "Infinity", "inf" and exponents.
template <class F>
Read read_float(std::string_view text) {
  const std::string copy(text);
  if (copy.empty() || std::isspace(static_cast<unsigned char>(copy.front()))) return bad("invalid float literal");
  char* end = nullptr;
  errno = 0;
  const F v = std::is_same_v<F, float> ? static_cast<F>(std::strtof(copy.c_str(), &end))
                                       : static_cast<F>(std::strtod(copy.c_str(), &end));
  if (end != copy.c_str() + copy.size()) return bad("invalid float literal");
  if constexpr (std::is_same_v<F, float>) return Cell::real32(v);
  return Cell::real(v);
}

// Keeps the digits after the point as received; tiny values go to exponent form.
Read read_decimal(std::string_view text) {
  std::string_view t = text;
  const bool negative = !t.empty() && t.front() == '-';
  if (negative || (!t.empty() && t.front() == '+')) t.remove_prefix(1);
  const auto point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
      (point != std::string_view::npos && fraction.empty() && whole.empty())) {
    return bad("invalid decimal: " + std::string(text));
  }
  const auto first_whole = whole.find_first_not_of('0');
  const auto first_fraction = fraction.find_first_not_of('0');
  if (first_whole == std::string_view::npos && first_fraction == std::string_view::npos) return Cell::text("0");
  std::string out = negative ? "-" : "";
  if (first_whole == std::string_view::npos && first_fraction > 5) {
    const std::string_view significant = fraction.substr(first_fraction);
    out += significant.front();
    if (significant.size() > 1) {
      out += '.';
      out += significant.substr(1);
    }
    out += "E-" + std::to_string(first_fraction + 1);
    return Cell::text(out);
  }
  out += first_whole == std::string_view::npos ? "0" : std::string(whole.substr(first_whole));
  if (point != std::string_view::npos) {
    out += '.';
    out += fraction;
  }
  return Cell::text(out);
}

bool two_digits(std::string_view s, std::size_t at, int& v) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return false;
  }
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

struct Date {
  int year, month, day;
};
struct Time {
  int hour, minute, second;
  std::uint32_t nanos;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

std::optional<Date> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  for (int i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    y = y * 10 + (s[i] - '0');
  }
  int m = 0, d = 0;
  if (!two_digits(s, 5, m) || !two_digits(s, 8, d)) return std::nullopt;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > month_days(y, m)) return std::nullopt;
  return Date{y, m, d};
}

std::optional<Time> parse_time(std::string_view s) {
  int h = 0, mi = 0, se = 0;
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !two_digits(s, 0, h) || !two_digits(s, 3, mi) ||
      !two_digits(s, 6, se)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  if (s.size() > 8) {
    if (s[8] != '.' || s.size() == 9 || s.size() > 18) return std::nullopt;
    std::uint32_t scale = 100'000'000;
    for (std::size_t i = 9; i < s.size(); ++i, scale /= 10) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
    }
  }
  return Time{h, mi, se, nanos};
}

std::string two(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

std::string date_text(const Date& d) {
  std::string y = std::to_string(d.year);
  return std::string(4 - y.size(), '0') + y + "-" + two(d.month) + "-" + two(d.day);
}

std::string time_text(const Time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanos) {
    std::string frac = std::to_string(t.nanos);
    frac = std::string(9 - frac.size(), '0') + frac;
    if (t.nanos % 1'000'000 == 0) frac.resize(3);
    else if (t.nanos % 1'000 == 0) frac.resize(6);
    out += "." + frac;
  }
  return out;
}

// Days since 1970-01-01 and back (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
Date civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

Read read_date(std::string_view text) {
  auto d = parse_date(text);
  if (!d) return bad("invalid date: " + std::string(text));
  return Cell::text(date_text(*d));
}

Read read_time(std::string_view text) {
  auto t = parse_time(text);
  if (!t) return bad("invalid time: " + std::string(text));
  return Cell::text(time_text(*t));
}

Read read_timestamp(std::string_view text) {
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T')) return bad("invalid timestamp: " + std::string(text));
  auto d = parse_date(text.substr(0, 10));
  auto t = parse_time(text.substr(11));
  if (!d || !t) return bad("invalid timestamp: " + std::string(text));
  return Cell::text(date_text(*d) + " " + time_text(*t));
}

// "2024-01-31 12:34:56.5+02" (or +05:30, -03:30:15) to the same instant in UTC.
Read read_timestamptz(std::string_view text) {
  const auto sign_at = text.find_last_of("+-");
  if (sign_at == std::string_view::npos || sign_at < 19) return bad("invalid timestamp: " + std::string(text));
  const std::string_view local = text.substr(0, sign_at);
  const std::string_view zone = text.substr(sign_at + 1);
  int zh = 0, zm = 0, zs = 0;
  if (!two_digits(zone, 0, zh) || (zone.size() != 2 && zone.size() != 5 && zone.size() != 8) ||
      (zone.size() >= 5 && (zone[2] != ':' || !two_digits(zone, 3, zm))) ||
      (zone.size() == 8 && (zone[5] != ':' || !two_digits(zone, 6, zs)))) {
    return bad("invalid timestamp: " + std::string(text));
  }
  if (local.size() < 19 || local[10] != ' ') return bad("invalid timestamp: " + std::string(text));
  auto d = parse_date(local.substr(0, 10));
  auto t = parse_time(local.substr(11));
  if (!d || !t) return bad("invalid timestamp: " + std::string(text));
  const long long offset = (zh * 3600LL + zm * 60 + zs) * (text[sign_at] == '-' ? -1 : 1);
  long long seconds = days_from_civil(d->year, d->month, d->day) * 86400 + t->hour * 3600LL + t->minute * 60 +
                      t->second - offset;
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const long long rest = seconds - days * 86400;
  const Date ud = civil_from_days(days);
  if (ud.year < 1 || ud.year > 9999) return bad("timestamp out of range: " + std::string(text));
  const Time ut{static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60),
                t->nanos};
  return Cell::text(date_text(ud) + " " + time_text(ut) + " UTC");
}

Read read_json(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return bad("EOF while parsing a value");
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string_view trimmed = text.substr(first, last - first + 1);
  if (!nlohmann::json::accept(trimmed)) return bad("invalid JSON");
  return Cell::text(std::string(trimmed));
}

Read read_uuid(std::string_view text) {
  if (text.size() != 36) return bad("invalid length: expected 36 characters");
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i]))) return bad("invalid UUID");
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return Cell::text(out);
}

Read read_bytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return bad("bytea is not in hexadecimal form");
  }
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return bad("invalid hexadecimal digit");
    out.push_back(static_cast<char>(v));
  }
  return encode_blob_cell(out);
}

std::string decode_sentence(const ColumnInfo& column, std::size_t index, const std::string& cause, bool bytes) {
  std::string s = bytes ? "" : "Column " + column.name + ": ";
  return s + "error occurred while decoding column " + std::to_string(index) + ": " + cause;
}

}  // namespace

Cell encode_blob_cell(std::string_view bytes) { return Cell::blob(bytes); }

Result<std::vector<Cell>> postgres_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values,
                                             const std::vector<bool>& binary) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    const ColumnInfo& column = columns[i];
    if (!values[i]) {
      cells.push_back(Cell::null());
      continue;
    }
    const std::string_view v = *values[i];
    const std::string_view type = column.type_name;
    if (i < binary.size() && binary[i]) {
      return fail("Column " + column.name + " has unsupported binary PostgreSQL type " + column.type_name +
                  ". Cast it to text in your query.");
    }
    Read cell = Cell::null();
    if (type == "INT2") cell = read_integer<std::int16_t>(v);
    else if (type == "INT4") cell = read_integer<std::int32_t>(v);
    else if (type == "INT8") cell = read_integer<std::int64_t>(v);
    else if (type == "FLOAT4") cell = read_float<float>(v);
    else if (type == "FLOAT8") cell = read_float<double>(v);
    else if (type == "NUMERIC") cell = read_decimal(v);
    else if (type == "BOOL") cell = v == "t" ? Cell::text("true") : v == "f" ? Read(Cell::text("false")) : bad("invalid bool");
    else if (type == "UUID") cell = read_uuid(v);
    else if (type == "DATE") cell = read_date(v);
    else if (type == "TIME") cell = read_time(v);
    else if (type == "TIMESTAMP") cell = read_timestamp(v);
    else if (type == "TIMESTAMPTZ") cell = read_timestamptz(v);
    else if (type == "JSON" || type == "JSONB") cell = read_json(v);
    else if (type == "BYTEA") cell = read_bytea(v);
    else if (!util::is_valid_utf8(v)) return fail("Column " + column.name + ": invalid utf-8 sequence");
    else cell = Cell::text(std::string(v));
    if (!cell) return fail(decode_sentence(column, i, cell.error().cause, type == "BYTEA"));
    cells.push_back(std::move(*cell));
  }
  return cells;
}

Result<std::vector<Cell>> mysql_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    const ColumnInfo& column = columns[i];
    if (!values[i]) {
      cells.push_back(Cell::null());
      continue;
    }
    const std::string_view v = *values[i];
    const std::string_view type = column.type_name;
    const bool bytes = one_of(type, {"BINARY", "VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB"});
    Read cell = Cell::null();
    if (type == "TINYINT") cell = read_integer<std::int8_t>(v);
    // The type name does not carry the sign of a one-digit TINYINT; either range is read.
    else if (type == "BOOLEAN") cell = read_integer<std::int16_t>(v);
    else if (type == "SMALLINT") cell = read_integer<std::int16_t>(v);
    else if (type == "MEDIUMINT" || type == "INT") cell = read_integer<std::int32_t>(v);
    else if (type == "BIGINT") cell = read_integer<std::int64_t>(v);
    else if (type.ends_with(" UNSIGNED")) cell = read_integer<std::uint64_t>(v);
    else if (type == "FLOAT") cell = read_float<float>(v);
    else if (type == "DOUBLE") cell = read_float<double>(v);
    else if (type == "DECIMAL") cell = read_decimal(v);
    else if (type == "DATE") cell = read_date(v);
    else if (type == "TIME") cell = read_time(v);
    else if (type == "DATETIME" || type == "TIMESTAMP") cell = read_timestamp(v);
    else if (type == "YEAR") {
      cell = read_integer<std::uint16_t>(v);
      if (cell) cell = Cell::text(std::string(cell->value.size() < 4 ? 4 - cell->value.size() : 0, '0') + cell->value);
    } else if (type == "JSON") cell = read_json(v);
    else if (one_of(type, {"CHAR", "VARCHAR", "TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT", "ENUM", "SET"})) {
      cell = Cell::text(std::string(v));
    } else if (bytes || type == "BIT" || type == "GEOMETRY") {
      cell = encode_blob_cell(v);
    } else {
      return fail("Column " + column.name + " has unsupported MySQL type " + column.type_name +
                  ". Cast it to CHAR in your query.");
    }
    if (!cell) return fail(decode_sentence(column, i, cell.error().cause, bytes));
    cells.push_back(std::move(*cell));
  }
  return cells;
}

}  // namespace cvw::remote
