/*
 * Serves utilization readings from a list that is shared by all monitors, with one mutex guarding
 * the list and its position.
 */
#include "scripted_monitor.hpp"

#include <mutex>

#include "utilization_monitor.hpp"

namespace {

std::mutex script_mtx;
std::vector<double> script;
std::size_t taken = 0;

}  // namespace

void script_readings(std::vector<double> readings)
{
    std::lock_guard<std::mutex> lock(script_mtx);
    script = std::move(readings);
    taken = 0;
}

std::size_t readings_taken()
{
    std::lock_guard<std::mutex> lock(script_mtx);
    return taken;
}

struct UtilizationMonitor::sampler {};

UtilizationMonitor::UtilizationMonitor(unsigned int, double, double) {}

UtilizationMonitor::~UtilizationMonitor() = default;

void UtilizationMonitor::start() {}

void UtilizationMonitor::stop() {}

double UtilizationMonitor::getEwmaRawUtilization() const
{
    std::lock_guard<std::mutex> lock(script_mtx);
    // An empty script returns before the count, so readings_taken() stays where it was.
    if (script.empty()) return 0.0;
    // With the script {1, 5}, the calls return 1, 5, 5 and so on, while taken keeps counting.
    const double reading = script[taken < script.size() ? taken : script.size() - 1];
    ++taken;
    return reading;
}
