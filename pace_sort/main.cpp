/*
 * Runs pace_sort_program on the shared job globals and returns finish_stdout's result.
 */
#include "pace_sort.hpp"
#include "stdout_check.hpp"

int main()
{
    watch_stdout();
    return finish_stdout(run_driver_frame(pace_sort_program, {tensor, n, slices, k}));
}
