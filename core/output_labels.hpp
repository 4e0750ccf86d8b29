// The headings and total-line labels that several programs and the reference
// tools print, byte for byte.
#pragma once

namespace output_labels {

inline constexpr char sorted_tensor[] = "\nSorted tensor:\n";
inline constexpr char sorted_tensor_without_colon[] = "\nSorted tensor\n";
inline constexpr char total_thread_time[] = "\nTotal thread execution time: ";
inline constexpr char total_time[] = "\nTotal execution time: ";

}  // namespace output_labels
