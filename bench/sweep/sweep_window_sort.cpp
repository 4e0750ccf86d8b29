// The sweep harness on window_sort's worker with the real utilization monitor,
// started before the clock and stopped after it, as the program does; the
// pool is the point's worker count instead of the thread probe's.
#include "processor_count.hpp"
#include "sweep_harness.hpp"
#include "utilization_monitor.hpp"
#include "window_sort.hpp"

int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) {
        tensor = p.tensor;
        n = static_cast<std::size_t>(p.n);
        slices = static_cast<std::size_t>(p.slices);
        next_slice = 0;
        in_flight = 0;
        contention_window = 1;
        processors = processor_count();
        worker_threads = p.workers;
        total_time_ms.assign(worker_threads, 0.0);
        total_slices_done.assign(worker_threads, 0);
        auto monitor =
            std::make_unique<UtilizationMonitor>(MONITOR_INTERVAL_MS, MONITOR_RISE_WEIGHT, MONITOR_FALL_WEIGHT);
        monitor->start();
        util_monitor = monitor.release();
    };
    auto worker = [](unsigned i) { sort_rows_dynamic_contention(i); };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_chunk_lines(t); };
    auto strategy = pool_strategy("window_sort", line_form::chunk_ranges, prepare, worker, claims);
    strategy.finish = [](const pass_setup&) {
        util_monitor->stop();
        delete util_monitor;
        util_monitor = nullptr;
    };
    return sweep_main(argc, argv, {strategy});
}
