#pragma once
// Where the script runner writes the rows of an export instead of keeping them.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/result_model.hpp"
#include "util/result.hpp"

namespace cvw::remote {

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Once the statement's columns are known, before its first row (also when it has none).
  virtual Status begin_export(const std::vector<std::string>& columns) = 0;
  // rows_before: how many rows of the statement were written before this one.
  virtual Status write_export_row(const std::vector<std::string>& columns,
                                  const std::vector<engine::Cell>& cells, std::uint64_t rows_before) = 0;
  // After the last row.
  virtual Status finish_export() = 0;
};

}  // namespace cvw::remote
