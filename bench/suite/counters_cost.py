"""What the thread counters cost inside the timed interval: each job run in
paired rounds with and without them (the order alternating round by
round), and the median paired ratio with its 95% interval.

    python3 -m bench.suite.counters_cost [--rounds N] [--migrations] [JOB ...]

The default jobs are unit_sort with its OpenMP twin and deque_sort with its
oneTBB twin; --migrations counts them too, as tools/bench --migrations does.
Prints one line a job: rounds, ratio with / without, interval."""

import argparse
import sys
import tempfile
from pathlib import Path

from bench import catalogue, stats
from bench.runner import build, execute, machine
from bench.runner.plan import PlannedRun

DEFAULT_JOBS = ("unit_sort", "omp_dynamic1", "deque_sort", "tbb_simple2")


def paired_cost(job, bins, rounds, scratch, migrations=False):
    contexts = {counting: execute.Context(bin_dir=bins, scratch_dir=scratch, probe_as=catalogue.PROBE_ADDRESS_SPACE,
                                          full_probe=False, processors=machine.processor_count(),
                                          interval_timer=bins / "libinterval_timer.so", count_threads=counting,
                                          count_migrations=migrations)
                for counting in (True, False)}
    ratios = []
    for k in range(rounds + 1):
        times = {}
        for counting in ((True, False) if k % 2 else (False, True)):
            record = execute.run_job(PlannedRun(job.key, k, 0), job, contexts[counting], stem=f"{job.key}-{counting}")
            times[counting] = record.timed_us if record.checked else None
        if k and None not in times.values():
            ratios.append(times[True] / times[False])
    low, high = stats.median_interval(ratios)
    return len(ratios), stats.median(ratios), low, high


def main(argv=None):
    parser = argparse.ArgumentParser(prog="counters_cost", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--migrations", action="store_true", help="count the migrations too")
    parser.add_argument("jobs", nargs="*", default=list(DEFAULT_JOBS))
    args = parser.parse_args(argv)
    bins = build.ROOT / "build" / "bin"
    with tempfile.TemporaryDirectory(prefix="counters-cost-") as scratch:
        for key in args.jobs:
            n, ratio, low, high = paired_cost(catalogue.job(key), bins, args.rounds, Path(scratch), args.migrations)
            print(f"{key}: {n} rounds, with / without counters {ratio:.4f} [{low:.4f}, {high:.4f}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
