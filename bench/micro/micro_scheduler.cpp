// A fixed-size scheduler's worker against each of its library twins, in
// pairs (time_pair): both at the program's 4 workers and at the processor
// count, on the program's tensor, with the same progress lines written to
// /dev/null (lines:1) or made and dropped (lines:0). Compiled once per
// scheduler with SCHEDULER_BINDING naming its binding header (bench/native/),
// as the sweep harness is. The twins come from --twins (micro_twins.hpp); a
// pair is named BM_<scheduler>_vs_<twin key>.
#include <functional>
#include <string>
#include <vector>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "micro_twins.hpp"
#include SCHEDULER_BINDING

namespace {

// The twin writes the scheduler's lines per slice: START and FINISH, or,
// beside the adaptive scheduler's line per slice, one line per slice.
static_assert(binding::lines == line_form::slice_pairs || binding::lines == line_form::adaptive,
              "a twin of the small job writes START and FINISH or one line per slice");
constexpr bool twin_line_per_slice = binding::lines == line_form::adaptive;

void scheduler_against(benchmark::State& state, const loop_spec& loop)
{
    pristine_tensor t(micro_n, micro_slices, micro_seed);
    const auto workers = static_cast<unsigned>(state.range(0));
    worker_pool pool(workers);
    const std::function<void(unsigned)> work = binding::work;
    const reference_job job = micro_job(false, static_cast<int>(workers), twin_line_per_slice);
    time_pair(
        state, t,
        [&] {
            return timed_pass([&] { binding::start_pass(t.data(), micro_n, micro_slices, workers); },
                              [&] { pool.run(work); });
        },
        [&] { return timed_pass([] {}, [&] { run_twin(loop, job, t.data()); }); }, state.range(1) != 0);
    binding::end_passes();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<twin> twins;
    if (!take_twins(std::string("micro_") + binding::name, argc, argv, twins)) return 2;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const twin& other : twins) {
        const std::string name = std::string("BM_") + binding::name + "_vs_" + other.key;
        benchmark::RegisterBenchmark(name.c_str(), scheduler_against, other.loop)
            ->ArgNames({"workers", "lines"})
            ->ArgsProduct({program_and_processor_counts(job_sizes::small_workers), {1, 0}})
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
