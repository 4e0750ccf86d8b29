"""The sweep's figures of its measured points: speedup, efficiency, overhead
per claim and METG, each against the sequential loop that writes the
strategy's own lines at the same n and sink (what scheduling costs), and the
speedup against the plain loop without lines beside them. Pure functions of
the points."""

import math

from bench import catalogue, stats
from bench.render.formats import format_time

EFFICIENCY_TARGET = 0.5
# At one worker no scheduling happens: a scheduler's harness and its library
# loop's sort the same rows with the same kernel and write the same lines, so
# their paired ratio there reads 1 within this, or the harnesses differ.
CALIBRATION_TOLERANCE = 0.02


def speedup(t_seq, t_p):
    return t_seq / t_p


def efficiency(speedup_value, workers):
    return speedup_value / workers


def overhead_per_claim(t_p, t_base, workers, claims):
    """(p T_p - T_base) / claims: the worker time a pass took beyond the
    sequential loop with the same lines, per claim, as each worker spends it
    on its claims/p of them: two strategies whose claims cost alike show one
    figure. None without claims."""
    if not claims or claims <= 0:
        return None
    return (workers * t_p - t_base) / claims


def metg(curve, target=EFFICIENCY_TARGET):
    """The smallest work per slice at which efficiency reaches `target`, from
    (work per slice, efficiency) points, linear in log(work) between points.

    Returns {"work_ns": float or None, "status": ..., "falls_below_at": ...}:
    status "interpolated" between two points; "at or below the grid" when the
    smallest work already reaches it (work_ns is that work, an upper bound);
    "not reached" when no point does. falls_below_at is the first larger work
    at which a curve that reached the target drops below it again, else None."""
    points = sorted((w, e) for w, e in curve if w > 0 and e is not None and math.isfinite(e))
    result = {"work_ns": None, "status": "not reached", "falls_below_at": None}
    for i, (w, e) in enumerate(points):
        if e < target:
            continue
        if i == 0:
            result.update(work_ns=w, status="at or below the grid")
        else:
            w0, e0 = points[i - 1]
            share = (target - e0) / (e - e0)
            result.update(work_ns=math.exp(math.log(w0) + share * (math.log(w) - math.log(w0))),
                          status="interpolated")
        result["falls_below_at"] = next((w2 for w2, e2 in points[i + 1:] if e2 < target), None)
        break
    return result


def efficiency_cap(slices, chunk_slices, workers):
    """The best efficiency that claims of chunk_slices each allow: the
    chunks cannot be spread more evenly than one worker's ceil(chunks / p)."""
    chunks = -(-slices // chunk_slices)
    return chunks / (workers * -(-chunks // workers))


def describe_metg(entry):
    """The METG as a table cell."""
    if entry["status"] == "not reached":
        text = "not reached"
    elif entry["status"] == "at or below the grid":
        text = f"≤ {format_ns(entry['work_ns'])}"
    else:
        text = format_ns(entry["work_ns"])
    if entry.get("falls_below_at"):
        text += f" (below 50% again at {format_ns(entry['falls_below_at'])})"
    if entry.get("capped"):
        text += f" ({len(entry['capped'])} n left out: too few chunks to reach 50%)"
    if entry.get("left_out"):
        text += (f" (n = {', '.join(map(str, entry['left_out']))} not run at {entry['workers']} workers: too few "
                 "chunks a worker)")
    if entry.get("bound_by_lines"):
        bound = entry["bound_by_lines"]
        text += (f" ({BOUND_BY_LINES} at {len(bound)} n, up to {format_ns(max(bound))} a slice: even static blocks "
                 "writing its lines stay below 50% there or block more than once a line)")
    return text


def format_ns(ns):
    return format_time(ns, "ns")


def baseline_of(strategy):
    """The sequential loop a strategy's figures are against."""
    if catalogue.is_baseline(strategy):
        return catalogue.BASELINE
    if catalogue.is_parallel_lines(strategy):
        return catalogue.baseline_with_lines(strategy.split(":", 1)[1])
    return catalogue.baseline_with_lines(catalogue.line_form_of(strategy))


def figure_rows(points):
    """One row per measured point, with its median, interval and the figures
    derived against the sequential baselines of its (n, sink)."""
    measured = {(p.strategy, p.n, p.sink, p.slices): p for p in points
                if catalogue.is_baseline(p.strategy) and p.values}
    rows = []
    for p in points:
        if not p.values:
            continue
        low, high = stats.median_interval(p.values)
        t_p = stats.median(p.values)
        row = {"strategy": p.strategy, "workers": p.workers, "n": p.n, "sink": p.sink, "slices": p.slices,
               "rounds": len(p.values), "median_ns": t_p, "ci_low_ns": low, "ci_high_ns": high,
               "claims": stats.median(p.claims) if p.claims else None, "baseline": baseline_of(p.strategy),
               "speedup": None, "speedup_ci_low": None, "speedup_ci_high": None, "efficiency": None,
               "overhead_per_claim_ns": None, "overhead_per_claim_ci_low_ns": None,
               "overhead_per_claim_ci_high_ns": None, "speedup_vs_seq": None, "work_per_slice_ns": None,
               "efficiency_cap": None}
        chunk = None if catalogue.is_reference_loop(p.strategy) else catalogue.strategy(p.strategy).chunk_slices
        if chunk:
            row["efficiency_cap"] = efficiency_cap(p.slices, chunk, p.workers)
        plain = measured.get((catalogue.BASELINE, p.n, p.sink, p.slices))
        if plain:
            row.update(speedup_vs_seq=stats.median(plain.values) / t_p,
                       work_per_slice_ns=stats.median(plain.values) / p.slices)
        base = measured.get((row["baseline"], p.n, p.sink, p.slices))
        if base:
            t_base = stats.median(base.values)
            ratio, s_low, s_high = stats.ratio_of_medians_ci(base.values, p.values)
            row.update(speedup=ratio, speedup_ci_low=s_low, speedup_ci_high=s_high,
                       efficiency=efficiency(ratio, p.workers))
            if row["claims"]:
                # p T_p - T_base with both medians' spread.
                _, o_low, o_high = stats.median_difference_ci(p.values, base.values, p.workers)
                row.update(overhead_per_claim_ns=overhead_per_claim(t_p, t_base, p.workers, row["claims"]),
                           overhead_per_claim_ci_low_ns=o_low / row["claims"],
                           overhead_per_claim_ci_high_ns=o_high / row["claims"])
        rows.append(row)
    return rows


BOUND_BY_LINES = catalogue.BOUND_BY_LINES


def lines_per_pass(form, slices):
    """The progress lines a pass over `slices` slices writes in a form."""
    return {"slice_pairs": 2 * slices, "one_per_slice": slices, "chunk_lines": -(-slices // 100)}.get(form)


def mark_line_bound(rows):
    """Sets every strategy row's `bound_by_lines`: True where the parallel
    form of its line baseline (OpenMP's static blocks writing the same lines,
    no claims to wait for) reaches less than EFFICIENCY_TARGET at the same
    workers, n, sink and tensor, or where its workers gave up their
    processors more than once a line (they queue for the output lock), so
    that the lock, not the scheduler, holds every strategy there; False where
    neither holds, at one worker and where no line is written (sink none);
    None where it was not measured, and for the baselines. The parallel
    forms' rows get `switches_per_line` (None where not read)."""
    parallel = {(r["strategy"], r["workers"], r["n"], r["sink"], r["slices"]): r for r in rows
                if catalogue.is_parallel_lines(r["strategy"])}
    # omp_static writing START and FINISH is that form's parallel loop where it was swept.
    for r in rows:
        if r["strategy"] == catalogue.STATIC:
            parallel.setdefault((catalogue.parallel_with_lines(catalogue.STATIC_LINE_FORM), r["workers"], r["n"],
                                 r["sink"], r["slices"]), r)
    for r in parallel.values():
        switches = (r.get("worker_times") or {}).get("voluntary_switches")
        form = catalogue.STATIC_LINE_FORM if r["strategy"] == catalogue.STATIC else r["strategy"].split(":", 1)[1]
        lines = lines_per_pass(form, r["slices"])
        r["switches_per_line"] = switches / lines if switches is not None and lines else None
    for r in rows:
        if catalogue.is_reference_loop(r["strategy"]) or r["strategy"] == catalogue.STATIC:
            r["bound_by_lines"] = None
        elif r["sink"] == "none" or r["workers"] == 1:
            r["bound_by_lines"] = False
        else:
            p = parallel.get((catalogue.parallel_with_lines(catalogue.line_form_of(r["strategy"])), r["workers"],
                              r["n"], r["sink"], r["slices"]))
            if p is None or p["efficiency"] is None:
                r["bound_by_lines"] = None
            else:
                r["bound_by_lines"] = p["efficiency"] < EFFICIENCY_TARGET or (p["switches_per_line"] or 0) > 1
    return rows


def metg_table(rows, grid, left_out=()):
    """{sink: {strategy: metg entry}} at the grid's largest worker count
    within the processors (an oversubscribed count measures turns taken, not
    the strategy), read from the points whose chunks let them reach the
    target at all; the entry's `capped` lists the work per slice of those
    left out, its `left_out` the n whose point at that count was never run
    (left_out: the sweep's (strategy, workers, n, sink, reason) of those).
    Without such a count every entry says so."""
    top = grid.judged_workers
    if top is None:
        reason = f"no worker count within the {grid.processors} processors this run may use"
        return {sink: {s: {"work_ns": None, "status": reason, "falls_below_at": None, "workers": None, "capped": []}
                       for s in grid.strategies} for sink in grid.sinks}
    table = {}
    for sink in grid.sinks:
        table[sink] = {}
        for strategy in grid.strategies:
            points = [r for r in rows if r["strategy"] == strategy and r["sink"] == sink and r["workers"] == top
                      and r["efficiency"] is not None]
            capped = [r for r in points if r["efficiency_cap"] is not None and r["efficiency_cap"] < EFFICIENCY_TARGET]
            curve = [(r["work_per_slice_ns"], r["efficiency"]) for r in points if r not in capped]
            table[sink][strategy] = metg(curve) | {"workers": top, "capped": [r["work_per_slice_ns"] for r in capped],
                                                   "bound_by_lines": [r["work_per_slice_ns"] for r in points
                                                                      if r.get("bound_by_lines")],
                                                   "left_out": [n for s, w, n, k, _ in left_out
                                                                if (s, w, k) == (strategy, top, sink)]}
    return table


def calibration(rows, grid):
    """Each scheduler's paired ratio over each of its library loops at one
    worker and the grid's largest n (the most work per slice, where a claim
    weighs least), per sink: [{"scheduler", "twin", "n", "ratio", "ci_low",
    "ci_high", "calibrated"}]. calibrated: True where the whole interval lies
    within CALIBRATION_TOLERANCE of 1, False where it lies wholly outside,
    None where it straddles the bound (not resolved) or the pair was not
    measured (ratio None). None when the grid has no one-worker point."""
    if 1 not in grid.workers:
        return None
    n = max(grid.n)
    low_bound, high_bound = 1 - CALIBRATION_TOLERANCE, 1 + CALIBRATION_TOLERANCE
    expected = [(s, t) for s in grid.strategies if not catalogue.strategy(s).is_twin
                for t in catalogue.partners(s) if t in grid.strategies]
    table = {}
    for sink in grid.sinks:
        found = {(r["strategy"], pair["twin"]): pair for r in rows
                 if r["workers"] == 1 and r["n"] == n and r["sink"] == sink for pair in (r.get("paired") or [])}
        entries = []
        for scheduler, twin in expected:
            pair = found.get((scheduler, twin))
            entry = {"scheduler": scheduler, "twin": twin, "n": n, "ratio": None, "ci_low": None, "ci_high": None,
                     "calibrated": None}
            if pair:
                entry.update(ratio=pair["ratio"], ci_low=pair["ci_low"], ci_high=pair["ci_high"])
                if low_bound <= pair["ci_low"] and pair["ci_high"] <= high_bound:
                    entry["calibrated"] = True
                elif pair["ci_low"] > high_bound or pair["ci_high"] < low_bound:
                    entry["calibrated"] = False
            entries.append(entry)
        table[sink] = entries
    return table
