"""The sweep's plots, its METG table and sweep.md."""

import numpy as np

from bench import catalogue, stats
from bench.render import styles
from bench.render.formats import format_load, format_machine_value
from bench.render.plots import pyplot, wrapped_suptitle
from bench.render.tables import markdown_table, text_table, wrapped
from bench.runner import looks, machine
from bench.sweep import figures, scalability, worker_times
from bench.sweep.figures import CALIBRATION_TOLERANCE, EFFICIENCY_TARGET, describe_metg, format_ns
from bench.stats import usl


def _series(rows, strategy, sink, **match):
    chosen = [r for r in rows if r["strategy"] == strategy and r["sink"] == sink
              and all(r[k] == v for k, v in match.items())]
    return sorted(chosen, key=lambda r: (r["workers"], r["n"]))


def _plot(ax, strategy, xs, ys, errors=None):
    color, line, marker = styles.style(strategy)
    ax.errorbar(xs, ys, yerr=errors, color=color, linestyle=line, marker=marker, markersize=4, linewidth=1.6,
                elinewidth=0.8, capsize=2, label=strategy)


def _panel_grid(plt, count, columns=3, width=4.6, height=3.6):
    """A figure of `count` panels in rows of `columns`, and the axes where
    the legend goes: a spare panel, or None (then the legend sits at the right)."""
    columns = min(columns, count)
    rows = -(-count // columns)
    spare = rows * columns > count
    fig, axes = plt.subplots(rows, columns, figsize=(width * columns + (0 if spare else 2.4), height * rows + 0.7),
                             squeeze=False)
    flat = [ax for row in axes for ax in row]
    for ax in flat[count:]:
        ax.axis("off")
    return fig, flat[:count], (flat[count] if spare else None)


def _legend(fig, axes, slot, top=0.95):
    handles, labels = axes[0].get_legend_handles_labels()
    if slot is not None:
        slot.legend(handles, labels, loc="center", fontsize=9, frameon=False, ncol=2,
                    title="scheduler (solid) and its library loops (dashed)", title_fontsize=9)
        fig.tight_layout(rect=(0, 0, 1, top))
    else:
        fig.legend(handles, labels, loc="center right", fontsize=8, frameon=False)
        fig.tight_layout(rect=(0, 0, 1 - 2.3 / fig.get_figwidth(), top))


def draw_plots(out, rows, grid, metg_by_sink):
    """scaling.png, efficiency.png and overhead.png; returns their names."""
    plt = pyplot()
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter, NullLocator

    plain = FuncFormatter(lambda v, _: f"{v:g}")
    strategies = styles.family_order(grid.strategies)
    top = max(grid.workers)
    judged = grid.judged_workers
    crowded = any(grid.oversubscribed(w) for w in grid.workers)
    panels = [(sink, n) for sink in grid.sinks for n in grid.n]
    # With two sinks, one row per sink, so that a column is one n.
    columns = len(grid.n) if len(grid.sinks) > 1 and len(grid.n) <= 5 else 3
    names = []

    def workers_axis(ax):
        if crowded:
            # More workers than processors: they take turns, whatever the strategy.
            ax.axvspan(grid.processors * 1.1 if judged else 0.9, top * 1.1, color="#000000", alpha=0.07, linewidth=0)
        ax.set_xscale("log", base=2)
        ax.set_xticks(grid.workers)
        ax.xaxis.set_major_formatter(plain)
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("workers")
        ax.grid(True, which="major", alpha=0.3)

    # Small multiples: a row per scheduler family (the scheduler and the
    # library loops beside it; loops beside none together), so that no line
    # hides another's.
    families = list(dict.fromkeys(styles.family_of(k) for k in strategies))
    lone = [k for k in strategies if catalogue.strategy(k).is_twin and catalogue.strategy(k).twin_of is None]
    groups = [(f, [k for k in strategies if styles.family_of(k) == f]) for f in families if f not in lone]
    if lone:
        groups.append(("other loops", lone))

    speedups = [r["speedup"] for r in rows if r["speedup"]]
    low = min(speedups + [1.0]) / 1.3
    high = max(speedups + [float(top)]) * 1.3
    grid_rows = [(sink, name, members) for sink in grid.sinks for name, members in groups]
    fig, axes = plt.subplots(len(grid_rows), len(grid.n), figsize=(2.6 * len(grid.n) + 2.6, 2.1 * len(grid_rows) + 1),
                             squeeze=False, sharex=True, sharey=True)
    for row_axes, (sink, name, members) in zip(axes, grid_rows):
        for ax, n in zip(row_axes, grid.n):
            ax.plot([1, top], [1, top], color="#999999", linestyle=":", linewidth=1.2, label="ideal")
            own = None  # the slices of a tensor of the strategies' own
            for strategy in members:
                series = [r for r in _series(rows, strategy, sink, n=n) if r["speedup"]]
                if not series:
                    continue
                ys = [r["speedup"] for r in series]
                errors = [[y - r["speedup_ci_low"] for y, r in zip(ys, series)],
                          [r["speedup_ci_high"] - y for y, r in zip(ys, series)]]
                _plot(ax, strategy, [r["workers"] for r in series], ys, errors)
                if series[0].get("chunk_tensor"):
                    own = series[0]["slices"]
            if own:
                ax.text(0.03, 0.95, f"on {own:,} slices", transform=ax.transAxes, fontsize=7, va="top")
            workers_axis(ax)
            ax.set_yscale("log", base=2)
            ax.set_ylim(low, high)
            ax.yaxis.set_major_formatter(plain)
            ax.tick_params(labelsize=8)
            ax.set_xlabel("workers" if row_axes is axes[-1] else "", fontsize=8)
        row_axes[0].set_ylabel("speedup", fontsize=8)
        handles, labels = row_axes[0].get_legend_handles_labels()
        row_axes[-1].legend(handles, labels, loc="upper left", bbox_to_anchor=(1.03, 1.0), fontsize=8,
                            frameon=False, title=name if len(grid.sinks) == 1 else f"{name}, {sink}",
                            title_fontsize=8)
    for ax, n in zip(axes[0], grid.n):
        ax.set_title(f"n = {n} ({grid.slices(n):,} slices)", fontsize=9)
    shaded = f"; shaded: more workers than the {grid.processors} processors" if crowded else ""
    top_of_panels = wrapped_suptitle(fig, "Speedup T_base / T_p against workers, a row per scheduler and its loops "
                                     f"(dotted: ideal; bars: 95% intervals; lines to {', '.join(grid.sinks)}"
                                     f"{shaded})", 11, 0.97)
    fig.supxlabel("workers", fontsize=9)
    fig.tight_layout(rect=(0, 0, 1, top_of_panels))
    fig.savefig(out / "scaling.png", dpi=100)
    plt.close(fig)
    names.append("scaling.png")

    # Efficiency at the largest count within the processors, where there is one.
    efficiency_groups = groups if judged else []
    fig, axes = plt.subplots(len(grid.sinks), max(1, len(efficiency_groups)),
                             figsize=(3.3 * max(1, len(efficiency_groups)), 3.4 * len(grid.sinks) + 0.8),
                             squeeze=False, sharey=True)
    for row_axes, sink in zip(axes, grid.sinks if judged else []):
        peak = max([r["efficiency"] for r in rows if r["sink"] == sink and r["workers"] == judged
                    and r["efficiency"] is not None] + [1.0])
        for ax, (name, members) in zip(row_axes, groups):
            for strategy in members:
                series = sorted((r for r in _series(rows, strategy, sink, workers=judged) if r["efficiency"] is not None),
                                key=lambda r: r["work_per_slice_ns"])
                if not series:
                    continue
                _plot(ax, strategy, [r["work_per_slice_ns"] for r in series], [r["efficiency"] for r in series])
                found = metg_by_sink[sink][strategy]
                if found["status"] == "interpolated":
                    ax.plot([found["work_ns"]], [EFFICIENCY_TARGET], marker="|", markersize=14,
                            markeredgewidth=2, color=styles.style(strategy)[0])
            ax.axhline(EFFICIENCY_TARGET, color="black", linewidth=1, linestyle="--")
            ax.set_xscale("log")
            ax.xaxis.set_major_locator(LogLocator(base=10))
            ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: format_ns(v)))
            ax.set_ylim(0, peak * 1.05)
            ax.tick_params(labelsize=8)
            ax.set_xlabel("work per slice (log)", fontsize=8)
            ax.set_title(name if len(grid.sinks) == 1 else f"{name}, lines to {sink}", fontsize=9)
            ax.grid(True, which="major", alpha=0.3)
            ax.legend(fontsize=7, loc="lower right", frameon=False)
        row_axes[0].set_ylabel(f"efficiency at {judged} workers", fontsize=9)
    if judged:
        top_of_panels = wrapped_suptitle(fig, f"Efficiency T_base / (p T_p) at {judged} workers against work per "
                                         "slice; dashed: 50%, a tick where a curve first crosses it (its METG)", 11,
                                         0.95)
        fig.tight_layout(rect=(0, 0, 1, top_of_panels))
        fig.savefig(out / "efficiency.png", dpi=100)
        names.append("efficiency.png")
    plt.close(fig)

    fig, axes, slot = _panel_grid(plt, len(panels), columns)
    for ax, (sink, n) in zip(axes, panels):
        for strategy in strategies:
            series = [r for r in _series(rows, strategy, sink, n=n) if r["overhead_per_claim_ns"] is not None]
            if series:
                _plot(ax, strategy, [r["workers"] for r in series], [r["overhead_per_claim_ns"] for r in series])
                # A claim that cost nothing measurable, or less than the baseline: marked, not dropped.
                at_or_below = [r for r in series if r["overhead_per_claim_ns"] <= 0]
                if at_or_below:
                    ax.scatter([r["workers"] for r in at_or_below], [r["overhead_per_claim_ns"] for r in at_or_below],
                               s=40, facecolors="none", edgecolors=styles.style(strategy)[0], zorder=4)
        workers_axis(ax)
        ax.axhline(0, color="black", linewidth=0.8)
        ax.set_yscale("symlog", linthresh=1000)
        ax.yaxis.set_major_locator(FixedLocator([0] + [sign * 10 ** k for k in (3, 5, 7, 9) for sign in (1, -1)]))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: format_ns(v) if v >= 0 else "-" + format_ns(-v)))
        ax.set_title(f"n = {n}, lines to {sink}", fontsize=10)
        ax.set_ylabel("overhead per claim (symmetric log)")
    top_of_panels = wrapped_suptitle(fig, "Overhead per claim, (p T_p − T_base) / claims; symmetric log, linear "
                                     "within ±1 µs; open circles: at or below 0", 12, 0.95)
    _legend(fig, axes, slot, top_of_panels)
    fig.savefig(out / "overhead.png", dpi=100)
    plt.close(fig)
    names.append("overhead.png")
    return names


def _bound(value, digits):
    return "∞" if value is None else f"{value:{digits}}"


def _with_interval(e, key, digits, intervals=True):
    """A fitted parameter (`key`: sigma or kappa) with its interval."""
    found = e.get(f"{key}_ci")
    text = f"{e[key]:{digits}}"
    if not intervals or found is None:
        return text
    return text + f" [{_bound(found[0], digits)}, {_bound(found[1], digits)}]"


def _peak(e):
    interval = e.get("peak_workers_ci")
    shown = f" [{interval[0]:.0f}, {_bound(interval[1], '.0f')}]" if interval else ""
    if interval and interval[0] == 0 and interval[1] is None:
        shown = " (unbounded at 95%)"
    if e.get("peak_workers") is None:
        return "none (κ = 0)" + shown
    return f"{e['peak_workers']:.0f}" + shown


def _prediction(p):
    return f"{p['speedup']:.1f} [{p['ci_low']:.1f}, {p['ci_high']:.1f}]"


def held_out_cell(e):
    """The held-out error of a curve: the mean absolute error over the
    predicted points, and how many of them the measured time agrees with at
    95%; or why there is none."""
    h = e.get("held_out") or {}
    if "error" not in h:
        return h.get("refused", "-")
    if "within_reason" in h:
        return f"{100 * h['error']:.0f}% ({h['within_reason']})"
    within = sum(bool(p["within"]) for p in h["points"])
    return f"{100 * h['error']:.0f}% ({within} of {len(h['points'])} within)"


def measured_up_to(model):
    """The largest worker count any curve was fitted on, or None."""
    return max((e["measured_up_to"] for e in model["curves"] if e.get("measured_up_to")), default=None)


def scalability_rows(model, keep=lambda e: True, with_n=True, intervals=True, predictions=None):
    """A row per curve that `keep` takes; `predictions`: how many of the
    predictions past the machine to show (all by default)."""
    shown = len(model["predict_at"]) if predictions is None else predictions
    rows = []
    for e in model["curves"]:
        if not keep(e):
            continue
        head = [e["strategy"]] + ([e["n"]] if with_n else [])
        if e["status"] == "refused":
            rows.append(head + [f"not fitted: {e['reason']}"] + [""] * (shown + 3))
            continue
        fitted = [_with_interval(e, "sigma", ".3f", intervals), _with_interval(e, "kappa", ".2g", intervals)]
        if e["status"] == "does not fit":
            # The reason in sweep.md; the terminal has no room for it.
            rows.append(head + fitted + [f"does not fit: {e['reason']}" if intervals else "does not fit"]
                        + [""] * shown + [held_out_cell(e)])
        elif not e.get("extrapolated", True):
            rows.append(head + fitted + [_peak(e)]
                        + [f"not extrapolated: {e['not_extrapolated']}" if intervals else "not extrapolated"]
                        + [""] * (shown - 1) + [held_out_cell(e)])
        else:
            rows.append(head + fitted + [_peak(e)] + [_prediction(p) for p in e["predictions"][:shown]]
                        + [held_out_cell(e)])
    return rows


def scalability_header(model, with_n=True, intervals=True, predictions=None):
    shown = model["predict_at"] if predictions is None else model["predict_at"][:predictions]
    top = measured_up_to(model)

    def at(t):
        w = t * model["processors"]
        return f"at {t}× P = {w}" + (f" ({w / top:.1f}× measured)" if top else "")

    return (["strategy"] + (["n"] if with_n else []) + (["σ [95%]", "κ [95%]"] if intervals else ["σ", "κ"])
            + ["peak workers"] + [at(t) for t in shown] + ["held-out error"])


# Above this held-out error the line points to the dense grid.
HELD_OUT_HINT_ABOVE = 0.15
DENSE_HINT = " `--workers dense` fits the law on every worker count up to half the processors."


def held_out_line(model, grid):
    summary = model["held_out_summary"]
    hint = "" if grid.dense_from(summary["min_n"]) else DENSE_HINT
    if summary["median"] is None:
        return "Held-out error: none (too few worker counts on either side of half the processors)." + hint
    return (f"Held-out error at n ≥ {summary['min_n']}, median over the strategies: "
            f"{100 * summary['median']:.0f}%." + (hint if summary["median"] > HELD_OUT_HINT_ABOVE else ""))


def extrapolation_line(model):
    """How far the predictions reach past the measured range, and the rule
    for laws fitted on too few counts."""
    top = measured_up_to(model)
    if not top:
        return ""
    reach = ", ".join(f"{t * model['processors']} is {t * model['processors'] / top:.1f}×" for t in model["predict_at"])
    return (f"Predictions extrapolate past the largest measured worker count, {top:g}: {reach} as far; their "
            f"bands widen with the distance. A law fitted on fewer than {scalability.MIN_COUNTS_TO_EXTRAPOLATE} "
            "worker counts beyond one (its two parameters plus two) is shown, not extrapolated.")


def scalability_text(model, grid):
    """For the terminal: each strategy's law at the largest n, first sink."""
    n, sink = max(grid.n), grid.sinks[0]
    # The terminal keeps the first prediction only.
    rows = scalability_rows(model, lambda e: e["n"] == n and e["sink"] == sink, with_n=False, intervals=False,
                            predictions=1)
    header = scalability_header(model, with_n=False, intervals=False, predictions=1)
    return (f"Scalability law per strategy at n = {n}: speedup over its own one-worker time, predicted past "
            f"P = {model['processors']}\n(sweep.md gives every n, and why a curve does not fit)\n"
            + text_table(header, rows)
            + "\n" + held_out_line(model, grid) + ("\n" + wrapped(extrapolation_line(model)) if extrapolation_line(model) else ""))


def draw_scalability(out, model, grid):
    """scalability_n<n>.png per row width, first sink: per strategy, the
    measured speedups over one worker with their intervals, the law fitted to
    them over the measured range, past it (where the law may be
    extrapolated) the law dashed in its band with how far each prediction
    reaches, the held-out predictions, and a mark at the largest measured
    count and at the processor count. Returns the names."""
    plt = pyplot()
    from matplotlib.ticker import FuncFormatter, NullFormatter

    sink = grid.sinks[0]
    processors = model["processors"]
    top = processors * model["predict_at"][-1]
    names = []
    for n in grid.n:
        curves = [e for e in model["curves"] if e["n"] == n and e["sink"] == sink and e["status"] != "refused"]
        if not curves:
            continue
        fig, axes, slot = _panel_grid(plt, len(curves), columns=4, width=3.4, height=2.8)
        for ax, e in zip(axes, curves):
            color = styles.style(e["strategy"])[0]
            measured = e["measured_up_to"]
            xs = [1] + [p["workers"] for p in e["points"]]
            ys = [1] + [p["speedup"] for p in e["points"]]
            low = [0] + [p["speedup"] - p["ci_low"] for p in e["points"]]
            high = [0] + [p["ci_high"] - p["speedup"] for p in e["points"]]
            ax.errorbar(xs, ys, yerr=[low, high], color=color, marker="o", markersize=3.5, linestyle="none",
                        elinewidth=0.8, capsize=2, label="measured")
            inside = np.geomspace(1, measured, 40)
            ax.plot(inside, usl(inside, e["sigma"], e["kappa"]), color=color, linewidth=1.4,
                    linestyle="-" if e["status"] == "fits" else ":", label="law over the measured range")
            if e.get("band"):
                band = e["band"]
                ax.fill_between([b["workers"] for b in band], [b["ci_low"] for b in band],
                                [b["ci_high"] for b in band], color=color, alpha=0.2, linewidth=0,
                                label="extrapolated, 95% band")
                past = np.geomspace(measured, band[-1]["workers"], 40)
                ax.plot(past, usl(past, e["sigma"], e["kappa"]), color=color, linewidth=1.2, linestyle="--")
                for p in e["predictions"]:
                    ax.annotate(f"{p['extrapolation']:.2g}×", (p["workers"], p["speedup"]), xytext=(0, 4),
                                textcoords="offset points", ha="center", va="bottom", fontsize=6.5, color="#333333")
            held = e.get("held_out") or {}
            if "points" in held:
                ax.plot([p["workers"] for p in held["points"]], [p["predicted"] for p in held["points"]],
                        marker="x", color="black", linestyle="none", markersize=5,
                        label=f"held-out prediction (fit up to {processors / 2:g})")
            ax.axvline(measured, color="#333333", linestyle=":", linewidth=0.9, label="largest measured count")
            if processors != measured:
                ax.axvline(processors, color="#777777", linestyle="--", linewidth=0.9, label="processors")
            ax.set_xscale("log", base=2)
            ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
            ax.xaxis.set_minor_formatter(NullFormatter())
            ax.set_xlim(0.9, top * 1.1)
            # A band the points cannot bound reaches N: the axis keeps to the
            # points and the law, and such a band runs off its top.
            shown = [p["ci_high"] for p in e["points"]] + [p["speedup"] for p in e.get("predictions", [])]
            ax.set_ylim(0, 1.35 * max(shown + [1.0]))
            ax.tick_params(labelsize=7)
            title = f"{e['strategy']}: σ {e['sigma']:.3f}, κ {e['kappa']:.2g}"
            if e["status"] != "fits":
                title += " (does not fit)"
            elif not e.get("extrapolated", True):
                title += f" ({e['counts_fitted']} counts: not extrapolated)"
            ax.set_title(title, fontsize=8)
            ax.grid(True, alpha=0.3)
        for ax in axes[-4:]:
            ax.set_xlabel("workers (log)", fontsize=8)
        for ax in axes[::4]:
            ax.set_ylabel("speedup over 1 worker", fontsize=8)
        top_of_panels = wrapped_suptitle(
            fig, f"Scalability law per strategy at n = {n}, lines to {sink}: measured (bars: 95% intervals); the law "
            "over the measured range (solid; dotted: does not fit), then dashed in its 95% band, each prediction "
            "marked with how far past the largest measured count it reaches (×); not extrapolated from fewer than "
            f"{scalability.MIN_COUNTS_TO_EXTRAPOLATE} counts beyond one", 10, 0.95)
        # Every kind of line once, whichever panel has it.
        legend = {}
        for ax in axes:
            for handle, label in zip(*ax.get_legend_handles_labels()):
                legend.setdefault(label, handle)
        if slot is not None:
            slot.legend(list(legend.values()), list(legend), loc="center", fontsize=8, frameon=False)
            fig.tight_layout(rect=(0, 0, 1, top_of_panels))
        else:
            fig.legend(list(legend.values()), list(legend), loc="lower center", ncol=4, fontsize=8, frameon=False)
            fig.tight_layout(rect=(0, 0.07, 1, top_of_panels))
        name = f"scalability_n{n}.png"
        fig.savefig(out / name, dpi=100)
        plt.close(fig)
        names.append(name)
    return names


def judged_text(grid):
    """Where efficiency and METG are read, and why there."""
    if grid.judged_workers is None:
        return (f"No worker count of the grid is within the {grid.processors} processors this run may use: "
                "efficiency and METG are not read (every count is oversubscribed).")
    crowded = [w for w in grid.workers if grid.oversubscribed(w)]
    if not crowded:
        return ""
    return (f"Worker counts above the {grid.processors} processors this run may use ({', '.join(map(str, crowded))}) "
            f"are oversubscribed: their workers take turns. Efficiency and METG are read at {grid.judged_workers}.")


def metg_text(metg_by_sink, grid):
    """The METG table as plain text for the terminal."""
    if grid.judged_workers is None:
        return judged_text(grid)
    rows = [[strategy] + [describe_metg(metg_by_sink[sink][strategy]) for sink in grid.sinks]
            for strategy in grid.strategies]
    note = judged_text(grid)
    return (f"METG(50%) at {grid.judged_workers} workers: the smallest work per slice reaching 50% efficiency\n"
            + text_table(["strategy", *grid.sinks], rows) + (f"\n{note}" if note else ""))


def workers_text(grid):
    """The grid's worker counts, by n where they differ."""
    by_n = {}
    for n in grid.n:
        by_n.setdefault(tuple(grid.workers_at(n)), []).append(n)
    if len(by_n) == 1:
        return ", ".join(map(str, grid.workers))
    return "; ".join(f"{', '.join(map(str, w))} at n = {', '.join(map(str, ns))}" for w, ns in by_n.items())


def rounds_text(grid):
    """How many timed passes a point had, and why."""
    if not grid.stops_early:
        return f"{grid.rounds} timed rounds"
    lines = (f" (a unit bound by the progress lines stops after round {', '.join(map(str, grid.lines_looks))} "
             "already)" if grid.lines_looks else "")
    return (f"timed rounds until each scheduler's paired ratio over each of its library loops (a lone point: its "
            f"median) is within ±5% at a look (after rounds {', '.join(map(str, grid.looks[:-1]))}), at most "
            f"{grid.rounds}{lines}")


def _wide(pair):
    return not looks.narrow(pair["ratio"], pair["ci_low"], pair["ci_high"])


def _pair_cell(pair):
    wide = _wide(pair)
    return f"{pair['ratio']:.3f} [{pair['ci_low']:.3f}, {pair['ci_high']:.3f}]{' *' if wide else ''}"


def calibration_lines(table, sink):
    """What the one-worker points say of the harnesses, as sweep.md's lines."""
    if table is None:
        return ["The grid has no one-worker point: the harnesses' calibration is not read."]
    entries = table.get(sink) or []
    if not entries:
        return []
    n = entries[0]["n"]
    head = (f"Calibration: at one worker and n = {n}, where no scheduling happens, a scheduler's harness and its "
            f"loop's must read 1.00 ± {CALIBRATION_TOLERANCE:.2f} (the whole interval)")
    if all(e["calibrated"] for e in entries):
        return [head + "; every pair does."]

    def listed(e):
        shown = "not measured" if e["ratio"] is None else f"{e['ratio']:.3f} [{e['ci_low']:.3f}, {e['ci_high']:.3f}]"
        return f"- {e['scheduler']} / {e['twin']}: {shown}"
    out = [head + ":", ""]
    off = [e for e in entries if e["calibrated"] is False]
    unresolved = [e for e in entries if e["calibrated"] is None]
    if off:
        out += ["Off, so that their ratios at every count carry the harnesses' own difference:", ""]
        out += [listed(e) for e in off] + [""]
    if unresolved:
        out += ["Not resolved (the interval reaches past the bound) or not measured:", ""]
        out += [listed(e) for e in unresolved] + [""]
    return out[:-1]


def pairs_section(rows, grid, doc):
    """sweep.md's paired ratios: per sink and n, each scheduler over each of
    its loops at every worker count, with the calibration at one worker."""
    led = [r for r in rows if r.get("paired")]
    if not led:
        return []
    out = ["## Scheduler over library loop, paired", "",
           "Every round times a scheduler and the library loops beside it at one worker count back to back, in a "
           "new random order, after one warm-up: a cell is the median over the rounds of the scheduler's pass over "
           "the loop's, with its distribution-free interval at the level of the look it was read at "
           f"({100 * grid.level(grid.rounds):.1f}% where the rounds ran to their end"
           + (f", {100 * grid.level(1):.1f}% at an earlier look" if grid.stops_early else "")
           + "".join(f", {100 * stats.interval_level(look, grid.level(look)):.1f}% for a unit bound by the progress "
                     f"lines after round {look}" for look in grid.lines_looks)
           + "), and * where half that interval is wider than 5% of the ratio. Below 1 the scheduler is faster.", ""]
    wide = sum(1 for r in led for p in r["paired"] if _wide(p))
    cells = sum(len(r["paired"]) for r in led)
    out += [f"{cells - wide} of {cells} ratios are within ±5%" + (f"; {wide} are wider (*)." if wide else "."), ""]
    for sink in grid.sinks:
        out += calibration_lines(doc.get("calibration"), sink) + [""]
        for n in grid.n:
            body = []
            for s in grid.strategies:
                found = {r["workers"]: r for r in led if r["strategy"] == s and r["sink"] == sink and r["n"] == n}
                twins = list(dict.fromkeys(p["twin"] for r in found.values() for p in r["paired"]))
                for twin in twins:
                    cells_of = [next((p for p in found[w]["paired"] if p["twin"] == twin), None) if w in found else None
                                for w in grid.workers_at(n)]
                    body.append([f"{s} / {twin}"] + [_pair_cell(p) if p else "-" for p in cells_of])
            if body:
                out += [f"Sink {sink}, n = {n}:", "",
                        markdown_table(["pair"] + [f"{w} worker{'s' * (w != 1)}" for w in grid.workers_at(n)], body),
                        ""]
    return out


def write_markdown(path, doc, rows, grid, plots):
    m = doc["machine"]
    top = grid.judged_workers
    out = ["# Scaling sweep", ""]
    out.append(f"{len(grid.strategies)} strategies and the sequential baselines; workers {workers_text(grid)}; "
               f"n {', '.join(map(str, grid.n))}; a tensor of "
               f"{grid.tensor_bytes:,} bytes at every point; progress lines to {' and '.join(grid.sinks)}; "
               f"{rounds_text(grid)} after one checked pass per point, each round in a new random order "
               "of units (a scheduler with its library loops at one worker count, back to back, or a point alone), "
               "each unit after 40 ms of untimed passes; "
               f"{doc.get('wall_s', 0):.0f} s in all. The figures are defined in docs/sweep.md.")
    out += ["", "Speedup, efficiency, METG and overhead per claim are against T_base, one thread running the "
            "same loop with the strategy's own progress lines (`seq:<lines>`): what scheduling costs. The speedup "
            "against T_seq, the plain loop without lines (`seq`), stands in parentheses beside it. With the sink "
            "`none` the lines are made but not written.", ""]
    if not grid.stops_early and grid.rounds < stats.smallest_sample(0.95):
        out += [f"With {grid.rounds} passes a point's 95% interval is the range of its passes, which holds the "
                f"median {100 * stats.interval_level(grid.rounds):.1f}% of the time: "
                f"`--rounds {stats.smallest_sample(0.95)}` or more reach 95%.", ""]
    usable = m.get("usable_processors") or len(m.get("affinity") or [])
    out.append(f"Machine: {m.get('cpu_model')}, {m.get('online_cores')} cores ({usable} usable), governor "
               f"{format_machine_value('governor', m.get('governor'))}; load at start: "
               f"{format_load(m.get('load_at_start'))}; revision {str(m.get('git_revision'))[:12]}"
               f"{' (dirty)' if m.get('git_dirty') else ''}.")
    worst = max((b[k].get("runnable") or 0 for b in doc["load"] for k in ("before", "after")), default=0)
    out.append(f"Most runnable threads seen between blocks: {worst}.")
    for warning in machine.machine_warnings(m):
        out.append(f"\n**Warning:** {warning}.")
    if doc["failures"]:
        out.append("\n**Points that failed their check (not timed):**")
        out += [f"- `{f['id']}`: {f['reason']}" for f in doc["failures"]]

    own = sorted({(r["n"], r["slices"], r["strategy"]) for r in rows if r.get("chunk_tensor")
                  and not catalogue.is_reference_loop(r["strategy"])})
    if own:
        tensors = {}
        for n, slices, strategy in own:
            tensors.setdefault((n, slices), []).append(strategy)
        out.append(f"\n**Tensors of their own:** where the grid's tensor holds fewer than "
                   f"{doc['grid']['chunks_per_worker']} chunks a worker at its largest count, a strategy of fixed chunks and the "
                   "loops beside it ran on a larger one, with baselines of its own (the large job's size at most): "
                   + "; ".join(f"n = {n}: {', '.join(names)} on {slices:,} slices"
                               for (n, slices), names in tensors.items()) + ".")
    if doc.get("left_out"):
        out.append("\n**Points left out** (their chunks, not their scheduling, would decide them):")
        out += [f"- {e['strategy']} at {e['workers']} workers, n = {e['n']}, {e['sink']}: {e['reason']}"
                for e in doc["left_out"]]
    if judged_text(grid):
        out.append(f"\n**Oversubscribed:** {judged_text(grid)}")
    out += ["", f"## METG(50%) at {top} workers" if top else "## METG(50%)", "",
            "The smallest work per slice (T_seq / slices) at which the strategy reaches 50% efficiency against "
            "T_base, "
            "interpolated on a log scale between the grid's n; \"≤\" when the smallest n already reaches it.", ""]
    out.append(markdown_table(
        ["strategy", "twin of"] + list(grid.sinks),
        [[s, ", ".join(catalogue.partners(s))] + [describe_metg(doc["metg"][k][s]) for k in grid.sinks]
         for s in grid.strategies]))

    # The tables' worker count: the judged one, else the largest of all (marked).
    shown = top or max(grid.workers)
    at = f"{shown} workers" + ("" if top else " (oversubscribed)")

    def at_top(key, cell):
        """A table per sink of strategy by n at the shown worker count."""
        tables = []
        for sink in grid.sinks:
            body = []
            for s in grid.strategies:
                found = (next((r for r in rows if r["strategy"] == s and r["sink"] == sink and r["n"] == n
                               and r["workers"] == shown and r[key] is not None), None) for n in grid.n)
                body.append([s] + [cell(r) if r else "-" for r in found])
            tables += [f"Sink {sink}:", "", markdown_table(["strategy"] + [f"n = {n}" for n in grid.n], body), ""]
        return tables

    out += [""] + pairs_section(rows, grid, doc)
    out += [f"## Speedup at {at}", "",
            "T_base / T_p with its 95% interval (of a ratio of two medians, each median's spread from its "
            "order statistics); in parentheses T_seq / T_p; where a strategy's fixed "
            "chunks are too few to keep every worker busy, the most speedup they allow; ‡: "
            f"{figures.BOUND_BY_LINES}, not by the scheduler (OpenMP's static blocks writing the same lines, "
            "without claims, reach less than 50% efficiency there, or their workers block more than once a "
            "line).", ""]
    def speedup_cell(r):
        text = f"{r['speedup']:.2f} [{r['speedup_ci_low']:.2f}, {r['speedup_ci_high']:.2f}] ({r['speedup_vs_seq']:.2f})"
        if r.get("bound_by_lines"):
            text += " ‡"
        if r["efficiency_cap"] is not None and r["efficiency_cap"] * r["workers"] < r["workers"] - 0.05:
            text += f", chunks allow {r['efficiency_cap'] * r['workers']:.1f}"
        return text

    out += at_top("speedup", speedup_cell)
    out += [f"## Overhead per claim at {at}", "",
            "(p T_p − T_base) / claims with its 95% interval (both medians' spread together): the worker time beyond "
            "the sequential loop with the same lines, per claim. Strategies whose claims cost alike show alike.", ""]
    out += at_top("overhead_per_claim_ns",
                  lambda r: f"{format_ns(r['overhead_per_claim_ns'])} [{format_ns(r['overhead_per_claim_ci_low_ns'])}, "
                            f"{format_ns(r['overhead_per_claim_ci_high_ns'])}]")

    model = doc.get("scalability")
    if model:
        out += ["## Past this machine: the scalability law", "",
                f"Gunther's Universal Scalability Law, S(N) = N / (1 + σ (N − 1) + κ N (N − 1)), fitted to each "
                "strategy's median times, N T(N) linear in the one-worker time and its products with σ and κ (σ: "
                "the serialised share; κ: the cost of every pair of workers). The 95% intervals of σ, κ, the peak "
                "N* = sqrt((1 − σ) / κ) and each prediction are Student-t intervals on the law's parameters "
                "(Fieller's, for these ratios), cut to σ in [0, 1], κ ≥ 0 and a speedup of at most N; ∞ where the "
                "points do not bound one. Predictions are at 2, 4 and 8 times the "
                f"{model['processors']} processors used. *Held-out error*: the law fitted on the worker counts "
                "up to half the processors only, its mean absolute error on the rest, and how many of those "
                "measured times agree with its prediction at 95%. A curve whose point lies further from the law "
                f"than its spread allows (at 95% over the curve's points) and by more than "
                f"{100 * model['tolerance']:.0f}% is marked and not predicted from; bench/coverage measures "
                "every one of these intervals on curves of known law; see docs/sweep.md.", "",
                held_out_line(model, grid), "", extrapolation_line(model), ""]
        for sink in grid.sinks:
            out += [f"Sink {sink}:", "", markdown_table(scalability_header(model),
                                                        scalability_rows(model, lambda e: e["sink"] == sink)), ""]

    baselines = list(dict.fromkeys(r["strategy"] for r in rows if catalogue.is_baseline(r["strategy"])))

    def baseline_ns(name, n, key="median_ns"):
        return format_ns(next((r[key] for r in rows if r["strategy"] == name and r["n"] == n
                               and not r.get("chunk_tensor")), None))

    out += ["## Work per slice", "", "The sequential loop's time without lines (T_seq) and with each form of "
            "lines the strategies write (T_base), on the first sink and the grid's tensor (a tensor of a strategy's "
            "own has its baselines in sweep.csv).", "", markdown_table(
                ["n", "slices", "work per slice"] + baselines,
                [[n, f"{grid.slices(n):,}", baseline_ns(catalogue.BASELINE, n, "work_per_slice_ns")]
                 + [baseline_ns(b, n) for b in baselines] for n in grid.n]), ""]

    decomposition = worker_times.markdown_section(rows)
    if decomposition:
        out += [decomposition, ""]

    out += ["## Plots", ""]
    captions = {
        "scaling.png": "Speedup against workers, one panel per n; each scheduler beside its library loops in "
                       "one colour family; dotted: ideal.",
        "efficiency.png": f"Efficiency at {top} workers against work per slice; the dashed line is 50%, and a "
                          "tick marks where a curve crosses it (its METG).",
        "overhead.png": "Overhead per claim against workers: the worker time beyond the sequential loop with "
                        "the same lines, per claim.",
    }
    for name in plots:
        caption = captions.get(name) or (
            f"The scalability law at n = {name[len('scalability_n'):-len('.png')]}: each strategy's measured "
            "speedup over one worker, the law fitted to it over the measured range, past it the law dashed in "
            "its 95% band with how many times the largest measured count each prediction reaches, and the "
            "held-out predictions (x).")
        out += [f"![{name}]({name})", "", caption, ""]
    out += ["Data: `sweep.csv` (one row per strategy, workers, n and sink), `sweep.json` (every timed value, "
            "the grid, the machine, the load per block)."]
    path.write_text("\n".join(out) + "\n")
