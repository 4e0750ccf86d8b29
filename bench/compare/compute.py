"""compare's computation, pure functions of loaded reports: each report's
samples against the base's (both medians, the change, a 95%
interval of the ratio of medians, the Mann-Whitney p-value and a verdict),
the machine fields that differ, and the JSON document of it all."""

import json
from dataclasses import dataclass, field

from bench import registry, stats
from bench.compare.rules import P_LEVEL
from bench.runner import machine, outdir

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


# Google Benchmark's own context fields, compared when a report is its JSON.
GOOGLE_BENCHMARK_FIELDS = ("mhz_per_cpu", "caches")


def compared_fields(reports):
    """The machine fields compared across these reports."""
    extra = GOOGLE_BENCHMARK_FIELDS if any(r.kind == "google-benchmark" for r in reports) else ()
    return machine.COMPARED_FIELDS + extra


def not_recorded(reports):
    """(field, letters of the reports that lack it) of every compared field
    that some report does not record: it is neither the same nor different."""
    return [(name, [r.letter for r in reports if r.machine.get(name) is None])
            for name in compared_fields(reports) if any(r.machine.get(name) is None for r in reports)]


def machine_differences(reports):
    """(field, value per report) of every compared machine field that all
    record and that is not the same in all."""
    differences = []
    for name in compared_fields(reports):
        values = [r.machine.get(name) for r in reports]
        if None not in values and any(v != values[0] for v in values[1:]):
            differences.append((name, values))
    return differences


def the_same(reports):
    """The compared fields that every report records alike."""
    return [name for name in compared_fields(reports)
            if all(r.machine.get(name) is not None and r.machine.get(name) == reports[0].machine.get(name)
                   for r in reports)]


def nothing_to_judge(reports, comparisons):
    """Why a regression gate over these comparisons would judge nothing, in
    one line, or None: no job in common, or none with runs enough to reach
    P_LEVEL whatever the times."""
    base = reports[0]
    for c, r in zip(comparisons, reports[1:]):
        if not c.rows:
            return (f"{base.letter} and {c.letter} have no job in common to compare: {base.letter} holds "
                    f"{_held(base)}, {c.letter} holds {_held(r)}")
        if all(smallest_p(*row.runs) >= P_LEVEL for row in c.rows):
            runs = sorted({row.runs for row in c.rows})
            return (f"no job of {base.letter} and {c.letter} has runs enough to be judged at p < {P_LEVEL:g} "
                    f"(runs per job: {', '.join(f'{a} and {b}' for a, b in runs)}); give reports of repeated "
                    "runs, not aggregates alone")
    return None


def _held(report, shown=3):
    names = [name for name, s in report.samples.items() if s.values]
    if not names:
        return "no timed job"
    listed = ", ".join(names[:shown]) + (", ..." if len(names) > shown else "")
    return f"{len(names)} timed job{'s' if len(names) != 1 else ''} ({listed})"


def few_runs(comparisons):
    """Rows whose sample sizes cannot reach P_LEVEL whatever the times."""
    return [(c.letter, r) for c in comparisons for r in c.rows if smallest_p(*r.runs) >= P_LEVEL]


def regressions(comparisons):
    return [(c.letter, r) for c in comparisons for r in c.rows if r.verdict == "slower"]


def metg_table(reports):
    """(name, {letter: (METG in ns or None, upper bound)}) over the entries
    of every report; a report without the entry has no letter."""
    names = list(dict.fromkeys(name for r in reports for name in r.metg))
    return [(name, {r.letter: r.metg[name] for r in reports if name in r.metg}) for name in names]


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
        "machine_not_recorded": [{"field": name, "missing_in": letters} for name, letters in not_recorded(reports)],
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
