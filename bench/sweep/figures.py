"""The sweep's figures of its measured points: speedup, efficiency, overhead
per claim and METG, each against the sequential baseline of the same n and
sink. Pure functions of the points."""

import math

from bench import catalogue, stats
from bench.render.formats import format_time

EFFICIENCY_TARGET = 0.5


def speedup(t_seq, t_p):
    return t_seq / t_p


def efficiency(speedup_value, workers):
    return speedup_value / workers


def overhead_per_claim(t_p, t_seq, workers, claims):
    """(T_p - T_seq / p) / claims: what each claim cost beyond an even share
    of the sequential work; None without claims."""
    if not claims or claims <= 0:
        return None
    return (t_p - t_seq / workers) / claims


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
    return text


def format_ns(ns):
    return format_time(ns, "ns")


def figure_rows(points):
    """One row per measured point, with its median, interval and the figures
    derived against the sequential baseline of its (n, sink)."""
    seq = {(p.n, p.sink): p for p in points if p.strategy == catalogue.BASELINE and p.values}
    rows = []
    for p in points:
        if not p.values:
            continue
        low, high = stats.bootstrap_ci(p.values)
        t_p = stats.median(p.values)
        row = {"strategy": p.strategy, "workers": p.workers, "n": p.n, "sink": p.sink, "slices": p.slices,
               "rounds": len(p.values), "median_ns": t_p, "ci_low_ns": low, "ci_high_ns": high,
               "claims": stats.median(p.claims) if p.claims else None,
               "speedup": None, "speedup_ci_low": None, "speedup_ci_high": None, "efficiency": None,
               "overhead_per_claim_ns": None, "work_per_slice_ns": None}
        base = seq.get((p.n, p.sink))
        if base:
            t_seq = stats.median(base.values)
            ratio, s_low, s_high = stats.ratio_of_medians_ci(base.values, p.values)
            row.update(speedup=ratio, speedup_ci_low=s_low, speedup_ci_high=s_high,
                       efficiency=efficiency(ratio, p.workers), work_per_slice_ns=t_seq / p.slices)
            if p.strategy != catalogue.BASELINE:
                row["overhead_per_claim_ns"] = overhead_per_claim(t_p, t_seq, p.workers, row["claims"])
        rows.append(row)
    return rows


def metg_table(rows, grid):
    """{sink: {strategy: metg entry}} at the largest worker count of the grid."""
    top = max(grid.workers)
    table = {}
    for sink in grid.sinks:
        table[sink] = {}
        for strategy in grid.strategies:
            curve = [(r["work_per_slice_ns"], r["efficiency"]) for r in rows
                     if r["strategy"] == strategy and r["sink"] == sink and r["workers"] == top
                     and r["efficiency"] is not None]
            table[sink][strategy] = metg(curve) | {"workers": top}
    return table
