"""Rendering: the tables (terminal and markdown), results.csv, report.md and
the plots, one function per plot, from the records and their summaries."""

import csv
from pathlib import Path

from bench import catalogue, registry, stats
from bench.render import styles
from bench.render.formats import format_count as _count
from bench.render.formats import format_machine_value
from bench.render.formats import format_us as _us
from bench.render.plots import pyplot
from bench.render.tables import markdown_table, text_table, wrapped
from bench.runner import execute, microbenchmarks
from bench.runner.record import counted

# The run's counters in results.csv, each with its unit in its name: the
# workers' times summed over the workers, the process's own counts.
COUNTER_FIELDS = ["counted_threads", "workers_on_cpu_us", "workers_waiting_us", "workers_blocked_us", "user_us",
                  "system_us", "voluntary_switches", "involuntary_switches", "migrations"]
CSV_FIELDS = ["revision", "machine_id", "order", "round", "warmup", "job", "label", "checked", "timed_us",
              "timed_ms_reported", "wall_ns", "exit_status", "reason", "workers", "most_slices", "fewest_slices",
              "probe_count", "final_window", "window_halvings", "mean_in_flight", "max_in_flight", "final_ewma_raw",
              "runnable_before", "runnable_after", "runnable_during_max", "foreign_load", "stdout", "stderr",
              *COUNTER_FIELDS]

RATIO_RULE = ("ratio: the median over rounds of the scheduler's time over its twin's in the same round, with a "
              "distribution-free interval at the level given (95%, or where the rounds stop early the level of the look at "
              "which they stopped); below 1 the scheduler is faster; \"not resolved\" when the "
              "interval holds 1")


TIME_SHARE_RULE = ("Each worker's life, from its creation to its end (the library twins' pool threads: to the end of "
                   "their loop), as the kernel's schedstat splits it: on a processor, runnable but waiting for one, "
                   "and the rest blocked; medians over the job's counted runs. Switches and migrations: the whole "
                   "process's, from its rusage and (with --migrations) a perf software counter.")
COMPONENT_RULE = ("Each component as a paired ratio, the scheduler's over its twin's in the same round: median over "
                  "rounds with a distribution-free interval at the pair's level. The cause names the component of the "
                  "workers' time whose paired difference carries more than half of the difference in the "
                  "verdict's direction, with its interval clear of 0; otherwise \"no single cause\".")


def _level(confidence):
    return f"{100 * confidence:.3g}%"


def rounds_text(document, job_summaries):
    """How many rounds ran, and why a program stopped where it did."""
    rounds = document["rounds"]
    text = (f"Rounds: at most {rounds['small']} of the small job and {rounds['large']} of the large one, after one "
            "untimed, checked warm-up run of every job")
    if not rounds.get("stops_early"):
        return text.replace("at most ", "") + "."
    looks = ", ".join(map(str, rounds["looks"]["small"]))
    ran = [f"{s.job} {s.rounds}" for s in job_summaries if not s.twin and catalogue.job(s.job).timer]
    confidence = rounds["confidence"]
    return (text + f"; a program's rounds stop once each of its pairs has a verdict or an interval within "
            f"±{100 * rounds['settled_half_width']:.0f}% of its ratio, looked at after rounds {looks} of the small "
            f"job with {_level(confidence['before_the_last'])} intervals before the last round and "
            f"{_level(confidence['last']['small'])} ({_level(confidence['last']['large'])} for the large job) at "
            f"it, so that all the looks together keep the error at 5%. Rounds run: {', '.join(ran)}.")


def job_rows(job_summaries):
    header = ["job", "hands out work", "workers", "checked runs", "median us", "95% interval us", "min us", "max us",
              "program's own ms (median)", "slices/worker most", "fewest"]
    rows = []
    for s in job_summaries:
        job = catalogue.job(s.job)
        runs_text = f"{s.checked}/{s.rounds}" + (f" ({s.failed} failed)" if s.failed else "")
        if s.foreign_load_runs:
            runs_text += f", {s.foreign_load_runs} under foreign load*"
        label = s.label if not s.twin else f"  {s.label}"
        if job.timer is None:
            rows.append([label, job.how, "-", s.no_run_reason or "checked once", "", "", "", "", "", "", ""])
            continue
        if s.no_run_reason or s.median_us is None:
            rows.append([label, job.how, "-", runs_text, s.no_run_reason or "-", "", "", "", "", "", ""])
            continue
        rows.append([label, job.how, _count(s.workers), runs_text, _us(s.median_us),
                     f"{_us(s.ci_low_us)} - {_us(s.ci_high_us)}", _us(s.min_us), _us(s.max_us),
                     _count(s.reported_median_ms), _count(s.most_slices), _count(s.fewest_slices)])
    return header, rows


def pair_rows(pairs):
    header = ["scheduler", "twin", "paired rounds", "ratio", "interval", "scheduler is", "cause"]
    rows = []
    for p in pairs:
        if p.ratio is None:
            rows.append([p.scheduler, p.label, str(p.rounds), "-", "-", p.no_ratio_reason, ""])
            continue
        rows.append([p.scheduler, p.label, str(p.rounds), f"{p.ratio:.2f}",
                     f"{p.ci_low:.2f} - {p.ci_high:.2f} ({_level(p.confidence)})", p.verdict, p.cause_line or ""])
    return header, rows


# The components shown of each pair, and their headings.
COMPONENT_HEADINGS = (("on_cpu_us", "on a processor"), ("waiting_us", "waiting for one"), ("blocked_us", "blocked"),
                      ("voluntary_switches", "voluntary switches"), ("involuntary_switches", "involuntary switches"),
                      ("migrations", "migrations"))


def _ratio_cell(component):
    if not component or component.get("ratio") is None:
        return "-" if not component or not component.get("rounds") else "twin's is 0"
    return f"{component['ratio']:.2f} [{component['ci_low']:.2f}, {component['ci_high']:.2f}]"


def component_rows(pairs):
    """Each pair's components as paired ratios scheduler / twin with their
    intervals, per unit of work (the same job on both sides)."""
    header = ["scheduler", "twin", *(h for _, h in COMPONENT_HEADINGS)]
    rows = [[p.scheduler, p.label, *(_ratio_cell(p.components.get(n)) for n, _ in COMPONENT_HEADINGS)]
            for p in pairs if p.components]
    return header, rows


def _median_of(records, name):
    values = [r.counters[name] for r in records if r.counters and r.counters.get(name) is not None]
    return stats.median(values) if values else None


def time_share_rows(job_summaries, records):
    """Per job, the median run's workers' times per worker and their shares of
    the workers' lives, and the process's counts."""
    header = ["job", "counted workers", "on a processor us/worker", "waiting us/worker", "blocked us/worker",
              "shares cpu/wait/blocked", "voluntary switches", "involuntary switches", "migrations"]
    rows = []
    for s in job_summaries:
        runs = counted(records, s.job)
        threads = _median_of(runs, "threads")
        if not threads:
            continue
        parts = [_median_of(runs, c) / threads for c in ("on_cpu_us", "waiting_us", "blocked_us")]
        whole = sum(parts) or 1
        migrations = _median_of(runs, "migrations")
        rows.append([s.label if not s.twin else f"  {s.label}", _count(threads), *(_us(v) for v in parts),
                     "/".join(f"{100 * v / whole:.0f}%" for v in parts), _count(_median_of(runs, "voluntary_switches")),
                     _count(_median_of(runs, "involuntary_switches")),
                     "not recorded" if migrations is None else _count(migrations)])
    return header, rows


def window_rows(records):
    header = ["round", "us", "probe count", "workers", "final window", "halvings", "mean in flight",
              "most in flight", "runnable before/after", "most runnable during", "foreign load"]
    rows = []
    for r in records:
        if r.job != "window_sort" or r.warmup:
            continue
        before = (r.load_before or {}).get("runnable")
        after = (r.load_after or {}).get("runnable")
        during = (r.load_during or {}).get("runnable_max")
        load = f"{_count(before)}/{_count(after)}"
        if not r.checked:
            rows.append([str(r.round), "failed: " + r.reason, "", "", "", "", "", "", load, _count(during),
                         "*" if r.foreign_load else ""])
            continue
        rows.append([str(r.round), _us(r.timed_us), str(r.probe_count), str(r.workers), str(r.final_window),
                     str(r.window_halvings), f"{r.mean_in_flight:.1f}", str(r.max_in_flight), load, _count(during),
                     "*" if r.foreign_load else ""])
    return header, rows


def failure_lines(records):
    return [f"{r.job} {'warm-up' if r.warmup else f'round {r.round}'}: {r.reason}"
            + (f" (output: {r.stdout})" if r.stdout else "") for r in records if not r.checked]


def probe_text(probe):
    if probe["bounded"]:
        return (f"window_sort's thread probe bounded by an address-space limit of "
                f"{probe['address_space_bytes'] >> 20} MiB")
    return "window_sort's thread probe unbounded (--full-probe)"


FOREIGN_RULE = (f"* foreign load: at least {execute.FOREIGN_SHARE:.0%} of the cores (and at least 2) had runnable "
                "threads just before or just after the run, none of them the run's")


def _terminal_label(text):
    return text.replace(" (default wait)", "")


def _columns(table, names):
    """The named columns of (header, rows), in that order."""
    header, rows = table
    keep = [header.index(n) for n in names]
    return [header[i] for i in keep], [[row[i] for i in keep] for row in rows]


def table_text(document, job_summaries, pairs, records):
    """What the terminal shows: the tables of report.md with the columns a
    reader needs first, within TERMINAL_WIDTH; report.md has every column."""
    header, rows = _columns(job_rows(job_summaries), ["job", "workers", "checked runs", "median us",
                                                      "95% interval us"])
    rows = [[_terminal_label(r[0]), *r[1:]] for r in rows]
    # A job without a time gives its reason below the table, whole.
    reasons = []
    for row, s in zip(rows, job_summaries):
        if s.no_run_reason and catalogue.job(s.job).timer is not None:
            reasons.append(f"{s.job}: {s.no_run_reason}")
            row[3] = f"see note {len(reasons)}"
    parts = [text_table(header, rows), *(wrapped(f"{i}. {r}") for i, r in enumerate(reasons, 1)),
             wrapped("times: the interval from the first worker's start to the last join, in microseconds, from "
                     "checked runs of the timed rounds; interval: 95% of the median, from its order statistics"),
             wrapped(rounds_text(document, job_summaries))]
    if pairs:
        pair_header = ["scheduler", "twin", "ratio [interval]", "scheduler is"]
        pair_lines = []
        for p in pairs:
            if p.ratio is None:
                pair_lines.append([p.scheduler, _terminal_label(p.label), "-", p.no_ratio_reason])
            else:
                pair_lines.append([p.scheduler, _terminal_label(p.label),
                                   f"{p.ratio:.2f} [{p.ci_low:.2f}, {p.ci_high:.2f}] {_level(p.confidence)}",
                                   p.verdict.replace("fewer than ", "< ")])
        parts += ["", "Each scheduler against its library twins", text_table(pair_header, pair_lines),
                  wrapped(RATIO_RULE)]
        caused = [p for p in pairs if p.cause_line]
        if caused:
            parts += ["", "Why: where the workers' time went (docs/measurement.md)",
                      *(wrapped(f"{p.scheduler} vs {_terminal_label(p.label)}: {p.cause_line}") for p in caused)]
    table = window_rows(records)
    if table[1]:
        header, rows = _columns(table, ["round", "us", "workers", "halvings", "mean in flight",
                                        "runnable before/after", "foreign load"])
        failures = []
        for row in rows:
            if row[1].startswith("failed: "):
                failures.append(f"round {row[0]}: {row[1]}")
                row[1] = "failed"
        parts += ["", wrapped(probe_text(document["probe"]) + "; halvings: chunk lines whose window is below the "
                              "one before"), text_table(header, rows), *map(wrapped, failures), wrapped(FOREIGN_RULE)]
    return "\n".join(parts)


def _csv_value(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def _counter_columns(counters):
    counters = counters or {}
    return {"counted_threads": counters.get("threads"),
            **{f"workers_{c}": counters.get(c) for c in ("on_cpu_us", "waiting_us", "blocked_us")},
            **{c: counters.get(c) for c in COUNTER_FIELDS[4:]}}


def write_csv(path, records, machine):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_FIELDS)
        writer.writeheader()
        for r in records:
            row = {k: v for k, v in r.to_json().items() if k in CSV_FIELDS}
            row.update(revision=machine.get("git_revision"), machine_id=machine.get("machine_id"),
                       runnable_before=(r.load_before or {}).get("runnable"),
                       runnable_after=(r.load_after or {}).get("runnable"),
                       runnable_during_max=(r.load_during or {}).get("runnable_max"), **_counter_columns(r.counters))
            writer.writerow({k: _csv_value(row.get(k)) for k in CSV_FIELDS})


def _median_run(records):
    """The checked run whose time is the median (the lower of an even count)."""
    ordered = sorted(records, key=lambda r: r.timed_us)
    return ordered[(len(ordered) - 1) // 2]


def _job_colour(job):
    """A job's colour: its strategy's family (bench/render/styles.py)."""
    try:
        return styles.style(job.strategy)[0] if job.strategy else "tab:grey"
    except KeyError:
        return "tab:grey"


def plot_times(plt, out, jobs, records):
    groups = [[j for j in jobs if j.size == size and j.timer and counted(records, j.key)] for size in
              ("small", "large")]
    groups = [g for g in groups if g]
    if not groups:
        return None
    # One row per job, read left to right: labels stay horizontal and whole.
    fig, axes = plt.subplots(len(groups), 1, figsize=(10, 1.4 + 0.42 * sum(len(g) for g in groups)), squeeze=False,
                             gridspec_kw={"height_ratios": [len(g) + 1 for g in groups]})
    for ax, group in zip(axes[:, 0], groups):
        values = [[r.timed_us / 1000 for r in counted(records, j.key)] for j in group]
        positions = list(range(len(group), 0, -1))
        ax.boxplot(values, positions=positions, vert=False, widths=0.5, showfliers=False,
                   medianprops={"color": "black"})
        for y, job, v in zip(positions, group, values):
            ax.scatter(v, [y + 0.08 * ((k % 5) - 2) for k in range(len(v))], s=9, alpha=0.6, zorder=3,
                       color=_job_colour(job))
        ax.set_yticks(positions, [("    " if j.is_twin else "") + j.label for j in group], fontsize=9)
        ax.set_xlabel("timed interval (ms)")
        ax.set_xlim(left=0)
        ax.grid(axis="x", alpha=0.3)
        ax.set_title("500,000 slices of 10 x 10" if group[0].size == "large" else "500 slices of 6 x 6, 4 workers",
                     fontsize=10)
    fig.suptitle("Timed interval of every job (box: quartiles; dots: checked runs, coloured by scheduler family)",
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(out / "times.png", dpi=110)
    plt.close(fig)
    return ("Timed runs", "times.png",
            "Each dot is one checked run's interval from the first worker's start to the last join; the box spans "
            "the middle half, the line is the median. Each scheduler stands above its library twins, in its "
            "family's colour.")


def plot_ratios(plt, out, pairs):
    shown = [p for p in pairs if p.ratio is not None]
    if not shown:
        return None
    fig, ax = plt.subplots(figsize=(10, 0.4 * len(shown) + 1.6))
    y = list(range(len(shown)))[::-1]
    for yi, p in zip(y, shown):
        colour = {"faster": "tab:green", "slower": "tab:red"}.get(p.verdict, "tab:grey")
        ax.errorbar(p.ratio, yi, xerr=[[p.ratio - p.ci_low], [p.ci_high - p.ratio]], fmt="o", color=colour,
                    capsize=3)
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_yticks(y, [f"{p.scheduler} / {p.label}" for p in shown], fontsize=8)
    ax.set_xscale("log")
    low = min(min(p.ci_low for p in shown), 0.5)
    high = max(max(p.ci_high for p in shown), 2)
    ticks = [t for t in (0.125, 0.25, 0.5, 1, 2, 4, 8, 16) if low / 1.5 <= t <= high * 1.5]
    ax.set_xticks(ticks, [f"{t:g}" for t in ticks])
    ax.minorticks_off()
    ax.set_xlabel("scheduler's time / twin's time in the same round: median and interval (log scale)")
    ax.set_title("Each scheduler against its library twins (left of 1: the scheduler is faster)", fontsize=10)
    ax.grid(axis="x", alpha=0.3, which="both")
    fig.tight_layout()
    fig.savefig(out / "ratios.png", dpi=110)
    plt.close(fig)
    return ("Paired ratios", "ratios.png",
            "Green: the scheduler is faster, red: slower, grey: not resolved (the interval holds 1).")


def plot_window(plt, out, records):
    windows = counted(records, "window_sort")
    if not windows:
        return None
    run = _median_run(windows)
    chunks = run.figures["chunks"]
    x = list(range(len(chunks)))
    processors = run.figures["processors"]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 6.5), sharex=True)
    top.step(x, [c["cwnd"] for c in chunks], where="post", label="contention window", linewidth=1)
    top.step(x, [c["in_flight"] for c in chunks], where="post", label="chunks in flight", linewidth=0.8, alpha=0.7)
    top.axhline(run.figures["workers"], color="grey", linestyle=":", label="worker threads")
    top.set_ylabel("chunks")
    top.legend(loc="upper right", fontsize=8)
    top.set_title(f"window_sort round {run.round} (median time): the window as each chunk was claimed")
    bottom.plot(x, [c["ewma_raw"] for c in chunks], linewidth=0.8, color="tab:green", label="smoothed reading")
    bottom.axhline(processors, color="tab:red", linestyle="--",
                   label=f"processors online ({processors}, window_sort's count): above halves")
    bottom.set_ylabel("runnable threads")
    bottom.set_xlabel("chunk (100 slices each), in claim order")
    bottom.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "window.png", dpi=110)
    plt.close(fig)
    return ("window_sort's contention window", "window.png",
            "Top: the window climbs by one per finished chunk (additive increase) and drops by half whenever the "
            "smoothed reading below stands above the processor count (multiplicative decrease); chunks in flight "
            "never exceed it. Bottom: the monitor's smoothed reading: the runnable threads of other processes and at "
            "most as many of window_sort's own as there are processors (docs/monitor.md).")


def plot_pace_chunks(plt, out, records):
    paces = counted(records, "pace_sort")
    if not paces:
        return None
    run = _median_run(paces)
    claims = sorted(run.figures["claims"], key=lambda c: c["start"])
    fig, ax = plt.subplots(figsize=(10, 4.5))
    for worker in sorted({c["worker"] for c in claims}):
        mine = [c for c in claims if c["worker"] == worker]
        ax.bar([c["start"] for c in mine], [c["chunk"] for c in mine], width=[c["chunk"] for c in mine],
               align="edge", alpha=0.75, edgecolor="black", linewidth=0.4, label=f"worker {worker}")
    ax.set_xlabel("slice (each bar spans the slices of one claim)")
    ax.set_ylabel("chunk size (slices)")
    ax.set_yscale("log")
    ax.set_title(f"pace_sort round {run.round} (median time): chunk sizes claim by claim")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "pace_chunks.png", dpi=110)
    plt.close(fig)
    return ("pace_sort's chunks", "pace_chunks.png",
            "Every claim as a bar over the slices it took, as tall as its chunk: the first four are fair shares of "
            "what is left (125, 93, 70, 53), later ones shrink with what remains and grow for workers faster than "
            "the mean.")


def plot_balance(plt, out, jobs, records):
    programs = [j for j in jobs if not j.is_twin and j.timer and counted(records, j.key)]
    if not programs:
        return None
    from matplotlib.ticker import MaxNLocator

    fig, axes = plt.subplots(len(programs), 1, figsize=(12, 2.3 * len(programs) + 0.8), squeeze=False)
    for ax, program in zip(axes[:, 0], programs):
        # The scheduler and its twins, each in the run of its median time.
        family = [program] + [j for j in jobs if j.twin_of == program.key and j.timer and counted(records, j.key)]
        width = 0.8 / len(family)
        for i, job in enumerate(family):
            run = _median_run(counted(records, job.key))
            counts = (run.figures or {}).get("slices_per_worker") or []
            if not counts:
                continue
            # The spinning twins hatched: they share their sleeping sibling's colour.
            ax.bar([w - 0.4 + width * (i + 0.5) for w in range(len(counts))], counts, width=width,
                   color=_job_colour(job), alpha=1.0 if i == 0 else 0.55, hatch="///" if job.spinning else None,
                   edgecolor="white" if job.spinning else None, linewidth=0, label=job.label)
        ax.set_title(f"{program.label} and its twins", fontsize=10)
        ax.set_ylabel("slices sorted", fontsize=9)
        ax.set_ylim(bottom=0)
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    axes[-1][0].set_xlabel("worker")
    fig.suptitle("Slices per worker in each job's run of median time")
    fig.tight_layout()
    fig.savefig(out / "balance.png", dpi=110)
    plt.close(fig)
    return ("Load balance", "balance.png",
            "Slices each worker sorted in the run of median time: each scheduler (solid) beside its twins "
            "(lighter); an even share is the slices over the workers.")


def draw_plots(out, jobs, records, pairs):
    """Writes the PNG plots into out; returns [(title, file name, caption)]."""
    plt = pyplot()
    drawn = [plot_times(plt, out, jobs, records), plot_ratios(plt, out, pairs), plot_window(plt, out, records),
             plot_pace_chunks(plt, out, records), plot_balance(plt, out, jobs, records)]
    return [d for d in drawn if d]


def sub_report_links(folder, staging):
    """Markdown links to the reports of their own that the new report holds,
    those it made (in staging) and those it carries over from the folder:
    every kind that has a title in the main report."""
    return [f"- {k.title}: [{k.name}/{k.page}]({k.name}/{k.page})" for k in registry.inside_main_report()
            if k.title and k.page and ((Path(staging) / k.name / k.page).is_file() or
                                       (Path(folder) / k.name / k.page).is_file())]


def write_markdown(path, document, job_summaries, pairs, records, plots, links=()):
    machine = document["machine"]
    lines = ["# Scheduling suite report", ""]
    if links:
        lines += ["**Other reports in this folder**", ""] + list(links) + [""]
    if document["warnings"]:
        lines += ["**Warnings**", ""] + [f"- {w}" for w in document["warnings"]] + [""]
    lines += ["| machine | |", "|---|---|"]
    lines += [f"| {key.replace('_', ' ')} | {format_machine_value(key, value)} |"
              for key, value in machine.items() if key != "frequencies_mhz"]
    lines += ["", rounds_text(document, job_summaries),
              "", "## Timed runs", "", markdown_table(*job_rows(job_summaries)), "",
              "Times: the interval from the first worker's start to the last join, in microseconds, measured from "
              "outside the suite's programs by the preloaded timer (the library twins time their loop themselves) "
              "and checked against the whole milliseconds each prints. Interval: 95% of the median, from its order statistics."]
    if pairs:
        lines += ["", "## Against the library twins", "", markdown_table(*pair_rows(pairs)), "", RATIO_RULE + "."]
        header, rows = component_rows(pairs)
        if rows:
            lines += ["", "## Where the workers' time went", "", markdown_table(*time_share_rows(job_summaries, records)),
                      "", TIME_SHARE_RULE, "", markdown_table(header, rows), "", COMPONENT_RULE]
    header, rows = window_rows(records)
    if rows:
        lines += ["", "## window_sort run by run", "", probe_text(document["probe"]) + ".", "",
                  markdown_table(header, rows), "", FOREIGN_RULE + "."]
    failures = failure_lines(records)
    if failures:
        lines += ["", "## Runs that failed their check", ""] + [f"- {f}" for f in failures]
    if document.get("micro"):
        lines += ["", "## Microbenchmarks", "", document["micro_note"], "", markdown_table(*microbenchmarks.rows(document["micro"]))]
    for title, file_name, caption in plots:
        lines += ["", f"## {title}", "", f"![{title}]({file_name})", "", caption]
    path.write_text("\n".join(lines) + "\n")
