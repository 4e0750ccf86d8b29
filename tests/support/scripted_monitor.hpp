// Controls the scripted UtilizationMonitor that scheduler tests link in place
// of libcpumon: every getEwmaRawUtilization() call returns the next scripted
// reading, and the last one again once the script is used up (0.0 if empty).
#pragma once

#include <cstddef>
#include <vector>

void script_readings(std::vector<double> readings);
std::size_t readings_taken();
