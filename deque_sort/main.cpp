/*
 * Runs the deque scheduler's program; lost output turns its status into 1.
 */
#include "deque_sort.hpp"
#include "stdout_check.hpp"

int main()
{
    return finish_stdout(run_driver_frame(deque_sort_program, {tensor, n, slices, k}));
}
