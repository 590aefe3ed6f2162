#pragma once
// The program's version, major.minor.patch. It is defined once, as the project version in the
// top-level CMakeLists.txt; everything that names the version asks here.
#include <string_view>

namespace cvw::util {

std::string_view program_version();

}  // namespace cvw::util
