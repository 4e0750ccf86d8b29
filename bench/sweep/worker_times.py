"""Where a sweep point's workers spent its timed passes: on a processor,
runnable but waiting for one, and blocked, as each worker read its own
schedstat and CPU clock right before and right after the pass
(bench/native/thread_times.hpp). Pure functions of the harness's replies."""

from bench import stats
from bench.render.tables import markdown_table

# The components, in the order the tables show them, and their headings.
COMPONENTS = (("on_cpu_ns", "on a processor"), ("waiting_ns", "waiting for one"), ("blocked_ns", "blocked"))
NOT_READ = "its threads cannot be reached one by one (oneTBB's arena), so its workers did not read their times"


def summarize_point(passes, timed_passes):
    """The point's `worker_times`: of the `timed_passes` checked timed passes,
    `passes` are those whose reply carried the workers' times ({"threads",
    "on_cpu_ns", "waiting_ns", "blocked_ns"}, sums over the workers). The
    median of each sum over the passes, per worker, and the shares of the
    three medians in their total; None values and the reason when no pass
    carried them."""
    if not passes:
        return {"passes": 0, "threads": None, "per_worker_ns": None, "shares": None,
                "not_recorded": NOT_READ if timed_passes else "no timed pass"}
    threads = passes[0]["threads"]
    medians = {name: stats.median([p[name] for p in passes]) for name, _ in COMPONENTS}
    whole = sum(medians.values())
    switches = [p.get("voluntary_switches") for p in passes]
    return {"passes": len(passes), "threads": threads, "unit": "ns",
            "voluntary_switches": None if None in switches else stats.median(switches),
            **{name: medians[name] for name, _ in COMPONENTS},
            "per_worker_ns": {name: medians[name] / threads for name, _ in COMPONENTS},
            "shares": {name: medians[name] / whole if whole else None for name, _ in COMPONENTS},
            "not_recorded": None}


def csv_columns(entry):
    """The point's three median sums as results columns (empty when not read)."""
    entry = entry or {}
    return {f"workers_{name}": entry.get(name) for name, _ in COMPONENTS}


CSV_COLUMNS = tuple(f"workers_{name}" for name, _ in COMPONENTS)


def _cell(entry, name):
    us = entry["per_worker_ns"][name] / 1000
    share = entry["shares"][name]
    return f"{us:.3g} us ({'-' if share is None else f'{100 * share:.0f}%'})"


def markdown_section(rows):
    """sweep.md's table of every point's decomposition: per worker, the
    median time of a timed pass in each component and its share; "" when no
    point carried them."""
    shown = [r for r in rows if (r.get("worker_times") or {}).get("passes")]
    if not shown:
        return ""
    header = ["strategy", "workers", "n", "sink", *(f"{heading} us/worker (share)" for _, heading in COMPONENTS)]
    body = [[r["strategy"], r["workers"], r["n"], r["sink"], *(_cell(r["worker_times"], name) for name, _ in COMPONENTS)]
            for r in shown]
    missing = sorted({r["strategy"] for r in rows if not (r.get("worker_times") or {}).get("passes")})
    note = ("Each worker reads its own schedstat and CPU clock right before and right after each timed pass, "
            "outside it; blocked is the rest of the wall time between its two readings. Medians over the "
            "point's timed passes.")
    if missing:
        note += f" Not read: {', '.join(missing)} ({NOT_READ})."
    return "\n".join(["## Where the workers' time went", "", markdown_table(header, body), "", note])
