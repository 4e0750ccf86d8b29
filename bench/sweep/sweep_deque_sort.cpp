// The sweep harness on deque_sort's worker: chunks of CHUNK slices dealt into
// one queue per worker before the clock starts, as the program deals them
// before its clock.
#include "deque_sort.hpp"
#include "sweep_harness.hpp"

namespace {

void release_queues()
{
    delete_queue_mutexes();
    queues.clear();
    qmutex.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) {
        release_queues();
        tensor = p.tensor;
        n = static_cast<int>(p.n);
        slices = static_cast<int>(p.slices);
        k = static_cast<int>(p.workers);
        deal_chunks_to_queues();
    };
    auto worker = [](unsigned i) { sort_slice_rows(static_cast<int>(i)); };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_fixed_chunks(t, CHUNK); };
    auto strategy = pool_strategy("deque_sort", line_form::slice_pairs, prepare, worker, claims);
    const int status = sweep_main(argc, argv, {strategy});
    release_queues();
    return status;
}
