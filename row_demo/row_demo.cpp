// Shows row<int> at work: building rows over existing arrays, reading and
// writing elements, printing whole rows, and the two integer sorts.
#include <cstdlib>
#include <iostream>

#include "row.hpp"
#include "sort_kernels.hpp"
#include "stdout_check.hpp"

int main()
{
    watch_stdout();
    int* values = new int[10];
    for (int i = 0; i < 10; ++i) values[i] = rand() % 100;  // unseeded: the same values on every run

    row<int>* a = new row<int>(values, 10);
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

    delete a;
    delete[] values;
    return finish_stdout(0);
}
