#pragma once
// A received PostgreSQL or MySQL row turned into cells, column by column, by the type name of
// each column. Rows arrive in full; nothing here touches the network.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/result_model.hpp"
#include "remote/link.hpp"
#include "util/result.hpp"

namespace cvw::remote {

// One received value; std::nullopt is SQL NULL.
using RawValue = std::optional<std::string_view>;

// binary[i] tells that column i arrived in binary form (statements sent as text never do).
Result<std::vector<engine::Cell>> postgres_row_cells(std::span<const ColumnInfo> columns,
                                                     std::span<const RawValue> values,
                                                     const std::vector<bool>& binary);
Result<std::vector<engine::Cell>> mysql_row_cells(std::span<const ColumnInfo> columns,
                                                  std::span<const RawValue> values);

engine::Cell encode_blob_cell(std::string_view bytes);

}  // namespace cvw::remote
