/*
 * Uses a row and a utilization monitor together, and reads the monitor only after it has stopped.
 */
#include <iostream>

#include "row.hpp"
#include "utilization_monitor.hpp"

int main()
{
    int values[3] = {3, 1, 2};
    row<int> r(values, 3);
    r.at(0) = 4;
    UtilizationMonitor monitor(1, 0.7, 0.8);
    monitor.start();
    monitor.stop();
    std::cout << r << " " << (monitor.getEwmaRawUtilization() >= 0.0) << "\n";
}
