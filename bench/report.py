"""Tables, CSV, plots and report.md from the checked runs of tools/bench."""

import csv

import micro
import stats

NOISE_RULE = f"noisy: the median absolute deviation of the times is above {stats.NOISE_SHARE:.0%} of their median"

HOW = {
    "unit_sort": "one slice at a time, shared cursor",
    "batch_sort": "fixed chunks of 3, shared cursor",
    "deque_sort": "chunks of 2 in per-worker deques, stealing",
    "pace_sort": "adaptive chunks sized by speed",
    "window_sort": "chunks of 100 through an AIMD window",
    "row_demo": "demonstration, not timed",
}


def _median_run(runs):
    """The checked run whose time is the median (the lower one of an even count)."""
    ordered = sorted(runs, key=lambda r: r["total_ms"])
    return ordered[(len(ordered) - 1) // 2]


def summarize_programs(programs, results):
    summary = []
    for program in programs:
        runs = [r for r in results if r["program"] == program]
        ok = [r for r in runs if r["ok"]]
        entry = {"program": program, "how": HOW[program], "runs": len(runs), "failed": len(runs) - len(ok)}
        if program != "row_demo" and ok:
            entry["time_ms"] = stats.summarize([r["total_ms"] for r in ok])
            per_worker = [r["figures"]["slices_per_worker"] for r in ok]
            entry["workers"] = stats.median([len(p) for p in per_worker])
            entry["most_slices"] = stats.median([max(p) for p in per_worker])
            entry["fewest_slices"] = stats.median([min(p) for p in per_worker])
            entry["median_run"] = _median_run(ok)["run"]
        if program == "window_sort" and ok:
            entry["window_runs"] = [
                {key: r["figures"][key] for key in ("probe_count", "workers", "final_window", "window_halvings",
                                                    "mean_in_flight", "max_in_flight")} | {"run": r["run"]}
                for r in ok
            ]
        summary.append(entry)
    return summary


def compare_with_references(summary, results, references):
    """Each scheduler beside its library loops: the ratio of the medians of
    their checked runs, measured in the same interleaved rounds."""
    medians = {e["program"]: e["time_ms"]["median"] for e in summary if "time_ms" in e}
    comparison = []
    for program in medians:
        for name, _, _ in references.get(program, []):
            times = [r["total_ms"] for r in results if r["program"] == name and r["ok"]]
            runs = [r for r in results if r["program"] == name]
            if not runs:
                continue
            entry = {"program": program, "reference": name, "runs": len(runs), "failed": len(runs) - len(times),
                     "program_median_ms": medians[program]}
            if times:
                reference_median = stats.median(times)
                entry["reference_median_ms"] = reference_median
                entry["ratio"] = medians[program] / reference_median if reference_median else None
            comparison.append(entry)
    return comparison


def _reference_rows(comparison):
    header = ["program", "library loop", "runs", "program median ms", "loop median ms", "program / loop"]
    rows = []
    for c in comparison:
        runs = str(c["runs"]) + (f" ({c['failed']} failed)" if c["failed"] else "")
        ratio = c.get("ratio")
        rows.append([c["program"], c["reference"], runs, _format_number(c["program_median_ms"]),
                     _format_number(c.get("reference_median_ms")), "-" if ratio is None else f"{ratio:.2f}"])
    return header, rows


def _format_number(value):
    if value is None:
        return "-"
    if isinstance(value, float) and not value.is_integer():
        return f"{value:.1f}"
    return str(int(value))


def _rows(summary):
    header = ["program", "hands out work", "workers", "runs", "median ms", "min ms", "max ms", "noise",
              "slices/worker most", "fewest"]
    rows = []
    for e in summary:
        t = e.get("time_ms")
        runs = str(e["runs"]) + (f" ({e['failed']} failed)" if e["failed"] else "")
        if t is None:
            rows.append([e["program"], e["how"], "-", runs, "-", "-", "-", "-", "-", "-"])
            continue
        rows.append([e["program"], e["how"], _format_number(e["workers"]), runs, _format_number(t["median"]),
                     _format_number(t["min"]), _format_number(t["max"]), "noisy" if t["noisy"] else "",
                     _format_number(e["most_slices"]), _format_number(e["fewest_slices"])])
    return header, rows


def _window_rows(summary):
    header = ["run", "probe count", "worker threads", "final window", "halvings", "mean in flight",
              "most in flight"]
    rows = []
    for e in summary:
        for w in e.get("window_runs", []):
            rows.append([str(w["run"]), str(w["probe_count"]), str(w["workers"]), str(w["final_window"]),
                         str(w["window_halvings"]), f"{w['mean_in_flight']:.2f}", str(w["max_in_flight"])])
    return header, rows


def _text_table(header, rows):
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip() for line in [header, *rows]]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def probe_text(probe):
    if probe["bounded"]:
        return f"window_sort's thread probe bounded by an address-space limit of {probe['address_space_bytes'] >> 20} MiB"
    return "window_sort's thread probe unbounded (--full-probe)"


def table_text(summary, comparison, probe):
    parts = [_text_table(*_rows(summary)), NOISE_RULE]
    if comparison:
        parts += ["", "Against the nearest library loop on the same job (ratio of medians; below 1: the scheduler "
                      "is faster)", _text_table(*_reference_rows(comparison))]
    header, rows = _window_rows(summary)
    if rows:
        parts += ["", probe_text(probe) + "; halvings count the chunk lines whose window is below the one before",
                  _text_table(header, rows)]
    return "\n".join(parts)


def write_csv(path, results):
    fields = ["order", "program", "run", "ok", "total_ms", "wall_s", "exit_status", "reason", "workers",
              "most_slices", "fewest_slices", "probe_count", "final_window", "window_halvings", "mean_in_flight",
              "max_in_flight", "final_ewma_raw", "stdout", "stderr"]
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        writer.writeheader()
        for r in results:
            row = dict(r)
            figures = r.get("figures") or {}
            per_worker = figures.get("slices_per_worker")
            if per_worker:
                row.update(workers=len(per_worker), most_slices=max(per_worker), fewest_slices=min(per_worker))
            row.update({k: v for k, v in figures.items() if k in fields})
            writer.writerow(row)


def draw_plots(out, results):
    """Writes the PNG plots into out and returns [(title, file name, what it shows)]."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ok = [r for r in results if r["ok"] and r["program"] != "row_demo"]
    programs = list(dict.fromkeys(r["program"] for r in ok if "paired_with" not in r))
    jobs = list(dict.fromkeys(r["program"] for r in ok))
    pair = {r["program"]: r.get("paired_with", r["program"]) for r in ok}
    plots = []

    groups = [[j for j in jobs if pair[j] != "window_sort"], [j for j in jobs if pair[j] == "window_sort"]]
    groups = [g for g in groups if g]
    if groups:
        fig, axes = plt.subplots(1, len(groups), figsize=(3 + 1.15 * len(jobs), 5), squeeze=False,
                                 gridspec_kw={"width_ratios": [len(g) for g in groups]})
        for ax, group in zip(axes[0], groups):
            times = [[r["total_ms"] for r in ok if r["program"] == p] for p in group]
            labels = [p.replace(" @ ", "\n@ ") if p in programs else p.replace(" @ ", "\n@ ") + "\n(library)"
                      for p in group]
            ax.boxplot(times, labels=labels, widths=0.5, showfliers=False)
            ax.tick_params(axis="x", labelsize=8)
            for i, values in enumerate(times, 1):
                jitter = [i + 0.08 * ((j % 5) - 2) for j in range(len(values))]
                ax.scatter(jitter, values, s=18, alpha=0.7, zorder=3)
            ax.set_ylabel("timed run (ms)")
            ax.set_ylim(bottom=0)
            ax.grid(axis="y", alpha=0.3)
        for ax, group in zip(axes[0], groups):
            ax.set_title("500,000 slices of 10 x 10" if pair[group[0]] == "window_sort"
                         else "500 slices of 6 x 6, 4 workers", fontsize=10)
        fig.suptitle("Timed run of every program (box: quartiles; dots: runs)")
        fig.tight_layout()
        fig.savefig(out / "times.png", dpi=110)
        plt.close(fig)
        plots.append(("Timed runs", "times.png",
                      "Each dot is one checked run's timed part; the box spans the middle half, the line is the "
                      "median. The library loops stand beside the schedulers they are compared with; window_sort "
                      "and its loops do a larger job and have a panel of their own."))

    windows = [r for r in ok if r["program"] == "window_sort"]
    if windows:
        run = _median_run(windows)
        chunks = run["figures"]["chunks"]
        x = list(range(len(chunks["cwnd"])))
        processors = run["figures"]["processors"]
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 6.5), sharex=True)
        top.step(x, chunks["cwnd"], where="post", label="contention window", linewidth=1)
        top.step(x, chunks["in_flight"], where="post", label="chunks in flight", linewidth=0.8, alpha=0.7)
        top.axhline(run["figures"]["workers"], color="grey", linestyle=":", label="worker threads")
        top.set_ylabel("chunks")
        top.legend(loc="upper right", fontsize=8)
        top.set_title(f"window_sort run {run['run']} (median time): the window as each chunk was claimed")
        bottom.plot(x, chunks["ewma_raw"], linewidth=0.8, color="tab:green", label="smoothed reading")
        bottom.axhline(processors, color="tab:red", linestyle="--", label=f"processors ({processors}): above halves")
        bottom.set_ylabel("runnable threads")
        bottom.set_xlabel("chunk (100 slices each), in claim order")
        bottom.legend(loc="upper right", fontsize=8)
        fig.tight_layout()
        fig.savefig(out / "window.png", dpi=110)
        plt.close(fig)
        plots.append(("window_sort's contention window", "window.png",
                      "Top: the window climbs by one per finished chunk (additive increase) and drops by half "
                      "whenever the smoothed reading below stands above the processor count (multiplicative "
                      "decrease); chunks in flight never exceed it. Bottom: the monitor's smoothed count of "
                      "runnable threads."))

    paces = [r for r in ok if r["program"] == "pace_sort"]
    if paces:
        run = _median_run(paces)
        claims = sorted(run["figures"]["claims"], key=lambda c: c["start"])
        fig, ax = plt.subplots(figsize=(10, 4.5))
        for worker in sorted({c["worker"] for c in claims}):
            mine = [c for c in claims if c["worker"] == worker]
            ax.bar([c["start"] for c in mine], [c["chunk"] for c in mine], width=[c["chunk"] for c in mine],
                   align="edge", alpha=0.75, edgecolor="black", linewidth=0.4, label=f"worker {worker}")
        ax.set_xlabel("slice (each bar spans the slices of one claim)")
        ax.set_ylabel("chunk size (slices)")
        ax.set_yscale("log")
        ax.set_title(f"pace_sort run {run['run']} (median time): chunk sizes claim by claim")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(out / "pace_chunks.png", dpi=110)
        plt.close(fig)
        plots.append(("pace_sort's chunks", "pace_chunks.png",
                      "Every claim as a bar over the slices it took, as tall as its chunk: the first four are "
                      "fair shares of what is left (125, 93, 70, 53), later ones shrink with what remains and "
                      "grow for workers faster than the mean."))

    if programs:
        fig, axes = plt.subplots(1, len(programs), figsize=(3.2 * len(programs), 3.8), squeeze=False)
        for ax, program in zip(axes[0], programs):
            run = _median_run([r for r in ok if r["program"] == program])
            counts = run["figures"]["slices_per_worker"]
            ax.bar(range(len(counts)), counts, color="tab:blue")
            fair = sum(counts) / len(counts)
            ax.axhline(fair, color="tab:red", linestyle="--", linewidth=1, label="even share")
            ax.set_title(f"{program} (run {run['run']})", fontsize=10)
            ax.set_xlabel("worker")
            ax.set_ylim(bottom=0)
        axes[0][0].set_ylabel("slices sorted")
        axes[0][0].legend(fontsize=8)
        fig.suptitle("Slices per worker in the median run")
        fig.tight_layout()
        fig.savefig(out / "balance.png", dpi=110)
        plt.close(fig)
        plots.append(("Load balance", "balance.png",
                      "Slices each worker sorted in the run of median time; the dashed line is an even share."))
    return plots


def write_markdown(path, document, summary, comparison, plots):
    machine = document["machine"]
    lines = ["# Scheduling suite report", "",
             "| machine | |", "|---|---|"]
    lines += [f"| {key.replace('_', ' ')} | {value} |" for key, value in machine.items()]
    lines += ["", "## Timed runs", "", _markdown_table(*_rows(summary)), "", NOISE_RULE + "."]
    if comparison:
        lines += ["", "## Against the library loops", "",
                  "Each scheduler beside the OpenMP or oneTBB loop nearest to it, on the same job, measured in the "
                  "same interleaved rounds. Below 1 the scheduler is faster.", "",
                  _markdown_table(*_reference_rows(comparison))]
    header, rows = _window_rows(summary)
    if rows:
        lines += ["", "## window_sort", "", probe_text(document["probe"]) + ".", "", _markdown_table(header, rows)]
    failures = [r for r in document["runs"] if not r["ok"]]
    if failures:
        lines += ["", "## Runs that failed their check", ""]
        lines += [f"- {r['program']} run {r['run']}: {r['reason']} (output: `{r['stdout']}`)" for r in failures]
    if "ratios" in document:
        lines += ["", "## Microbenchmarks", "",
                  "Medians of repeated, randomly interleaved Google Benchmark runs; the schedulers' workers run at "
                  "as many threads as processors on a larger tensor with their output sent to /dev/null, each "
                  "against its library loop on the same work.", "",
                  "| figure | value | goal |", "|---|---|---|"]
        for name, value in {**document["ratios"], **document["micro_figures"]}.items():
            goal = micro.goal_of(name)
            verdict = "-" if goal is None else f"at most {goal:g}: {'met' if value <= goal else 'missed'}"
            lines.append(f"| {name} | {value:.2f} | {verdict} |")
    for title, file_name, caption in plots:
        lines += ["", f"## {title}", "", f"![{title}]({file_name})", "", caption]
    path.write_text("\n".join(lines) + "\n")
