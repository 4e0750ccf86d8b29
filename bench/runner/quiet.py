"""What --quiet prints: the verdicts of a report, one line each, from its
JSON (so that every command's quiet output says what its report says)."""


def _num(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def _bench(document):
    lines = []
    for p in document.get("pairs", []):
        if p.get("ratio") is None:
            lines.append(f"{p['scheduler']} vs {p['label']}: {p.get('no_ratio_reason') or 'no ratio'}")
        else:
            lines.append(f"{p['scheduler']} vs {p['label']}: {_num(p['ratio'])} "
                         f"[{_num(p['ci_low'])}, {_num(p['ci_high'])}] {p['verdict']}")
    lines += [f"{j['job']}: {j['no_run_reason']}" for j in document.get("jobs", []) if j.get("no_run_reason")]
    return lines


def _sweep(document):
    lines = []
    for sink, by_strategy in (document.get("metg") or {}).items():
        for strategy, entry in by_strategy.items():
            work = entry.get("work_ns")
            shown = entry.get("status") if work is None else f"{work / 1000:.3g} us ({entry.get('status')})"
            lines.append(f"{strategy}, lines to {sink}: METG(50%) {shown}")
    return lines + [f"failed: {f['id']}: {f['reason']}" for f in document.get("failures", [])]


def _interfere(document):
    lines = []
    for scenario in document.get("scenarios", []):
        if scenario.get("skipped"):
            lines.append(f"{scenario['id']}: skipped: {scenario['skipped']}")
        for program, entry in (scenario.get("programs") or {}).items():
            slowdown = entry.get("slowdown")
            if slowdown:
                lines.append(f"{scenario['id']} {program}: {_num(slowdown.get('ratio'))}x quiet "
                             f"[{_num(slowdown.get('low'))}, {_num(slowdown.get('high'))}]")
    return lines


def _compare(document):
    lines = []
    for c in document.get("comparisons", []):
        counts = {}
        for row in c.get("rows", []):
            counts[row["verdict"]] = counts.get(row["verdict"], 0) + 1
        lines.append(f"{c['report']} against {c['base']}: " +
                     ", ".join(f"{counts.get(v, 0)} {v}" for v in ("faster", "slower", "same")))
        lines += [f"  {row['id']}: {row['verdict']} {row['change_percent']:+.1f}%" for row in c.get("rows", [])
                  if row["verdict"] != "same"]
    return lines


def _micro(document):
    return [f"{e['name']}: {_num(e.get('value'), 3)} [{_num(e.get('ci_low'), 3)}, {_num(e.get('ci_high'), 3)}]"
            + (f" goal {e['goal']:g}: {e['goal_verdict']}" if e.get("goal") and e.get("goal_verdict") else "")
            for e in document.get("entries", [])] + [f"failed: {f}" for f in document.get("failures", [])]


def _fleet(document):
    return [f"task {t['task']} ({t['node'] or 'no node'}): {t['state']}, "
            + (f"report {t['report']}" if t["report"] else "no report") for t in document.get("tasks", [])]


LINES = {"bench": _bench, "sweep": _sweep, "interfere": _interfere, "compare": _compare, "micro": _micro,
         "fleet": _fleet}


def verdict_lines(document):
    return LINES[document["kind"]](document)
