#include "util/memory.hpp"

#include <malloc.h>

namespace cvw::util {

void map_large_blocks_apart() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  // Free space at the top of a pool beyond this goes back at once.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace cvw::util
