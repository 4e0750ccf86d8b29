// A fixed-size scheduler's worker against each of its library twins, in
// pairs (time_pair): both at the program's 4 workers and at the processor
// count, on the program's tensor, with the same progress lines written to
// /dev/null (lines:1) or made and dropped (lines:0). Compiled once per
// scheduler with SCHEDULER_BINDING naming its binding header (bench/native/),
// as the sweep harness is. A pair is named BM_<scheduler>_vs_<twin>, the
// twin by its catalogue key.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "tbb_loop.hpp"
#include SCHEDULER_BINDING

namespace {

// The twin's pass on the pair's tensor at `workers` threads.
using twin_pass = std::function<void(pristine_tensor&, int workers)>;

struct twin {
    const char* key;
    twin_pass pass;
};

twin_pass omp_twin(omp_sched_t kind, int chunk, bool line_per_slice)
{
    return [=](pristine_tensor& t, int workers) {
        omp_sort_slices(micro_job(false, workers, line_per_slice), t.data(), kind, chunk);
    };
}

// oneTBB's parallel_for, grain 2, with simple_partitioner or auto_partitioner.
twin_pass tbb_twin(bool simple)
{
    return [=](pristine_tensor& t, int workers) {
        tbb_sort_slices(reference_job{false, micro_n, micro_slices, workers}, t.data(), simple, 2);
    };
}

// Each scheduler's twins, the library loops that hand out slices as it does;
// pace_sort's writes its one line per slice.
std::vector<twin> twins_of(std::string_view scheduler)
{
    if (scheduler == "unit_sort") return {{"omp_dynamic1", omp_twin(omp_sched_dynamic, 1, false)}};
    if (scheduler == "batch_sort") return {{"omp_dynamic3", omp_twin(omp_sched_dynamic, 3, false)}};
    if (scheduler == "pace_sort") return {{"omp_guided", omp_twin(omp_sched_guided, 1, true)}};
    if (scheduler == "deque_sort") return {{"tbb_simple2", tbb_twin(true)}, {"tbb_auto", tbb_twin(false)}};
    return {};
}

void scheduler_against(benchmark::State& state, const twin_pass& other)
{
    pristine_tensor t(micro_n, micro_slices, micro_seed);
    const auto workers = static_cast<unsigned>(state.range(0));
    worker_pool pool(workers);
    const std::function<void(unsigned)> work = binding::work;
    time_pair(
        state, t,
        [&] {
            return timed_pass([&] { binding::start_pass(t.data(), micro_n, micro_slices, workers); },
                              [&] { pool.run(work); });
        },
        [&] { return timed_pass([] {}, [&] { other(t, static_cast<int>(workers)); }); }, state.range(1) != 0);
    binding::end_passes();
}

}  // namespace

int main(int argc, char** argv)
{
    for (const twin& other : twins_of(binding::name)) {
        const std::string name = std::string("BM_") + binding::name + "_vs_" + other.key;
        benchmark::RegisterBenchmark(name.c_str(), scheduler_against, other.pass)
            ->ArgNames({"workers", "lines"})
            ->ArgsProduct({program_and_processor_counts(job_sizes::small_workers), {1, 0}})
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
