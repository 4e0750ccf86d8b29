"""Two or more reports side by side. For every measured
thing (a sample id) in the first report and another: both medians, the change,
a bootstrap 95% interval of the ratio of medians, the Mann-Whitney p-value of
the two samples and a verdict; the machine and build fields that differ; and an
exit status that can gate a change in CI."""

import itertools
import json
import math
import os
import stat
import string
import sys
from dataclasses import dataclass, field
from pathlib import Path

import jsonschema

from bench import registry, stats
from bench.render.formats import UNIT_NS, format_percent
from bench.render.formats import format_time as _format_time
from bench.render.tables import TERMINAL_WIDTH, markdown_table, text_table, wrapped
from bench.compare.rules import P_LEVEL
from bench.runner import machine, outdir
from bench.runner.options import UsageError

# The kinds of report compared, the file that holds each and the newest
# schema version of each; every older version reads too.
COMPARED = {name: (kind.file, kind.schema_version) for name, kind in registry.compared().items()}
COMPARED_FILES = {name: file for name, (file, _) in COMPARED.items()}
# The units a report's samples come in.
SAMPLE_UNITS = ("ns", "us")
# What a time may be, in each unit: above a picosecond and at most a day. A
# value outside (zero, negative, 1e308, a 400-digit integer) is no time the
# suite measured, and ratios of such values overflow.
TIME_BOUNDS = {"ns": (1e-3, 86400e9), "us": (1e-6, 86400e6)}
SCHEMAS = Path(__file__).resolve().parent.parent.parent / "docs" / "schemas"
# Bounds of what is read, well above what the suite writes, so that no input
# fills memory or holds compare for hours. The main job at its largest round
# count (10,000 rounds of every job) writes about 150 MB, parsed in about
# 500 MB; no command times a sample more than 10,000 times.
MAX_REPORT_BYTES = 256 << 20
MAX_SAMPLE_VALUES = 100_000
# The integers of a report are counts, sizes and nanoseconds, which 64 bits
# hold; a larger one overflows where it becomes a float.
INTEGER_BOUNDS = (-2 ** 63, 2 ** 64)
# The schema's violations that a refusal's one line names.
VIOLATIONS_SHOWN = 3
FILE_TYPES = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
              (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))
# What compare reads of Google Benchmark's JSON, which has no schema of its own.
GOOGLE_BENCHMARK_SCHEMA = {
    "type": "object",
    "properties": {
        "context": {"type": "object"},
        "benchmarks": {"type": "array", "items": {
            "type": "object",
            "required": ["name"],
            "properties": {"name": {"type": "string"}, "run_name": {"type": "string"},
                           "time_unit": {"enum": ["ns", "us", "ms", "s"]}, "real_time": {"type": "number"}}}},
    },
}


@dataclass
class Sample:
    id: str
    label: str
    unit: str
    values: list

    def values_in(self, unit):
        scale = UNIT_NS[self.unit] / UNIT_NS[unit]
        return [v * scale for v in self.values]


@dataclass
class Report:
    letter: str
    path: Path
    kind: str
    machine: dict
    samples: dict
    metg: dict
    section_labels: dict
    laws: dict = field(default_factory=dict)


@dataclass
class Row:
    id: str
    label: str
    unit: str
    base_median: float
    median: float
    runs: tuple
    ratio: float
    low: float
    high: float
    p: float
    verdict: str

    @property
    def change(self):
        return (self.ratio - 1) * 100


@dataclass
class Comparison:
    """One report against the first."""
    letter: str
    rows: list = field(default_factory=list)
    only_in_base: list = field(default_factory=list)
    only_in_this: list = field(default_factory=list)
    without_values: list = field(default_factory=list)

    def geometric_mean(self):
        return stats.geometric_mean([r.ratio for r in self.rows]) if self.rows else None

    def count(self, verdict):
        return sum(r.verdict == verdict for r in self.rows)


def shown(value):
    """A value as a one-line message shows it: cut short when long."""
    text = repr(value)
    if len(text) <= 30:
        return text
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{text[:12]}... ({len(text)} digits)"
    return f"{text[:24]}..."


def _not_readable(path, mode):
    kind = next((name for is_kind, name in FILE_TYPES if is_kind(mode)), "not a regular file")
    return UsageError(f"{path}: {kind}, not a report file or folder")


def _too_large(path):
    return UsageError(f"{path}: larger than {MAX_REPORT_BYTES >> 20} MiB, the most a report may be")


def report_file(path):
    """The JSON file of a report given as its folder or as the file itself:
    a regular file of at most MAX_REPORT_BYTES, as its status says before it
    is opened (opening a FIFO waits for a writer; a device reads forever)."""
    if path.is_dir():
        found = [path / name for name in COMPARED_FILES.values() if (path / name).exists()]
        if not found:
            raise UsageError(f"{path}: not a report folder (no {', '.join(COMPARED_FILES.values())})")
        if len(found) > 1:
            raise UsageError(f"{path}: holds {len(found)} reports; name the file to compare")
        path = found[0]
    try:
        status = path.stat()
    except (FileNotFoundError, NotADirectoryError):
        raise UsageError(f"{path}: no such report file or folder") from None
    if not stat.S_ISREG(status.st_mode):
        raise _not_readable(path, status.st_mode)
    if status.st_size > MAX_REPORT_BYTES:
        raise _too_large(path)
    return path


def read_report(file):
    """The bytes of a report file, at most MAX_REPORT_BYTES. The path may
    name another file by now: it is opened without waiting (a FIFO) or
    taking a terminal, checked again, and read no further than the bound,
    which its status's size does not hold it to (a file may grow; /proc's
    say 0)."""
    with open(os.open(file, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY), "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise _not_readable(file, mode)
        data = f.read(MAX_REPORT_BYTES + 1)
    if len(data) > MAX_REPORT_BYTES:
        raise _too_large(file)
    return data


def check_schema(document, schema, source):
    """Raises ValueError naming the first VIOLATIONS_SHOWN violations of the
    JSON Schema, each as its path and what is wrong there."""
    found = list(itertools.islice(jsonschema.Draft202012Validator(schema).iter_errors(document), VIOLATIONS_SHOWN + 1))
    if not found:
        return
    lines = []
    for error in found[:VIOLATIONS_SHOWN]:
        # jsonschema's message begins with the whole value, which may be long.
        message, whole = error.message, repr(error.instance)
        if message.startswith(whole):
            message = shown(error.instance) + message[len(whole):]
        lines.append(f"{'/'.join(map(str, error.absolute_path)) or 'the document'}: {message}")
    more = "; and more" if len(found) > VIOLATIONS_SHOWN else ""
    raise ValueError(f"against {source}: {'; '.join(lines)}{more}")


def report_schema(kind):
    """The JSON Schema of what compare reads of a report of `kind`, its
    machine and samples, as docs/schemas/ defines them. Every version that
    compare reads holds them so, but not all that the newest requires
    (suite_version, the machine's usable_processors; sweep v1's grid has
    reps for rounds), none of which compare reads."""
    schema = json.loads((SCHEMAS / f"{kind}.schema.json").read_text())
    defs = schema["$defs"]
    return {"$defs": {**defs, "machine": {k: v for k, v in defs["machine"].items() if k != "required"}},
            "type": "object", "properties": {name: schema["properties"][name] for name in ("machine", "samples")}}


def bounded_integers(fields):
    """Raises ValueError naming the first integer beyond INTEGER_BOUNDS in
    these fields, {name: value}, nested to any depth."""
    low, high = INTEGER_BOUNDS
    pending = list(reversed(fields.items()))
    while pending:
        where, value = pending.pop()
        if isinstance(value, dict):
            pending += reversed([(f"{where}/{k}", v) for k, v in value.items()])
        elif isinstance(value, list):
            pending += reversed([(f"{where}/{i}", v) for i, v in enumerate(value)])
        elif isinstance(value, int) and not low <= value < high:
            raise ValueError(f"{where}: {shown(value)}, beyond the 64 bits of any integer a report holds")


def is_time(value, unit):
    """Whether value is a number that a time in `unit` may be (TIME_BOUNDS);
    compared as it is, so that a huge integer never becomes a float."""
    low, high = TIME_BOUNDS[unit]
    # bool is an int to Python, but never a time.
    return isinstance(value, (int, float)) and not isinstance(value, bool) and low <= value <= high


def parse_sample(entry):
    """A Sample, or raises ValueError with what is wrong with the entry."""
    if not isinstance(entry, dict) or not isinstance(entry.get("id"), str):
        raise ValueError("a sample without an id")
    if entry.get("unit") not in SAMPLE_UNITS:
        raise ValueError(f"sample {entry['id']!r} has the unknown unit {shown(entry.get('unit'))}")
    values = entry.get("values")
    # The bootstrap's time grows with the values: a bound keeps it in hand.
    if isinstance(values, list) and len(values) > MAX_SAMPLE_VALUES:
        raise ValueError(f"sample {entry['id']!r} has {len(values)} values, more than the {MAX_SAMPLE_VALUES} "
                         "that compare reads")
    # bool is an int to Python, but never a time.
    if not isinstance(values, list) or not all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                               for v in values):
        raise ValueError(f"sample {entry['id']!r} has values that are not a list of numbers")
    for v in values:
        if not is_time(v, entry["unit"]):
            low, high = TIME_BOUNDS[entry["unit"]]
            raise ValueError(f"sample {entry['id']!r} has a value that is not a time: {shown(v)} "
                             f"(times in {entry['unit']} are from {low:g} to {high:g})")
    return Sample(entry["id"], str(entry.get("label") or entry["id"]), entry["unit"], values)


GOOGLE_BENCHMARK = "google-benchmark"


def _in_ns(time, unit):
    """A Google Benchmark time in ns; what is no number, or too large to
    scale, as it is, for parse_sample to refuse."""
    if isinstance(time, bool) or not isinstance(time, (int, float)):
        return time
    try:
        return time * UNIT_NS[unit]
    except OverflowError:
        return time


def google_benchmark_report(file, document, letter):
    """A Report of Google Benchmark's JSON (the microbenchmarks' own files,
    or any report's google-benchmark.json): one sample per benchmark, its
    iterations' real times in ns; the aggregates are worked out again.
    Raises ValueError with what is wrong with it."""
    check_schema(document, GOOGLE_BENCHMARK_SCHEMA, "Google Benchmark's JSON")
    values = {}
    for entry in document["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration" or entry.get("error_occurred"):
            continue
        unit = entry.get("time_unit", "ns")
        values.setdefault(entry.get("run_name") or entry["name"], []).append(_in_ns(entry.get("real_time"), unit))
    samples = {name: parse_sample({"id": name, "unit": "ns", "values": values[name], "label": name})
               for name in values}
    context = document["context"]
    bounded_integers({"context": context})
    machine_fields = {"hostname": context.get("host_name"), "online_cores": context.get("num_cpus"),
                      "date": context.get("date"), "build_type": context.get("library_build_type"),
                      "cpu_model": context.get("cpu_model")}
    return Report(letter, file, GOOGLE_BENCHMARK, machine_fields, samples, {}, {})


def load_report(path, letter):
    """The report at path, or raises UsageError with one line saying why it is not one."""
    file = report_file(path)
    try:
        text = read_report(file).decode()
    except UnicodeDecodeError as e:
        raise UsageError(f"{file}: not a report (not readable as JSON: {e})") from None
    try:
        document = json.loads(text)
    except ValueError as e:
        raise UsageError(f"{file}: not a report (not readable as JSON: {e})") from None
    except RecursionError:
        raise UsageError(f"{file}: not a report (JSON nested too deep to be one)") from None
    try:
        if isinstance(document, dict) and "schema_version" not in document and \
                isinstance(document.get("benchmarks"), list) and "context" in document:
            return google_benchmark_report(file, document, letter)
        return suite_report(file, document, letter)
    except ValueError as e:
        raise UsageError(f"{file}: not a report ({e})") from None


def suite_report(file, document, letter):
    """A Report of a report of tools/bench, sweep or interfere; raises
    UsageError when it is none of these, ValueError with what is wrong with
    one. All that compare reads of it is checked before the Report is made:
    its kind and version, its samples, the schema's machine and samples, and
    the integers of the machine and of the sweep's tables."""
    if not isinstance(document, dict) or "schema_version" not in document:
        raise UsageError(f"{file}: not a report of tools/bench (no schema_version) nor Google Benchmark's JSON")
    version = document["schema_version"]
    kind = document.get("kind")
    if not isinstance(kind, str) or kind not in COMPARED:
        raise UsageError(f"{file}: unknown report kind {shown(kind)} (bench, sweep or interfere)")
    newest = COMPARED[kind][1]
    if type(version) is not int or not 1 <= version <= newest:
        raise UsageError(f"{file}: unknown schema_version {shown(version)} (this version reads 1 to {newest} "
                         f"of a {kind} report)")
    if not isinstance(document.get("machine"), dict) or not isinstance(document.get("samples"), list):
        raise ValueError("no machine or no samples")
    samples = {}
    for entry in document["samples"]:
        sample = parse_sample(entry)
        if sample.id in samples:
            raise ValueError(f"sample {sample.id!r} appears twice")
        samples[sample.id] = sample
    check_schema(document, report_schema(kind), f"docs/schemas/{kind}.schema.json")
    bounded_integers({name: document.get(name) for name in ("machine", "metg", "scalability")})
    section_labels = {f"{kind}/{e['id']}": str(e["label"]) for e in document.get("scenarios") or []
                      if isinstance(e, dict) and "id" in e and "label" in e}
    return Report(letter, file, kind, document["machine"], samples, metg_entries(document.get("metg")), section_labels,
                  law_entries(document.get("scalability")))


def report_letter(i):
    return string.ascii_uppercase[i] if i < len(string.ascii_uppercase) else f"R{i + 1}"


def load_reports(paths, out):
    reports = [load_report(path, report_letter(i)) for i, path in enumerate(paths)]
    base = reports[0]
    for r in reports:
        if r.kind != base.kind:
            raise UsageError(f"{r.path} is a {r.kind} report and {base.path} a {base.kind} report; "
                                    "compare reports of one kind")
        # The comparison replaces its folder whole, which would delete the report.
        if out in r.path.resolve().parents:
            raise UsageError(f"--out {out} holds the report {r.path}; name another folder")
    return reports


def classify(change, p, threshold):
    """faster, slower or same: a change counts when the samples differ at
    P_LEVEL and it is at least the threshold (both in percent)."""
    if p >= P_LEVEL or abs(change) < threshold:
        return "same"
    return "slower" if change > 0 else "faster"


def compare_row(base_sample, sample, threshold):
    base_values = base_sample.values
    values = sample.values_in(base_sample.unit)
    ratio, low, high = stats.ratio_of_medians_ci(values, base_values)
    p = stats.mann_whitney_p(base_values, values)
    return Row(base_sample.id, base_sample.label, base_sample.unit, stats.median(base_values), stats.median(values),
               (len(base_values), len(values)), ratio, low, high, p, classify((ratio - 1) * 100, p, threshold))


def compare_reports(base, other, threshold):
    result = Comparison(other.letter)
    for sample_id, base_sample in base.samples.items():
        sample = other.samples.get(sample_id)
        if sample is None:
            result.only_in_base.append(sample_id)
        elif not base_sample.values or not sample.values:
            result.without_values.append(sample_id)
        else:
            result.rows.append(compare_row(base_sample, sample, threshold))
    result.only_in_this = [sample_id for sample_id in other.samples if sample_id not in base.samples]
    return result


def smallest_p(n, m):
    """The smallest Mann-Whitney p-value that samples of n and m values can
    reach: that of all of one below all of the other."""
    return stats.mann_whitney_p(list(range(n)), list(range(n, n + m)))


def machine_differences(reports):
    """(field, value per report) of every compared machine field that is not the same in all."""
    differences = []
    for name in machine.COMPARED_FIELDS:
        values = [r.machine.get(name) for r in reports]
        if any(v != values[0] for v in values[1:]):
            differences.append((name, values))
    return differences


def metg_entries(metg):
    """{name: (METG in ns or None where not reached, whether it is only an
    upper bound)} from a sweep report's `metg`, {sink: {strategy: {"work_ns",
    "status", ...}}}, named "strategy sink"; raises ValueError where a
    work_ns is neither None nor a time."""
    entries = {}
    if isinstance(metg, dict):
        for sink, by_strategy in metg.items():
            for strategy, e in (by_strategy.items() if isinstance(by_strategy, dict) else []):
                if isinstance(e, dict):
                    work = e.get("work_ns")
                    if work is not None and not is_time(work, "ns"):
                        raise ValueError(f"the METG of {strategy} {sink} is not a time: {shown(work)}")
                    entries[f"{strategy} {sink}"] = (work, e.get("status") == "at or below the grid")
    return entries


def _number(value, low=0.0):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= low


def law_entries(scalability):
    """{"strategy n=N" (and the sink, where not devnull): {"sigma", "kappa", "processors", "largest": (N,
    measured speedup) at the curve's largest worker count}} from a sweep
    report's `scalability`, for the curves the law was fitted to; entries
    that are not numbers where numbers belong are left out."""
    entries = {}
    if not isinstance(scalability, dict) or not isinstance(scalability.get("curves"), list):
        return entries
    processors = scalability.get("processors")
    for e in scalability["curves"]:
        if not isinstance(e, dict) or e.get("status") not in ("fits", "does not fit"):
            continue
        points = [p for p in e.get("points") or [] if isinstance(p, dict) and _number(p.get("workers"), 1)
                  and _number(p.get("speedup"))]
        if not (_number(e.get("sigma")) and _number(e.get("kappa")) and points):
            continue
        largest = max(points, key=lambda p: p["workers"])
        sink = "" if e.get("sink") == "devnull" else f" {e.get('sink')}"
        entries[f"{e.get('strategy')} n={e.get('n')}{sink}"] = {
            "sigma": float(e["sigma"]), "kappa": float(e["kappa"]), "fits": e["status"] == "fits",
            "processors": processors if _number(processors, 1) else None,
            "largest": (largest["workers"], float(largest["speedup"]))}
    return entries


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
                predicted = float(stats.usl(workers, law["sigma"], law["kappa"]))
                change = f"{100 * (predicted / speedup - 1):+.0f}%" if speedup > 0 else "-"
                line.append(f"{workers:g}: {predicted:.2f}/{speedup:.2f} {change}")
        rows.append(line)
    return header, rows


def metg_table(reports):
    """(name, {letter: (METG in ns or None, upper bound)}) over the entries
    of every report; a report without the entry has no letter."""
    names = list(dict.fromkeys(name for r in reports for name in r.metg))
    return [(name, {r.letter: r.metg[name] for r in reports if name in r.metg}) for name in names]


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


def few_runs(comparisons):
    """Rows whose sample sizes cannot reach P_LEVEL whatever the times."""
    return [(c.letter, r) for c in comparisons for r in c.rows if smallest_p(*r.runs) >= P_LEVEL]


def regressions(comparisons):
    return [(c.letter, r) for c in comparisons for r in c.rows if r.verdict == "slower"]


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
        lines = [(0, f"Machine and build: the same in every field compared ({', '.join(machine.COMPARED_FIELDS)}).")]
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


def row_record(row):
    return {"id": row.id, "label": row.label, "unit": row.unit, "base_median": row.base_median,
            "median": row.median, "runs": list(row.runs), "ratio": row.ratio, "ratio_ci95": [row.low, row.high],
            "change_percent": row.change, "p": row.p, "verdict": row.verdict}


def document(reports, comparisons, threshold):
    """compare.json: what the tables show, as numbers."""
    return {
        **outdir.header(registry.kind("compare")),
        "threshold_percent": threshold,
        "p_level": P_LEVEL,
        "reports": [{"letter": r.letter, "path": str(r.path), "kind": r.kind,
                     **{k: r.machine.get(k) for k in ("machine_id", "hostname", "git_revision", "git_dirty", "date")}}
                    for r in reports],
        "machine_differences": [{"field": name, "values": values}
                                for name, values in machine_differences(reports)],
        "comparisons": [{"report": c.letter, "base": reports[0].letter, "rows": [row_record(r) for r in c.rows],
                         "geometric_mean_ratio": c.geometric_mean(), "only_in_base": c.only_in_base,
                         "only_in_this": c.only_in_this, "without_values": c.without_values,
                         "counts": {v: c.count(v) for v in ("faster", "slower", "same")}}
                        for c in comparisons],
        "metg": [{"strategy": name, "reports": {letter: {"metg_ns": value, "upper_bound": bound}
                                                for letter, (value, bound) in entries.items()}}
                 for name, entries in metg_table(reports)],
        "scalability": [{"curve": name, "reports": {r.letter: r.laws[name] for r in reports if name in r.laws}}
                        for name in dict.fromkeys(name for r in reports for name in r.laws)],
        "regressions": [{"report": letter, "id": r.id, "change_percent": r.change, "p": r.p}
                        for letter, r in regressions(comparisons)],
    }


def strict_json(value):
    """JSON text of value, with null for every number that is not finite: a
    report read may hold NaN or Infinity, which json.dumps writes as they
    are though JSON has neither."""
    loose = json.dumps(value)
    return json.dumps(json.loads(loose, parse_constant=lambda name: None), indent=1, allow_nan=False)


def run_compare(args, reports, out):
    comparisons = [compare_reports(reports[0], r, args.threshold) for r in reports[1:]]
    text = render(reports, comparisons, args.threshold, markdown=False)
    with outdir.publish(out) as folder:
        (folder / "compare.md").write_text(render(reports, comparisons, args.threshold, markdown=True))
        (folder / "compare.json").write_text(strict_json(document(reports, comparisons, args.threshold)) + "\n")
    sys.stdout.write(text)
    print(f"\ncomparison: {out / 'compare.md'}")
    slower = regressions(comparisons)
    if args.fail_on_regression and slower:
        print(f"{args.prog}: slower beyond {args.threshold:g}% at p < {P_LEVEL:g}: " +
              ", ".join(f"{r.label} ({letter} {format_percent(r.change)})" for letter, r in slower), file=sys.stderr)
        return 1
    return 0
