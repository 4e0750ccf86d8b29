"""The interference report: interfere.json, interfere.csv, interfere.md and
the two plots."""

import csv

from bench import catalogue, registry, stats
from bench.interfere import time_shares
from bench.interfere.blocks import MIN_CORUNNER_INTERVAL_US
from bench.interfere.plan import is_long
from bench.render import styles
from bench.render.formats import format_ms as _fmt_ms
from bench.render.tables import markdown_table, text_table
from bench.render.plots import pyplot, wrapped_suptitle
from bench.runner import machine, outdir


def _label(key):
    return catalogue.job(key).label


def csv_row(scenario, r):
    w = r.window or {}
    return {
        "scenario": r.scenario, "corunners": scenario.corunners, "quota_pct": scenario.quota_pct,
        "job": r.job, "round": r.round, "checked": "true" if r.checked else "false", "reason": r.reason,
        "timed_us": r.timed_us, "timed_ms_reported": r.timed_ms_reported, "observed_us": r.observed_us,
        "wall_ns": r.wall_ns,
        "corunner_units_per_s_during": r.rate_during, "corunner_units_per_s_alone": r.rate_alone, "corunner_kept": r.kept, "corunner_lost_ms": r.lost_ms,
        "window_halvings": w.get("window_halvings"), "final_window": w.get("final_window"),
        "mean_in_flight": w.get("mean_in_flight"), "mean_reading": w.get("mean_reading"),
        "counted_threads": (r.counters or {}).get("threads"),
        # The workers' times, summed over the workers (us).
        **{f"workers_{name}": (r.counters or {}).get(name) for name, _, _ in time_shares.COMPONENTS},
    }


CSV_COLUMNS = ("scenario", "corunners", "quota_pct", "job", "round", "checked", "reason", "timed_us",
               "timed_ms_reported", "observed_us", "wall_ns", "corunner_units_per_s_during", "corunner_units_per_s_alone",
               "corunner_kept", "corunner_lost_ms", "window_halvings", "final_window", "mean_in_flight",
               "mean_reading", "counted_threads", "workers_on_cpu_us", "workers_waiting_us", "workers_blocked_us")


def write_csv(path, scenarios, records):
    """One row per run."""
    by_id = {s.id: s for s in scenarios}
    rows = [csv_row(by_id[r.scenario], r) for r in records]
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_COLUMNS)
        writer.writeheader()
        writer.writerows({key: _num(value) for key, value in row.items()} for row in rows)


def _num(value):
    if value is None:
        return ""
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def samples(scenarios, records):
    """The report's samples: one per program and scenario, keyed by id."""
    result = []
    for s in scenarios:
        for program in dict.fromkeys(r.job for r in records if r.scenario == s.id):
            ok = [r for r in records if r.scenario == s.id and r.job == program and r.checked]
            if ok:
                workers = [r.workers for r in ok if r.workers]
                result.append({"id": f"interfere/{s.id}/{program}", "unit": "us",
                               "values": [r.timed_us for r in ok], "label": f"{_label(program)}, {s.label}",
                               **({"workers": round(stats.median(workers))} if workers else {})})
    return result


def build_document(machine_info, scenarios, skipped, blocks, records, corunner_info):
    document = {
        **outdir.header(registry.kind("interfere")),
        "machine": machine_info,
        "samples": samples(scenarios, records),
        "corunner": corunner_info,
        "scenarios": [],
    }
    for s in scenarios:
        block = blocks.get(s.id)
        entry = {"id": s.id, "label": s.label, "corunners": s.corunners, "quota_pct": s.quota_pct}
        if s.id in skipped:
            entry["skipped"] = skipped[s.id]
        if block:
            entry["load"] = block["loads"]
            entry["programs"] = block["summary"]
            entry["runs"] = [_record_json(r, keep_trace=r is _first_window_run(records, s.id))
                             for r in records if r.scenario == s.id]
        document["scenarios"].append(entry)
    return document


def _first_window_run(records, scenario_id):
    return next((r for r in records if r.scenario == scenario_id and r.job == "window_sort" and r.checked), None)


def _record_json(r, keep_trace):
    """A run's figures; window_sort's chunk-by-chunk trace only for the run
    that window_under_load.png draws."""
    data = r.to_json()
    data["kept"] = r.kept
    data["lost_ms"] = r.lost_ms
    if data["window"] and not keep_trace:
        data["window"] = {k: v for k, v in data["window"].items() if k != "trace"}
    return data


# An interval needs this many readings; fewer show the median alone.
MIN_READINGS_FOR_INTERVAL = 3
# Why a cell is blank, or shows no interval: each table's footnotes.
CELL_NOTES = {
    "quiet": "the quiet scenario: no co-runners, and the one the slowdowns are measured against",
    "no run": "no checked run",
    "quota": "no co-runners beside a CPU quota",
    "no quiet": "no checked run in the quiet scenario to compare with",
    "unmeasured": "no co-runner reading: both ends of each timed part reached the runner less than "
                  f"{MIN_CORUNNER_INTERVAL_US} us apart",
    "few": f"fewer than {MIN_READINGS_FOR_INTERVAL} readings: the median alone, no interval",
}


def _fmt_timed(t, scale=1000):
    """A median [low, high] of microseconds (`scale` 1000) or ms (1), in ms;
    (text, note) with the note's key where it shows no interval."""
    ms = [_fmt_ms(t[k] * 1000 / scale) for k in ("median", "low", "high")]
    if t.get("n", MIN_READINGS_FOR_INTERVAL) < MIN_READINGS_FOR_INTERVAL:
        return f"{ms[0]} ms", "few"
    return f"{ms[0]} ms [{ms[1]}, {ms[2]}]", None


def _fmt_ratio(r):
    if r.get("n", MIN_READINGS_FOR_INTERVAL) < MIN_READINGS_FOR_INTERVAL:
        return f"{r['ratio']:.2f}x", "few"
    return f"{r['ratio']:.2f}x [{r['low']:.2f}, {r['high']:.2f}]", None


def _fmt_kept(k):
    if k.get("n", MIN_READINGS_FOR_INTERVAL) < MIN_READINGS_FOR_INTERVAL:
        return f"{100 * k['median']:.0f}%", "few"
    return f"{100 * k['median']:.0f}% [{100 * k['low']:.0f}, {100 * k['high']:.0f}]", None


SCENARIO_HEADER = ["program", "timed run (median [95% CI])", "slowdown vs quiet", "co-runner throughput kept",
                   "co-runners' work lost"]


def _cells(scenario, entry):
    """(text, note key or None) of each figure of a program's row."""
    if not entry.get("timed"):
        return [("-", "no run")] * 4
    timed = _fmt_timed(entry["timed"])
    if scenario.quiet:
        return [timed, ("-", "quiet"), ("-", "quiet"), ("-", "quiet")]
    slowdown = _fmt_ratio(entry["slowdown"]) if entry.get("slowdown") else ("-", "no quiet")
    if not scenario.corunners:
        return [timed, slowdown, ("-", "quota"), ("-", "quota")]
    if not entry.get("kept"):
        return [timed, slowdown, ("-", "unmeasured"), ("-", "unmeasured")]
    return [timed, slowdown, _fmt_kept(entry["kept"]), _fmt_timed(entry["lost_ms"], scale=1)]


def scenario_rows(scenario, summary):
    """The table's rows, each blank or interval-less cell marked with its
    footnote's number, and the footnotes."""
    notes, rows = [], []
    for program, entry in summary.items():
        row = [_label(program)]
        for text, note in _cells(scenario, entry):
            if note and note not in notes:
                notes.append(note)
            row.append(f"{text} ({notes.index(note) + 1})" if note else text)
        rows.append(row)
    return rows, [f"({i}) {CELL_NOTES[note]}" for i, note in enumerate(notes, 1)]


def scenario_table(scenario, summary, markdown=True):
    """A scenario's programs, as Markdown for interfere.md or as aligned text
    for the terminal, with the footnotes of its blank cells."""
    rows, notes = scenario_rows(scenario, summary)
    if markdown:
        return markdown_table(SCENARIO_HEADER, rows) + ("\n\n" + "\n\n".join(notes) if notes else "")
    return text_table(["program", "timed run [95% CI]", "vs quiet", "co-runners kept", "work lost"],
                      rows) + ("\n" + "\n".join(notes) if notes else "")


def window_table(blocks, scenarios):
    """Per scenario, every program that ran window_sort's gate (window_sort,
    and its monitor's candidates where they ran)."""
    rows = []
    for s in scenarios:
        for program, entry in blocks.get(s.id, {}).get("summary", {}).items():
            w = entry.get("window")
            if w:
                rows.append([s.label, _label(program), w["workers"], f"{w['window_halvings']:.0f}",
                             f"{w['final_window']:.0f}", f"{w['mean_in_flight']:.2f}", f"{w['mean_reading']:.2f}",
                             f"{w['max_reading']:.2f}"])
    if not rows:
        return ""
    return markdown_table(["scenario", "program", "workers", "halvings", "final window", "mean chunks in flight",
                           "mean reading", "largest reading"], rows)


def load_text(sample):
    """A sample_load() reading; "-" for a figure /proc/loadavg did not give."""
    runnable, loadavg = sample["runnable"], sample["loadavg_1m"]
    return (f"{'-' if runnable is None else runnable} runnable, "
            f"loadavg {'-' if loadavg is None else f'{loadavg:.2f}'}")


def write_markdown(path, document, scenarios, blocks, plots, failures):
    m = document["machine"]
    out = ["# Strategies under co-running load", ""]
    out.append(f"Machine `{m.get('machine_id')}` ({m.get('cpu_model')}, {m.get('online_cores')} cores), "
               f"revision {m.get('git_revision')}{' (dirty)' if m.get('git_dirty') else ''}, {m.get('date')}.")
    for warning in machine.machine_warnings(m):
        out.append(f"\n**Warning:** {warning}")
    c = document["corunner"]
    out += ["", f"Co-runners: `{c['program']}`, {c['description']}; the runner reads the programs' output at "
            f"nice {c['runner_nice']}, the programs and co-runners run at {c['programs_nice']}. *Kept* is the "
            "co-runners' throughput while the program's timed part ran over their throughput alone for an "
            "equal time right after it, median of the per-round ratios; 100% means the program took nothing "
            "from them. *Work lost* is (1 - kept) times the interval it was measured over: the co-runners' loss "
            "as ms of all of them at full rate, which puts a short greedy run and a long polite one on one "
            "scale. The timed run is the interval timer's (first worker created to last worker joined), as "
            "`tools/bench` times it. *Slowdown* is its median over the quiet scenario's (95% "
            "intervals in brackets)."]
    for f in failures:
        out.append(f"\n**Failed:** {f}")
    for s in scenarios:
        entry = next(e for e in document["scenarios"] if e["id"] == s.id)
        out += ["", f"## {s.label} (`{s.id}`)", ""]
        if "skipped" in entry:
            out.append(f"Skipped: {entry['skipped']}.")
            continue
        load = entry["load"]
        out.append(f"Load at block start: {load_text(load['start'])}; at block end: {load_text(load['end'])}.")
        out += ["", scenario_table(s, entry["programs"])]
        unmeasured = sum(1 for r in entry["runs"] if r["checked"] and s.corunners and r["kept"] is None)
        if unmeasured:
            out += ["", f"{unmeasured} runs without a co-runner reading: both ends of their timed part reached "
                    f"the runner less than {MIN_CORUNNER_INTERVAL_US} us apart."]
    programs = list(dict.fromkeys(p for s in scenarios for p in blocks.get(s.id, {}).get("summary", {})))
    section = time_shares.markdown_section(scenarios, blocks, programs)
    if section:
        out += ["", section]
    table = window_table(blocks, scenarios)
    if table:
        out += ["", "## window_sort's gate", "",
                "Median over the runs: how often the window was halved, the window at the end, the mean "
                "number of chunks in flight, and the monitor's reading of runnable threads (the gate halves "
                "the window while it is above the processor count).", "", table]
    for name, caption in plots:
        out += ["", f"![{caption}]({name})"]
    path.write_text("\n".join(out) + "\n")


def plot_interference(path, scenarios, blocks, jobs):
    """Per load, each strategy as a point: its slowdown against the
    co-runners' loss; the fixed-size job and the large job in rows of their own."""
    plt = pyplot()
    import matplotlib.ticker

    loaded = [s for s in scenarios if s.corunners and blocks.get(s.id)]
    plotted = {p.key for s in loaded for p in jobs
               if {"slowdown", "kept"} <= blocks[s.id]["summary"].get(p.key, {}).keys()}
    rows = [(title, [p for p in jobs if p.key in plotted and is_long(p) == long])
            for title, long in (("fixed-size job (500 slices, 4 workers)", False),
                                ("large job (500,000 slices)", True))]
    rows = [row for row in rows if row[1]]
    if not rows:
        return False
    width = max(6.0 * len(loaded), 8.0)
    fig, axes = plt.subplots(len(rows), len(loaded), figsize=(width, 4.4 * len(rows) + 1.0),
                             squeeze=False, sharex=True)
    ratio_format = matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:.2g}x")
    for (title, programs), row in zip(rows, axes):
        for ax, s in zip(row, loaded):
            for p in programs:
                e = blocks[s.id]["summary"].get(p.key, {})
                if p.key not in plotted or "kept" not in e:
                    continue
                colour, marker = styles.family_colour(p.strategy), styles.style(p.strategy)[2]
                k, d = e["kept"], e["slowdown"]
                x = 100 * (1 - k["median"])
                ax.errorbar(x, d["ratio"], xerr=[[x - 100 * (1 - k["high"])], [100 * (1 - k["low"]) - x]],
                            yerr=[[d["ratio"] - d["low"]], [d["high"] - d["ratio"]]], fmt="none", ecolor=colour,
                            alpha=0.35, lw=1)
                ax.plot(x, d["ratio"], marker, color=colour, mfc="white" if p.is_twin else colour, ms=8,
                        mew=1.5)
                ax.annotate(p.label, (x, d["ratio"]), xytext=(5, 4), textcoords="offset points", fontsize=7,
                            color=colour)
            ax.axhline(1, color="grey", lw=0.8, ls=":")
            ax.axvline(0, color="grey", lw=0.8, ls=":")
            # Room for the labels beside the rightmost and topmost points.
            ax.margins(x=0.3, y=0.15)
            ax.set_yscale("log")
            ax.yaxis.set_major_formatter(ratio_format)
            ax.yaxis.set_minor_formatter(ratio_format)
            ax.tick_params(axis="y", which="minor", labelsize=7)
            ax.set_title(f"{s.label}: {title}", fontsize=9)
            ax.grid(alpha=0.3, which="both")
        row[0].set_ylabel("slowdown against quiet (x, log)")
    for ax in axes[-1]:
        ax.set_xlabel("co-runners' throughput lost while it ran (%)")
    wrapped_suptitle(fig, "What each strategy gains and what it takes: lower left is fast and polite. "
                     "Filled: scheduler, hollow: its library twin (same colour); bars: 95% intervals", 10, 0.93)
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def window_run_title(scenario, r):
    w = r.window
    return (f"{scenario.label}: {_fmt_ms(r.timed_us)} ms, {w['window_halvings']} halvings, "
            f"final window {w['final_window']}")


def plot_window_under_load(path, scenarios, blocks, records):
    """window_sort's window and reading through one run at each load."""
    plt = pyplot()

    shown = [(s, _first_window_run(records, s.id)) for s in scenarios if _first_window_run(records, s.id)]
    if not shown:
        return False
    fig, axes = plt.subplots(len(shown), 1, figsize=(10, 2.3 * len(shown) + 0.6), squeeze=False, sharex=True)
    for ax, (s, r) in zip(axes[:, 0], shown):
        w = r.window
        cwnd, reading = w["trace"]["cwnd"], w["trace"]["ewma_raw"]
        ax.step(range(len(cwnd)), cwnd, where="post", color="tab:blue", lw=1.6, label="window (cwnd)")
        ax.set_ylabel("window", color="tab:blue")
        ax.set_ylim(0, max(max(cwnd), w["workers"]) * 1.08)
        twin = ax.twinx()
        twin.plot(range(len(reading)), reading, color="tab:red", lw=0.8, alpha=0.8, label="reading (ewma_raw)")
        twin.axhline(w["processors"], color="tab:red", ls="--", lw=0.8)
        twin.set_ylabel("reading", color="tab:red")
        # Spikes of the reading would flatten the rest: the axis leaves out its top 1%.
        top = sorted(reading)[int(0.99 * (len(reading) - 1))]
        twin.set_ylim(0, max(top, w["processors"]) * 1.15)
        # The window in front of the reading, so a window held at 1 stays visible.
        ax.set_zorder(twin.get_zorder() + 1)
        ax.patch.set_visible(False)
        ax.set_title(window_run_title(s, r), fontsize=9, loc="left")
    axes[-1, 0].set_xlabel("chunk (claim order)")
    fig.suptitle("window_sort's window (blue) and runnable-thread reading (red; dashed: processor count)")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
