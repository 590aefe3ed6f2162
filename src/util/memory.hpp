#pragma once
// The allocator's policy for the whole process.
#include <cstddef>

namespace cvw::util {

inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Blocks of kLargeBlockBytes and more are mapped on their own, so that freeing one gives it back
// to the system. By default the allocator raises that bound to the largest block freed so far
// and then keeps such blocks in per-thread pools, which trimming cannot shrink: a burst of large
// requests would leave the program that large.
void map_large_blocks_apart();

}  // namespace cvw::util
