// A fixed-size scheduler's worker against its library twin, both at the
// program's 4 workers and at the processor count, on the program's tensor and
// with the same progress lines. Compiled once per scheduler with
// SCHEDULER_BINDING naming its binding header (bench/native/), as the sweep
// harness is.
#include <string>
#include <string_view>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "tbb_loop.hpp"
#include SCHEDULER_BINDING

namespace {

void scheduler_worker(benchmark::State& state)
{
    pristine_tensor t(micro_n, micro_slices, micro_seed);
    const auto workers = static_cast<unsigned>(state.range(0));
    time_worker_passes(state, t, workers, binding::work,
                       [&] { binding::start_pass(t.data(), micro_n, micro_slices, workers); });
    binding::end_passes();
}

void omp_twin(benchmark::State& state, omp_sched_t kind, int chunk, bool line_per_slice)
{
    time_omp_loop(state, micro_job(false, static_cast<int>(state.range(0)), line_per_slice), kind, chunk);
}

// oneTBB's parallel_for, grain 2, with simple_partitioner (simple:1) or
// auto_partitioner (simple:0).
void tbb_twin(benchmark::State& state)
{
    pristine_tensor t(micro_n, micro_slices, micro_seed);
    const reference_job job{false, micro_n, micro_slices, static_cast<int>(state.range(0))};
    const bool simple = state.range(1) != 0;
    time_passes(state, t, [] {}, [&] { tbb_sort_slices(job, t.data(), simple, 2); });
}

void tbb_cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"workers", "simple"});
    for (const long workers : program_and_processor_counts(job_sizes::small_workers))
        b->Args({workers, 1})->Args({workers, 0});
}

// Each scheduler's twin, the library loop that hands out slices as it does;
// pace_sort's writes its one line per slice.
benchmark::internal::Benchmark* register_twin(std::string_view scheduler)
{
    if (scheduler == "unit_sort")
        return benchmark::RegisterBenchmark("BM_omp_dynamic_1", omp_twin, omp_sched_dynamic, 1, false)
            ->Apply(at_program_and_processor_counts);
    if (scheduler == "batch_sort")
        return benchmark::RegisterBenchmark("BM_omp_dynamic_3", omp_twin, omp_sched_dynamic, 3, false)
            ->Apply(at_program_and_processor_counts);
    if (scheduler == "pace_sort")
        return benchmark::RegisterBenchmark("BM_omp_guided_1", omp_twin, omp_sched_guided, 1, true)
            ->Apply(at_program_and_processor_counts);
    if (scheduler == "deque_sort") return benchmark::RegisterBenchmark("BM_tbb", tbb_twin)->Apply(tbb_cases);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string worker = std::string("BM_") + binding::name + "_worker";
    for (auto* b : {benchmark::RegisterBenchmark(worker.c_str(), scheduler_worker)
                        ->Apply(at_program_and_processor_counts),
                    register_twin(binding::name)})
        if (b) b->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
