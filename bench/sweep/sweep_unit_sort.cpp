// The sweep harness on unit_sort's worker: one claim per slice.
#include "sweep_harness.hpp"
#include "unit_sort.hpp"

// Points the scheduler's globals at the pass's tensor and sizes, starts the slice counter again
// from 0 for each pass, and gives the harness the worker with a claim count read from the line
// tally.
int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) {
        tensor = p.tensor;
        n = static_cast<int>(p.n);
        slices = static_cast<int>(p.slices);
        k = static_cast<int>(p.workers);
        next_slice = 0;
    };
    auto worker = [](unsigned i) { sort_slice_rows_dynamic(static_cast<int>(i)); };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_one_per_visit(t); };
    return sweep_main(argc, argv, {pool_strategy("unit_sort", line_form::slice_pairs, prepare, worker, claims)});
}
