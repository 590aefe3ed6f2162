/*
 * Answers the version query with a view of CVW_PROGRAM_VERSION.
 */
#include "util/version.hpp"

namespace cvw::util {

std::string_view program_version() { return CVW_PROGRAM_VERSION; }

}  // namespace cvw::util
