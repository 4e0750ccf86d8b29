"""Where each strategy's workers spent their time at each load: on a
processor, runnable but waiting for one, blocked (the runs' `counters`,
bench/runner/thread_counters.py), and how the shares move as co-runners are
added. Pure functions of the records and summaries, and the plot."""

from bench import catalogue, stats
from bench.render import styles
from bench.render.plots import pyplot, wrapped_suptitle
from bench.render.tables import markdown_table

# The workers' times, in the order they stack, with their names and colours.
COMPONENTS = (("on_cpu_us", "on a processor", "#4daf4a"), ("waiting_us", "waiting for a processor", "#e41a1c"),
              ("blocked_us", "blocked", "#bdbdbd"))
SWITCHES = ("voluntary_switches", "involuntary_switches")


def _counted(records):
    return [r.counters for r in records if r.checked and r.counters and r.counters.get("threads")
            and all(r.counters.get(name) is not None for name, _, _ in COMPONENTS)]


def decomposition(records):
    """A program's runs at one load, as its `workers_time`: the median of each
    component per worker (us) over the runs whose workers were counted, the
    shares of those medians in their total, and the median switches of the
    process; None when no run was counted."""
    counted = _counted(records)
    if not counted:
        return None
    per_worker = {name: stats.median([c[name] / c["threads"] for c in counted]) for name, _, _ in COMPONENTS}
    whole = sum(per_worker.values())
    entry = {"runs": len(counted), "threads": stats.median([c["threads"] for c in counted]), "unit": "us",
             "per_worker_us": per_worker,
             "shares": {name: (v / whole if whole else None) for name, v in per_worker.items()}}
    for name in SWITCHES:
        values = [c[name] for c in counted if c.get(name) is not None]
        entry[name] = stats.median(values) if values else None
    return entry


def _load_scenarios(scenarios):
    """The quiet scenario and the co-runner loads (ascending, as they run): the plot's x axis."""
    return [s for s in scenarios if s.quota_pct is None]


def plot_data(scenarios, summaries, key):
    """(co-runner counts, {component: share at each}) of one program over the
    loads at which its workers were counted; ([], {}) when at none."""
    loads, shares = [], {name: [] for name, _, _ in COMPONENTS}
    for s in _load_scenarios(scenarios):
        entry = summaries.get(s.id, {}).get("summary", {}).get(key, {}).get("workers_time")
        if not entry or None in entry["shares"].values():
            continue
        loads.append(s.corunners)
        for name, _, _ in COMPONENTS:
            shares[name].append(entry["shares"][name])
    return (loads, shares) if loads else ([], {})


TABLE_HEADER = ["program", "scenario", "runs", "workers", *(f"{label} us/worker (share)" for _, label, _ in COMPONENTS),
                "voluntary switches", "involuntary switches"]


def _switches(value):
    return "-" if value is None else f"{value:,.0f}"


def table_rows(scenarios, summaries, programs):
    """One row per program and scenario whose workers were counted, each
    program's scenarios together in the order they ran."""
    rows = []
    for key in programs:
        for s in scenarios:
            entry = summaries.get(s.id, {}).get("summary", {}).get(key, {}).get("workers_time")
            if not entry:
                continue
            cells = [f"{entry['per_worker_us'][name]:,.0f} ({100 * entry['shares'][name]:.0f}%)"
                     if entry["shares"][name] is not None else "-" for name, _, _ in COMPONENTS]
            rows.append([catalogue.job(key).label, s.label, entry["runs"], f"{entry['threads']:g}", *cells,
                         _switches(entry["voluntary_switches"]), _switches(entry["involuntary_switches"])])
    return rows


RULE = ("Each worker's life, from its creation to its end (the library loops' pool threads: to the end of their "
        "loop), split by the kernel's schedstat into time on a processor, time runnable but waiting for one, and "
        "the rest, blocked; the median per worker over the scenario's counted runs, with its share of the three. "
        "Switches: the whole process's, from its rusage.")


def markdown_section(scenarios, summaries, programs):
    """interfere.md's section on the workers' time per load; "" when no run was counted."""
    rows = table_rows(scenarios, summaries, programs)
    if not rows:
        return ""
    return "\n".join(["## Where the workers' time went, per load", "", markdown_table(TABLE_HEADER, rows), "", RULE])


def plot_time_shares(path, scenarios, summaries, jobs):
    """One panel per strategy: its workers' time as stacked shares (on a
    processor, waiting, blocked) against the co-runner count. False when no
    strategy was counted at any load."""
    shown = [(job, *plot_data(scenarios, summaries, job.key)) for job in jobs]
    shown = [(job, loads, shares) for job, loads, shares in shown if loads]
    if not shown:
        return False
    plt = pyplot()
    columns = min(4, len(shown))
    rows = -(-len(shown) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(3.3 * columns + 0.6, 2.9 * rows + 0.9), squeeze=False,
                             sharey=True)
    for ax, (job, loads, shares) in zip(axes.flat, shown):
        positions = range(len(loads))
        bottom = [0.0] * len(loads)
        for name, label, colour in COMPONENTS:
            heights = [100 * v for v in shares[name]]
            ax.bar(positions, heights, bottom=bottom, color=colour, width=0.7, label=label, edgecolor="white",
                   linewidth=0.5)
            bottom = [b + h for b, h in zip(bottom, heights)]
        ax.set_xticks(list(positions), [str(k) for k in loads])
        ax.set_ylim(0, 100)
        ax.set_title(job.label, fontsize=9, color=styles.family_colour(job.strategy),
                     fontweight="normal" if job.is_twin else "bold")
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
    for ax in axes.flat[len(shown):]:
        ax.set_visible(False)
    for ax in axes[:, 0]:
        ax.set_ylabel("share of the workers' time (%)")
    for ax in axes[-1]:
        ax.set_xlabel("co-runner threads")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    top = wrapped_suptitle(fig, "Where each strategy's workers spent their time as co-runners are added "
                           "(median per worker over the runs at each load; bold: scheduler)", 10, 0.94)
    fig.legend(handles, labels, loc="upper center", ncol=len(COMPONENTS), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, top))
    fig.tight_layout(rect=(0, 0, 1, top - 0.06))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
