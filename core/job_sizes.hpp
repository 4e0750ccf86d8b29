// The suite's two jobs, in one place for every program, reference loop and
// microbenchmark. The small job is the fixed-size schedulers'; the large one
// is window_sort's, whose worker count comes from its thread probe.
#pragma once

#include <cstddef>

namespace job_sizes {

inline constexpr int small_n = 6;
inline constexpr int small_slices = 500;
inline constexpr int small_workers = 4;

inline constexpr std::size_t large_n = 10;
inline constexpr std::size_t large_slices = 500000;
inline constexpr std::size_t large_chunk_slices = 100;

}  // namespace job_sizes
