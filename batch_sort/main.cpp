/*
 * Hands the program table and the globals to the driver frame.
 */
#include "batch_sort.hpp"

int main()
{
    return run_driver_frame(batch_sort_program, {tensor, n, slices, k});
}
