// The sweep harness on one scheduler's worker, compiled once per scheduler
// with SCHEDULER_BINDING naming its binding header (bench/native/). Every
// binding declares the same names in namespace binding, as every scheduler
// declares its globals under the same names, so a binary holds one of each:
//   name, lines        the strategy's name and the progress lines it writes
//   claims(tally)      the pass's claims, as its lines show them
//   start_pass(...)    before the clock: the scheduler's state for the pass
//   work(id)           the worker, run once on every pool thread
//   end_pass()         after the clock
//   end_passes()       after the last pass
#include "sweep_harness.hpp"
#include SCHEDULER_BINDING

int main(int argc, char** argv)
{
    auto prepare = [](const pass_setup& p) { binding::start_pass(p.tensor, p.n, p.slices, p.workers); };
    auto claims = [](const pass_setup&, const line_tally* t) { return binding::claims(t); };
    sweep_strategy strategy = pool_strategy(binding::name, binding::lines, prepare, binding::work, claims);
    strategy.finish = [](const pass_setup&) { binding::end_pass(); };
    const int status = sweep_main(argc, argv, {strategy});
    binding::end_passes();
    return status;
}
