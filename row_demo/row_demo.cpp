// Shows row<int> at work: building rows over existing arrays, reading and
// writing elements, printing whole rows, and the two integer sorts.
#include <cstdlib>
#include <iostream>
#include <new>

#include "row.hpp"
#include "sort_kernels.hpp"
#include "stdout_check.hpp"

namespace {

int* values = nullptr;
row<int>* a = nullptr;

void free_rows()
{
    delete a;
    a = nullptr;
    delete[] values;
    values = nullptr;
}

int demonstrate()
{
    values = new int[10];
    for (int i = 0; i < 10; ++i) values[i] = rand() % 100;  // unseeded: the same values on every run

    a = new row<int>(values, 10);
    std::cout << "Initial a: " << *a << std::endl;

    int small[5] = {1, 2, 3, 4, 5};
    row<int> c(small, 5);
    std::cout << "Initial c: " << c << std::endl;
    std::cout << "c[0] = " << c[0] << std::endl;
    std::cout << "a[0] = " << (*a)[0] << std::endl;

    a->at(0) = 3;
    std::cout << "Modified a[0] = " << (*a)[0] << std::endl;

    quick_sort(*a);
    std::cout << "Quick sort: " << *a << std::endl;

    int unordered[5] = {5, 2, 8, 1, 3};
    row<int> e(unordered, 5);
    enumeration_sort(e);
    std::cout << "Enumeration sort: " << e << std::endl;

    free_rows();
    return 0;
}

}  // namespace

int main()
{
    watch_stdout();
    try {
        return finish_stdout(demonstrate());
    } catch (const std::bad_alloc&) {
        // As the schedulers end on a failed allocation: one line, status 1.
        free_rows();
        std::cerr << "Failed to allocate the demonstration's rows: out of memory\n";
        return finish_stdout(1);
    }
}
