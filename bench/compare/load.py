"""compare's loading: a report folder or file read, bounded and checked
against its kind's JSON Schema, into a Report of samples, machine fields,
METG entries and laws; Google Benchmark's JSON read as a report of its own.
What is not a report is refused with one line (UsageError)."""

import itertools
import json
import math
import os
import stat
import string
from dataclasses import dataclass, field
from pathlib import Path

import jsonschema

from bench import registry
from bench.render.formats import UNIT_NS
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
# The aggregates read where a benchmark has no iteration rows, in order.
AGGREGATES_READ = ("median", "mean")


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
    values, aggregates = {}, {}
    for entry in document["benchmarks"]:
        if entry.get("error_occurred"):
            continue
        name, unit = entry.get("run_name") or entry["name"], entry.get("time_unit", "ns")
        if entry.get("run_type", "iteration") == "iteration":
            values.setdefault(name, []).append(_in_ns(entry.get("real_time"), unit))
        elif entry.get("aggregate_name") in AGGREGATES_READ:
            aggregates.setdefault(name, {})[entry["aggregate_name"]] = _in_ns(entry.get("real_time"), unit)
    # A file of aggregates alone (--benchmark_report_aggregates_only): each
    # benchmark's median, else its mean, as one value.
    for name, found in aggregates.items():
        if name not in values:
            values[name] = [next(found[a] for a in AGGREGATES_READ if a in found)]
    samples = {name: parse_sample({"id": name, "unit": "ns", "values": values[name], "label": name})
               for name in values}
    context = document["context"]
    bounded_integers({"context": context})
    machine_fields = {"hostname": context.get("host_name"), "online_cores": context.get("num_cpus"),
                      "date": context.get("date"), "build_type": context.get("library_build_type"),
                      "cpu_model": context.get("cpu_model"), "mhz_per_cpu": context.get("mhz_per_cpu"),
                      "caches": context.get("caches") or None}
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
    measured speedup) at the curve's largest worker count, "extrapolates"}} from a sweep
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
            "largest": (largest["workers"], float(largest["speedup"])),
            # A law fitted on too few worker counts is not taken past them.
            "extrapolates": e.get("extrapolated") is not False}
    return entries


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
