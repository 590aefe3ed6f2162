#pragma once
// A received PostgreSQL or MySQL row turned into cells, column by column, by the type name of
// each column. Rows arrive in full; nothing here touches the network or any state.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result_model.hpp"
#include "remote/link.hpp"
#include "util/result.hpp"

namespace cvw::remote {

// One received value; std::nullopt is SQL NULL.
using RawValue = std::optional<std::string_view>;

// binary[i] tells that column i arrived in binary form (statements sent as text never do).
// The first column that cannot be read ends the row with its sentence.
Result<std::vector<engine::Cell>> postgres_row_cells(std::span<const ColumnInfo> columns,
                                                     std::span<const RawValue> values,
                                                     const std::vector<bool>& binary);
Result<std::vector<engine::Cell>> mysql_row_cells(std::span<const ColumnInfo> columns,
                                                  std::span<const RawValue> values);

engine::Cell encode_blob_cell(std::string_view bytes);

// The type name of a MySQL result column from its type code, flags, display length and
// character set ("INT UNSIGNED", "VARBINARY", "BOOLEAN" for a display length of 1, ...). A column
// is binary when its character set is binary (63): the BINARY flag also marks text compared by
// a _bin collation, which stays text.
std::string mysql_type_name(unsigned int type, unsigned int flags, unsigned long length, unsigned int charset);

// The decimal form of an arbitrary-precision number as the server writes it ("12.50", "-3"):
// the digits after the point as received, zero as "0", and an exponent form once more than five
// zeros follow the point. std::nullopt for text that is not such a number (NaN, Infinity, ...).
std::optional<std::string> decimal_form(std::string_view text);

}  // namespace cvw::remote
