// The sweep harness on the library loops (OpenMP and oneTBB) and the
// sequential baseline. Each loop writes the progress lines of the scheduler
// it stands beside, so that both do the same work per slice:
//   omp_static, omp_dynamic1, omp_dynamic3, tbb_simple2, tbb_auto: START and
//     FINISH per slice, as unit_sort, batch_sort and deque_sort
//   omp_guided: one line per slice, as pace_sort
//   omp_dynamic100: one line per chunk of 100, as window_sort
//   seq: one thread, a plain loop over the slices, no lines
#include <omp.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "loop_claims.hpp"
#include "reference_job.hpp"
#include "sweep_harness.hpp"

namespace {

reference_job job_of(const pass_setup& p, bool chunk_lines)
{
    return {chunk_lines, static_cast<int>(p.n), static_cast<int>(p.slices), static_cast<int>(p.workers)};
}

void sort_with_guided_line(const reference_job& job, unsigned char* data, int s, int thread)
{
    write_progress_line(std::cout, "Thread ", thread, " GUIDED slice ", s);
    sort_rows_of_slice(data, job.n, s);
}

template <class Body>
sweep_strategy omp_strategy(std::string name, line_form lines, omp_sched_t kind, int chunk, Body body,
                            std::function<long(const pass_setup&)> claims)
{
    sweep_strategy s;
    s.name = std::move(name);
    s.lines = lines;
    s.prepare = [kind, chunk](const pass_setup&) {
        omp_set_dynamic(0);
        omp_set_schedule(kind, chunk);
    };
    s.run = [lines, body](const pass_setup& p) {
        const reference_job job = job_of(p, lines == line_form::chunk_ranges);
        unsigned char* data = p.tensor;
#pragma omp parallel for schedule(runtime) num_threads(job.threads)
        for (int slice = 0; slice < job.slices; ++slice) body(job, data, slice, omp_get_thread_num());
    };
    s.claims = [claims](const pass_setup& p, const line_tally*) { return claims(p); };
    return s;
}

// Claims counted per arena slot, one cache line each, so counting costs no
// sharing between threads.
struct alignas(64) slot_count {
    long value = 0;
};

// One arena per worker count, made once, as the scheduler's pools are; the
// global limit is raised to the largest worker count asked for.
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

tbb_pools tbb;

sweep_strategy tbb_strategy(std::string name, bool simple, int grain)
{
    sweep_strategy s;
    s.name = std::move(name);
    s.lines = line_form::slice_pairs;
    s.prepare = [](const pass_setup& p) {
        tbb.arena_of(p.workers);
        tbb.claims.assign(p.workers, slot_count{});
    };
    s.run = [simple, grain](const pass_setup& p) {
        const reference_job job = job_of(p, false);
        unsigned char* data = p.tensor;
        tbb.arena_of(p.workers).execute([&] {
            const tbb::blocked_range<int> all(0, job.slices, static_cast<std::size_t>(grain));
            auto body = [&](const tbb::blocked_range<int>& range) {
                const int thread = tbb::this_task_arena::current_thread_index();
                ++tbb.claims[static_cast<std::size_t>(thread)].value;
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
        for (const auto& c : tbb.claims) total += c.value;
        return total;
    };
    return s;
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
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    auto pairs = sort_slice_with_progress;
    auto by_chunk = [](const pass_setup& p) { return dynamic_claims(p.slices, 1); };
    const std::vector<sweep_strategy> strategies = {
        sequential_baseline(),
        omp_strategy("omp_static", line_form::slice_pairs, omp_sched_static, 0, pairs,
                     [](const pass_setup& p) { return static_claims(p.slices, p.workers); }),
        omp_strategy("omp_dynamic1", line_form::slice_pairs, omp_sched_dynamic, 1, pairs, by_chunk),
        omp_strategy("omp_dynamic3", line_form::slice_pairs, omp_sched_dynamic, 3, pairs,
                     [](const pass_setup& p) { return dynamic_claims(p.slices, 3); }),
        omp_strategy("omp_dynamic100", line_form::chunk_ranges, omp_sched_dynamic, LARGE_JOB_CHUNK, pairs,
                     [](const pass_setup& p) { return dynamic_claims(p.slices, LARGE_JOB_CHUNK); }),
        omp_strategy("omp_guided", line_form::guided, omp_sched_guided, 1, sort_with_guided_line,
                     [](const pass_setup& p) { return guided_claims(p.slices, p.workers, 1); }),
        tbb_strategy("tbb_simple2", true, 2),
        tbb_strategy("tbb_auto", false, 1),
    };
    return sweep_main(argc, argv, strategies);
}
