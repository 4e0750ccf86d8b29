// The sweep harness on pace_sort's worker: chunks sized per claim; the claims
// are read back from the chunk each progress line names.
#include "pace_sort.hpp"
#include "sweep_harness.hpp"

int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) {
        tensor = p.tensor;
        n = static_cast<int>(p.n);
        slices = static_cast<int>(p.slices);
        k = static_cast<int>(p.workers);
        next_slice = 0;
        total_time_ms.clear();
        total_slices_done.clear();
        size_statistics();
    };
    auto worker = [](unsigned i) { sort_rows_adaptive(static_cast<int>(i)); };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_adaptive_walk(t); };
    return sweep_main(argc, argv, {pool_strategy("pace_sort", line_form::adaptive, prepare, worker, claims)});
}
