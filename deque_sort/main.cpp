#include "deque_sort.hpp"

int main()
{
    return run_driver_frame(deque_sort_program, {tensor, n, slices, k});
}
