"""python3 -m bench.coverage: the coverage of every interval the suite
reports, measured on synthetic samples of known truth, as a table on
standard output (--json: one object per row); progress on standard error."""

import os

# One thread each: the replicates run in parallel processes instead.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import json  # noqa: E402
import multiprocessing  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

from bench.coverage import cases as case_table  # noqa: E402
from bench.coverage import measure  # noqa: E402
from bench.render.tables import text_table  # noqa: E402
from bench.runner.options import Parser, UsageError  # noqa: E402

DEFAULT_REPLICATES = 2000
_CASES = []


def _measured(job):
    index, replicates, seed, bootstrap = job
    case = _CASES[index]
    rows = measure.measure(case, replicates, seed)
    reference = measure.measure(case, replicates, seed, case_table.percentile()) if bootstrap else None
    return index, rows, reference


PROG = "python3 -m bench.coverage"


def parse_args(argv):
    parser = Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("--replicates", type=int, default=DEFAULT_REPLICATES,
                        help=f"replicates per case (default {DEFAULT_REPLICATES}: the coverage to about ±1 point)")
    parser.add_argument("--seed", type=int, default=1, help="seed of every replicate's samples (default 1)")
    parser.add_argument("--only", default="",
                        help="comma-separated prefixes of the cases to run (median, paired, ratio, overhead, "
                             "early-stop, law; or longer, as law/1,2,4,8,15)")
    parser.add_argument("--bootstrap", action="store_true",
                        help="also measure the percentile bootstrap, which the order-statistic intervals replaced, "
                             "on the same replicates")
    parser.add_argument("--jobs", type=int, default=None,
                        help="processes (default: the usable processors, at most 4)")
    parser.add_argument("--json", action="store_true", help="one JSON object per row instead of the table")
    args = parser.parse_args(argv)
    if args.replicates < 1:
        parser.error("--replicates must be at least 1")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    return args


def main(argv=None):
    try:
        return measure_all(parse_args(sys.argv[1:] if argv is None else argv))
    except UsageError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2


def _cell(row):
    if not row.given:
        return "-"
    low, high = row.coverage_interval()
    return f"{100 * row.coverage:.1f} [{100 * low:.1f}, {100 * high:.1f}]"


def measure_all(args):
    prefixes = [p for p in args.only.split(",") if p]
    _CASES[:] = [c for c in case_table.all_cases() if not prefixes or any(c.name.startswith(p) for p in prefixes)]
    if not _CASES:
        print(f"{PROG}: no case starts with {args.only!r}", file=sys.stderr)
        return 2
    jobs = args.jobs or min(4, len(os.sched_getaffinity(0)))
    work = [(i, args.replicates, args.seed, args.bootstrap) for i in range(len(_CASES))]
    results = [None] * len(_CASES)
    started = time.monotonic()
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        for done, (index, rows, reference) in enumerate(pool.imap_unordered(_measured, work), 1):
            results[index] = (rows, reference)
            print(f"\r{PROG}: {done}/{len(work)} cases, {time.monotonic() - started:.0f} s", end="",
                  file=sys.stderr, flush=True)
    print(file=sys.stderr)
    rows = [r for found, _ in results for r in found]
    if args.json:
        for found, reference in results:
            bootstrap = {r.label: r for r in reference or []}
            for r in found:
                entry = measure.to_json(r)
                if r.label in bootstrap:
                    entry["bootstrap"] = measure.to_json(bootstrap[r.label])
                print(json.dumps(entry))
        return 0
    header = ["case", "interval", "level", "coverage % [95%]", "given"] + (["bootstrap %"] if args.bootstrap else [])
    header.append("verdict")
    body = []
    for found, reference in results:
        bootstrap = {r.label: r for r in reference or []}
        for r in found:
            level = "-" if r.level is None else ("≥ " if r.at_least else "") + f"{100 * r.level:g}%"
            line = [r.case, r.label, level, _cell(r), f"{r.given}/{r.replicates}"]
            if args.bootstrap:
                other = bootstrap.get(r.label)
                line.append(_cell(other) if other else "-")
            line.append(r.verdict() or "")
            body.append(line)
    print(f"Coverage of the suite's intervals on samples of known truth, {args.replicates} replicates a case, "
          f"seed {args.seed}; the goal: within {100 * measure.TOLERANCE:g} points of the level")
    print(text_table(header, body, width=0))
    judged = [r for r in rows if r.verdict() in (measure.HOLDS, measure.UNDER, measure.OVER)]
    missed = measure.failures(rows)
    print(f"{len(judged) - len(missed)} of {len(judged)} rows hold their level within "
          f"{100 * measure.TOLERANCE:g} points" + (": " + ", ".join(f"{r.case} {r.label}" for r in missed)
                                                   if missed else "."))
    return 0


if __name__ == "__main__":
    sys.exit(main())
