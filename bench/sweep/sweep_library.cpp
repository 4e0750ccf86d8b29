// The sweep harness on the library loops (OpenMP and oneTBB) and the
// sequential baselines: `seq` (one thread, a plain loop over the slices, no
// lines) and `seq:<lines>` (the same loop writing the lines below, as one
// worker of a strategy would). A loop is named by its settings, so the
// runner's table decides them:
//   omp:<static|dynamic|guided>:<chunk>:<lines>   (static with chunk 0: even blocks)
//   tbb:<simple|auto>:<grain>:<lines>
//   par:<lines>   the parallel form of seq:<lines>, omp:static:0:<lines> by its own name
// where <lines> is the progress-line form of the scheduler the loop stands
// beside, so that both write the same lines per slice:
//   slice_pairs    START and FINISH per slice (unit_sort, batch_sort, deque_sort)
//   one_per_slice  one line per slice, "Thread t slice s" (pace_sort)
//   chunk_lines    one line per chunk of 100 slices (window_sort)
#include <omp.h>

#include <map>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "loop_claims.hpp"
#include "loop_spec.hpp"
#include "omp_loop.hpp"
#include "reference_job.hpp"
#include "sweep_harness.hpp"

namespace {

// The reference loops' bodies write the lines: START and FINISH per slice,
// with line_per_slice one line per slice, or with large one line per chunk
// of LARGE_JOB_CHUNK slices.
struct lines_choice {
    line_form form;
    bool large;
    bool line_per_slice;
};

bool choose_lines(const std::string& name, lines_choice& choice)
{
    if (name == "slice_pairs")
        choice = {line_form::slice_pairs, false, false};
    else if (name == "one_per_slice")
        choice = {line_form::one_per_slice, false, true};
    else if (name == "chunk_lines")
        choice = {line_form::chunk_ranges, true, false};
    else
        return false;
    return true;
}

reference_job job_of(const pass_setup& p, lines_choice lines)
{
    return {lines.large, static_cast<int>(p.n), static_cast<int>(p.slices), static_cast<int>(p.workers),
            lines.line_per_slice};
}

sweep_strategy omp_strategy(const std::string& name, omp_sched_t kind, int chunk, lines_choice lines)
{
    sweep_strategy s;
    s.name = name;
    s.lines = lines.form;
    s.prepare = [kind, chunk](const pass_setup&) { omp_choose_schedule(kind, chunk); };
    s.run = [lines](const pass_setup& p) { omp_sort_slices_as_chosen(job_of(p, lines), p.tensor); };
    s.claims = [kind, chunk](const pass_setup& p, const line_tally*) {
        if (kind == omp_sched_guided) return guided_claims(p.slices, p.workers, chunk);
        if (kind == omp_sched_static && chunk == 0) return static_claims(p.slices, p.workers);
        return dynamic_claims(p.slices, chunk);
    };
    // The team of the loop's size, which OpenMP keeps and reuses for it.
    s.each_worker = [](const pass_setup& p, const std::function<void(unsigned)>& read) {
#pragma omp parallel num_threads(static_cast<int>(p.workers))
        read(static_cast<unsigned>(omp_get_thread_num()));
    };
    return s;
}

// Claims counted per arena slot, a cache line each, so that counting shares
// nothing between threads.
struct alignas(64) slot_count {
    long value = 0;
};

// One arena per worker count, made once, as the schedulers' pools are; the
// global limit follows the largest worker count asked for.
struct tbb_pools {
    std::map<unsigned, std::unique_ptr<tbb::task_arena>> arenas;
    std::unique_ptr<tbb::global_control> limit;
    unsigned limit_workers = 0;
    std::vector<slot_count> claims;

    tbb::task_arena& arena_of(unsigned workers)
    {
        if (workers > limit_workers) {
            limit.reset();
            limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers);
            limit_workers = workers;
        }
        auto& arena = arenas[workers];
        if (!arena) {
            arena = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
            arena->initialize();
        }
        return *arena;
    }
};

tbb_pools tbb_state;

// oneTBB's threads are not reached one by one (no call runs a task on each
// of an arena's threads), so its passes leave out the workers' times.
sweep_strategy tbb_strategy(const std::string& name, bool simple, int grain, lines_choice lines)
{
    sweep_strategy s;
    s.name = name;
    s.lines = lines.form;
    s.prepare = [](const pass_setup& p) {
        tbb_state.arena_of(p.workers);
        tbb_state.claims.assign(p.workers, slot_count{});
    };
    s.run = [simple, grain, lines](const pass_setup& p) {
        const reference_job job = job_of(p, lines);
        unsigned char* data = p.tensor;
        tbb_state.arena_of(p.workers).execute([&] {
            const tbb::blocked_range<int> all(0, job.slices, static_cast<std::size_t>(grain));
            auto body = [&](const tbb::blocked_range<int>& range) {
                const int thread = tbb::this_task_arena::current_thread_index();
                ++tbb_state.claims[static_cast<std::size_t>(thread)].value;
                for (int slice = range.begin(); slice != range.end(); ++slice)
                    sort_slice_with_progress(job, data, slice, thread);
            };
            if (simple)
                tbb::parallel_for(all, body, tbb::simple_partitioner());
            else
                tbb::parallel_for(all, body, tbb::auto_partitioner());
        });
    };
    s.claims = [](const pass_setup&, const line_tally*) {
        long total = 0;
        for (const auto& c : tbb_state.claims) total += c.value;
        return total;
    };
    return s;
}

// The plain loop on one thread, writing the lines of `lines` as worker 0.
sweep_strategy sequential_with_lines(const std::string& name, lines_choice lines)
{
    sweep_strategy s;
    s.name = name;
    s.lines = lines.form;
    s.prepare = [](const pass_setup&) {};
    s.run = [lines](const pass_setup& p) {
        const reference_job job = job_of(p, lines);
        for (int slice = 0; slice < job.slices; ++slice) sort_slice_with_progress(job, p.tensor, slice, 0);
    };
    s.each_worker = on_calling_thread;
    return s;
}

// A strategy from its name, or one with an empty name when the name is not a
// loop: <loop>:<lines>, the loop as loop_spec.hpp reads it; par:<lines>, the
// parallel form of a line baseline, is OpenMP's static blocks writing them.
sweep_strategy make_loop(const std::string& name)
{
    lines_choice lines{};
    if (name.rfind("seq:", 0) == 0)
        return choose_lines(name.substr(4), lines) ? sequential_with_lines(name, lines) : sweep_strategy{};
    if (name.rfind("par:", 0) == 0)
        return choose_lines(name.substr(4), lines) ? omp_strategy(name, omp_sched_static, 0, lines) : sweep_strategy{};
    const auto cut = name.rfind(':');
    loop_spec loop;
    if (cut == std::string::npos || !parse_loop_spec(name.substr(0, cut), loop) ||
        !choose_lines(name.substr(cut + 1), lines))
        return {};
    if (loop.library == loop_library::omp) return omp_strategy(name, loop.schedule, loop.chunk, lines);
    return tbb_strategy(name, loop.simple, loop.chunk, lines);
}

sweep_strategy sequential_baseline()
{
    sweep_strategy s;
    s.name = "seq";
    s.lines = line_form::none;
    s.prepare = [](const pass_setup&) {};
    s.run = [](const pass_setup& p) {
        for (long slice = 0; slice < p.slices; ++slice) sort_rows_of_slice(p.tensor, p.n, slice);
    };
    s.each_worker = on_calling_thread;
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    return sweep_main(argc, argv, {sequential_baseline()}, make_loop);
}
