"""compare's rendering: the tables and text of a comparison, for the
terminal and for compare.md."""

from bench import stats
from bench.render.formats import format_percent
from bench.render.formats import format_time as _format_time
from bench.render.tables import TERMINAL_WIDTH, markdown_table, text_table, wrapped
from bench.compare.rules import P_LEVEL
from bench.compare.compute import few_runs, machine_differences, metg_table, not_recorded, the_same
from bench.runner import machine

def law_rows(reports):
    """Each curve's σ and κ per report, then for each report against the
    base, each one's law at the other's largest worker count beside what the
    other measured there."""
    base = reports[0]
    header = ["curve"] + [f"{r.letter} σ/κ" for r in reports]
    for r in reports[1:]:
        header += [f"{base.letter}'s law at {r.letter}", f"{r.letter}'s law at {base.letter}"]
    names = list(dict.fromkeys(name for r in reports for name in r.laws))
    rows = []
    for name in names:
        line = [name]
        for r in reports:
            e = r.laws.get(name)
            line.append("-" if e is None else
                        f"{e['sigma']:.2f}/{e['kappa']:.2g}" + ("" if e["fits"] else " *"))
        for r in reports[1:]:
            for law, at in ((base.laws.get(name), r.laws.get(name)), (r.laws.get(name), base.laws.get(name))):
                if law is None or at is None:
                    line.append("-")
                    continue
                workers, speedup = at["largest"]
                if workers > law["largest"][0] and not law.get("extrapolates", True):
                    line.append(f"{workers:g}: not extrapolated")
                    continue
                predicted = float(stats.usl(workers, law["sigma"], law["kappa"]))
                change = f"{100 * (predicted / speedup - 1):+.0f}%" if speedup > 0 else "-"
                line.append(f"{workers:g}: {predicted:.2f}/{speedup:.2f} {change}")
        rows.append(line)
    return header, rows


def section_of(sample_id):
    """Grid points and scenarios group by their first two id parts
    ("sweep/deque_sort", "interfere/k16"); a plain job id has no section."""
    parts = sample_id.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else ""


def format_time(value, unit):
    return _format_time(value, unit, digits=4, micro="us")


def format_p(p):
    return "<0.001" if p < 0.001 else f"{p:.3f}"


def format_value(value):
    if isinstance(value, dict):
        return ", ".join(f"{k} {v}" for k, v in value.items())
    return "-" if value is None else str(value)


def _short_percent(value):
    """A change for an interval's end: whole percent from 100% on."""
    return f"{value:+.0f}%" if abs(value) >= 100 else format_percent(value)


def table(reports, comparisons, ids):
    """Header and rows of the side-by-side table for these sample ids of the base."""
    base = reports[0]
    header = ["job", "runs", f"{base.letter} median"]
    for c in comparisons:
        header += [f"{c.letter} median", f"{c.letter} change", f"{c.letter} 95% CI", f"{c.letter} p",
                   f"{c.letter} verdict"]
    rows = []
    by_id = [{r.id: r for r in c.rows} for c in comparisons]
    for sample_id in ids:
        found = [rows_of.get(sample_id) for rows_of in by_id]
        if not any(found):
            continue
        sample = base.samples[sample_id]
        runs = [str(len(sample.values))] + [str(len(r.samples[sample_id].values)) if sample_id in r.samples else "-"
                                            for r in reports[1:]]
        line = [sample.label, "/".join(runs), format_time(stats.median(sample.values), sample.unit)]
        for row in found:
            if row is None:
                line += ["-"] * 5
                continue
            line += [format_time(row.median, row.unit), format_percent(row.change),
                     f"[{_short_percent((row.low - 1) * 100)}, {_short_percent((row.high - 1) * 100)}]",
                     format_p(row.p), row.verdict]
        rows.append(line)
    return header, rows


def sections(reports, comparisons):
    """(section name, header, rows) in the base's order of samples."""
    grouped = {}
    for sample_id in reports[0].samples:
        grouped.setdefault(section_of(sample_id), []).append(sample_id)
    result = []
    for name, ids in grouped.items():
        header, rows = table(reports, comparisons, ids)
        if rows:
            result.append((name, header, rows))
    return result


def format_metg(entry):
    if entry is None:
        return "-"
    value, upper_bound = entry
    if value is None:
        return "not reached"
    return ("<= " if upper_bound else "") + format_time(value, "ns")


def metg_rows(reports):
    base = reports[0].letter
    header = ["strategy"] + [f"{r.letter} METG" for r in reports] + [f"{r.letter}/{base}" for r in reports[1:]]
    rows = []
    for name, entries in metg_table(reports):
        line = [name] + [format_metg(entries.get(r.letter)) for r in reports]
        for r in reports[1:]:
            pair = [entries.get(letter) for letter in (r.letter, base)]
            # A ratio needs two values that were reached and are not mere bounds.
            known = all(e and e[0] and not e[1] for e in pair)
            line.append(f"{pair[0][0] / pair[1][0]:.2f}" if known else "-")
        rows.append(line)
    return header, rows


def legend_lines(reports):
    lines = []
    for i, r in enumerate(reports):
        m = r.machine
        role = "base" if i == 0 else f"against {reports[0].letter}"
        revision = str(m.get("git_revision") or "?")[:12] + (" dirty" if m.get("git_dirty") else "")
        lines.append((0, f"{r.letter} ({role}): {r.path} - {r.kind}, {m.get('hostname', '?')}, "
                         f"revision {revision}, {m.get('date', '?')}"))
    return lines


def difference_lines(reports, differences):
    if differences:
        lines = [(0, "Machine and build fields that differ:")]
        lines += [(1, f"{name}: " + "; ".join(f"{r.letter} {format_value(v)}" for r, v in zip(reports, values)))
                  for name, values in differences]
    else:
        same = the_same(reports)
        lines = [(0, f"Machine and build: the same in every field recorded on every side ({', '.join(same)}).")
                 if same else (0, "Machine and build: no field is recorded on every side.")]
    missing = not_recorded(reports)
    if missing:
        lines += [(0, "Not recorded, so neither the same nor different: " +
                   "; ".join(f"{name} ({', '.join(letters)})" for name, letters in missing) + ".")]
    return lines + [(0, f"warning, {r.letter}: {w}") for r in reports for w in machine.machine_warnings(r.machine)]


def summary_lines(reports, comparisons, threshold):
    base = reports[0].letter
    lines = []
    for c in comparisons:
        mean = c.geometric_mean()
        mean_text = "no job in common" if mean is None else \
            f"geometric mean of {c.letter}/{base} {mean:.3f} over {len(c.rows)} jobs"
        lines.append((0, f"{c.letter} against {base}: {c.count('faster')} faster, {c.count('slower')} slower, "
                         f"{c.count('same')} same; {mean_text}"))
        for ids, where in ((c.only_in_base, f"only in {base}"), (c.only_in_this, f"only in {c.letter}"),
                           (c.without_values, f"without timed values in {base} or {c.letter}")):
            if ids:
                lines.append((1, f"{where}: {', '.join(ids)}"))
    short = few_runs(comparisons)
    if short:
        lines.append((0, f"Too few runs to reach p < {P_LEVEL:g}, so 'same' whatever the times: " +
                         ", ".join(f"{r.label} ({letter}, {r.runs[0]} and {r.runs[1]} runs)" for letter, r in short)))
    lines.append((0, f"Verdict: slower or faster when p < {P_LEVEL:g} and the change is at least {threshold:g}%; "
                     "else same. Change and interval: the ratio of the medians, other over base, as a change."))
    return lines


def render(reports, comparisons, threshold, markdown):
    """The comparison as terminal text or as markdown."""
    def block(items):
        if markdown:
            return ["  " * level + "- " + text for level, text in items]
        return ["  " * level + text for level, text in items]

    draw = markdown_table if markdown else text_table
    lines = ["# Comparison of reports", ""] if markdown else []
    lines += block(legend_lines(reports))
    lines += ["", *block(difference_lines(reports, machine_differences(reports)))]
    # Side by side in compare.md; on the terminal, one table per report
    # against the base, so that each fits its width.
    groups = [(reports, comparisons)] if markdown or len(comparisons) == 1 else \
        [([reports[0], r], [c]) for r, c in zip(reports[1:], comparisons)]
    for these_reports, these in groups:
        if len(groups) > 1:
            lines += ["", f"{these[0].letter} against {reports[0].letter}:"]
        for name, header, rows in sections(these_reports, these):
            if name:
                heading = f"{name}: {reports[0].section_labels[name]}" if name in reports[0].section_labels \
                    else name
                lines += ["", f"## {heading}" if markdown else f"{heading}:"]
            lines += ["", draw(header, rows)]
    if any(r.metg for r in reports):
        lines += ["", "## Minimum effective task granularity" if markdown else "METG:", "", draw(*metg_rows(reports))]
    if any(r.laws for r in reports):
        lines += ["", "## Scalability law" if markdown else "Scalability law:", "",
                  "σ/κ of each curve (*: the law does not follow its points), and each report's law at the "
                  "other's largest worker count N, as N: predicted/measured speedup over one worker, and the "
                  "prediction's error.", "", draw(*law_rows(reports))]
    lines += ["", *block(summary_lines(reports, comparisons, threshold))]
    if not markdown:
        lines = [wrapped(line) if len(line) > TERMINAL_WIDTH else line for line in lines]
    return "\n".join(lines) + "\n"
