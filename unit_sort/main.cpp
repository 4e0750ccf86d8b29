/*
 * Runs unit_sort through the driver frame with its four job globals.
 */
#include "unit_sort.hpp"

int main()
{
    return run_driver_frame(unit_sort_program, {tensor, n, slices, k});
}
