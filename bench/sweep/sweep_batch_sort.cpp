// The sweep harness on batch_sort's worker: chunks of CHUNK slices from a cursor.
#include "batch_sort.hpp"
#include "sweep_harness.hpp"

int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) {
        tensor = p.tensor;
        n = static_cast<int>(p.n);
        slices = static_cast<int>(p.slices);
        k = static_cast<int>(p.workers);
        next_slice = 0;
    };
    auto worker = [](unsigned i) { sort_slice_rows_chunk(static_cast<int>(i)); };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_fixed_chunks(t, CHUNK); };
    return sweep_main(argc, argv, {pool_strategy("batch_sort", line_form::slice_pairs, prepare, worker, claims)});
}
