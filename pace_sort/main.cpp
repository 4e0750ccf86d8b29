#include "pace_sort.hpp"

int main()
{
    return run_driver_frame(pace_sort_program, {tensor, n, slices, k});
}
