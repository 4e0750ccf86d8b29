"""tools/bench compare: the command line. The comparison itself is the
engine's (engine.py: load.py reads, compute.py compares, render.py shows),
which imports what is heavy and which other commands call."""

import math
import sys
from pathlib import Path

from bench.compare.rules import DEFAULT_THRESHOLD, P_LEVEL
from bench.runner import options, outdir
from bench.runner.options import UsageError

NAME = "compare"
HELP = "two or more reports side by side, with verdicts"
DESCRIPTION = ("Compare reports of tools/bench, tools/bench sweep or tools/bench interfere: every report against "
               "the first, job by job.")
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats", "jsonschema")


def parse_threshold(text):
    try:
        # float() takes any script's digits; a threshold is ASCII.
        value = float(text.strip().rstrip("%")) if text.isascii() else math.nan
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        raise UsageError(f"not a threshold: {text!r} (a change in percent, for example 5)")
    return value


def quiet_lines(document):
    """The --quiet lines: each report's counts of verdicts against the base, and every job not the same."""
    lines = []
    for c in document.get("comparisons", []):
        counts = {}
        for row in c.get("rows", []):
            counts[row["verdict"]] = counts.get(row["verdict"], 0) + 1
        lines.append(f"{c['report']} against {c['base']}: " +
                     ", ".join(f"{counts.get(v, 0)} {v}" for v in ("faster", "slower", "same")))
        lines += [f"  {row['id']}: {row['verdict']} {row['change_percent']:+.1f}%" for row in c.get("rows", [])
                  if row["verdict"] != "same"]
    return lines


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "compare", "compare.json", 1,
    page="compare.md",
    quiet=quiet_lines,
)


def add_arguments(parser):
    parser.add_argument("reports", nargs="+", type=Path, metavar="REPORT",
                        help="a report folder or its JSON file; the first is the base")
    parser.add_argument("--threshold", type=options.typed(parse_threshold), default=DEFAULT_THRESHOLD,
                        metavar="PERCENT", help=f"changes below this are 'same' (default {DEFAULT_THRESHOLD:g})")
    parser.add_argument("--out", default="compare",
                        help="folder for compare.md and compare.json (default ./compare)")
    parser.add_argument("--fail-on-regression", action="store_true",
                        help=f"exit with 1 when a job is slower beyond the threshold at p < {P_LEVEL:g}, and "
                        "with 2 when no job in common could be judged")


def run(args, progress):
    if len(args.reports) < 2:
        raise UsageError("give at least two reports: the base and one to compare with it")
    args.out = outdir.validate_out(args.out, REPORT)
    from bench.compare import compute, engine, render
    from bench.render.formats import format_percent

    reports, comparisons = engine.compare(args.reports, args.out, args.threshold)
    sys.stdout.write(render.render(reports, comparisons, args.threshold, markdown=False))
    print(f"\ncomparison: {args.out / 'compare.md'}")
    # A gate that judged nothing fails closed.
    empty = compute.nothing_to_judge(reports, comparisons) if args.fail_on_regression else None
    if empty:
        print(f"{args.prog}: --fail-on-regression: {empty}", file=sys.stderr)
        return 2
    slower = compute.regressions(comparisons)
    if args.fail_on_regression and slower:
        print(f"{args.prog}: slower beyond {args.threshold:g}% at p < {P_LEVEL:g}: " +
              ", ".join(f"{r.label} ({letter} {format_percent(r.change)})" for letter, r in slower), file=sys.stderr)
        return 1
    return 0
