/*
 * Gives quick_sort on a row of bytes a plain function with external linkage.
 */
#include "sort_kernels.hpp"

void sort_bytes(row<unsigned char>& r) { quick_sort(r); }
