"""Where a run's worker threads spent their time, from the file the preloaded
thread counters write (bench/interval_timer/thread_counters.c), and the
process's own counts from its rusage: pure functions of what was read, so
that each command that runs the programs keeps the same figures.

A worker's life runs from its creation (the stamp before pthread_create) to
its end: the reading as it ended for the suite's programs, whose workers are
the threads the interval timer timed; the reading where the timed loop ended
for the library twins, whose pool threads outlive their loop (their main
thread, which takes part in the loop, counts from the loop's start). Of that
life the kernel's schedstat gives the time on a processor and the time
runnable but waiting for one; the rest is time blocked (a mutex, a condition
variable, output, not yet started). Times in microseconds."""

import json
import resource
from pathlib import Path

# The process's figures taken from the difference of the runner's
# RUSAGE_CHILDREN around one run, and their names in the record.
RUSAGE_FIELDS = (("user_us", "ru_utime"), ("system_us", "ru_stime"), ("voluntary_switches", "ru_nvcsw"),
                 ("involuntary_switches", "ru_nivcsw"))
# The per-worker components, in the order the report shows them.
COMPONENTS = ("on_cpu_us", "waiting_us", "blocked_us")
NO_COUNTERS_FILE = "the program wrote no counters file (not preloaded, or it did not exit normally)"


def read_counters(path):
    """The counters file, or None when there is none or it is not whole."""
    try:
        document = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None
    return document if isinstance(document, dict) and isinstance(document.get("threads"), list) else None


def children_usage():
    return resource.getrusage(resource.RUSAGE_CHILDREN)


def process_figures(before, after):
    """The one child's rusage between two readings of RUSAGE_CHILDREN taken
    around its run (the runner reaps nothing else meanwhile)."""
    figures = {}
    for name, field in RUSAGE_FIELDS:
        delta = getattr(after, field) - getattr(before, field)
        figures[name] = round(delta * 1e6, 1) if name.endswith("_us") else int(delta)
    return figures


def _us(ns):
    return round(ns / 1000, 3)


def _worker(tid, span_ns, reading, ending):
    on_cpu, waiting = reading["on_cpu_ns"], reading["waiting_ns"]
    return {"tid": tid, "on_cpu_us": _us(on_cpu), "waiting_us": _us(waiting),
            "blocked_us": _us(max(0, span_ns - on_cpu - waiting)), "timeslices": reading["timeslices"],
            "ending": ending}


def _program_workers(threads):
    return [_worker(t["tid"], t["ended_ns"] - t["created_ns"], t["at_end"], t["ending"])
            for t in threads if t.get("timed") and t.get("at_end")]


def _twin_workers(threads, mark):
    """The loop's main thread and the threads created while it ran, read
    where it ended (or where they ended, before it)."""
    start, end = mark["start_ns"], mark["end_ns"]
    main_start, main_end = mark["at_start"], mark["at_end"]
    workers = []
    if main_start and main_end:
        workers.append(_worker(mark["tid"], end - start,
                               {k: main_end[k] - main_start[k] for k in ("on_cpu_ns", "waiting_ns", "timeslices")},
                               "loop ended"))
    for t in threads:
        if not start <= t["created_ns"] <= end:
            continue
        if t.get("at_mark"):
            workers.append(_worker(t["tid"], end - t["created_ns"], t["at_mark"], "loop ended"))
        elif t.get("at_end") and t["ended_ns"] <= end:
            workers.append(_worker(t["tid"], t["ended_ns"] - t["created_ns"], t["at_end"], t["ending"]))
    return workers


def endings(threads):
    """How every thread the program created ended: {"returned": n, "exited": n
    (pthread_exit or cancellation), "running at exit": n, "unread": n}."""
    found = {}
    for t in threads:
        found[t["ending"]] = found.get(t["ending"], 0) + 1
    return found


def run_counters(document, process, workers_expected=None):
    """The record's `counters` of one run: the workers' components summed
    and per worker, how the program's threads ended, the process's figures
    (`process`, from process_figures) and its migrations. What could not be
    read is None, with its reason under `not_recorded`."""
    counters = {"threads": None, **{c: None for c in COMPONENTS}, "per_worker": None, "endings": None,
                **process, "migrations": None, "not_recorded": {}}
    if document is None:
        counters["not_recorded"].update(threads=NO_COUNTERS_FILE, migrations=NO_COUNTERS_FILE)
        return counters
    threads = document["threads"]
    workers = _twin_workers(threads, document["mark"]) if document.get("mark") else _program_workers(threads)
    counters["endings"] = endings(threads)
    if document.get("overflowed"):
        counters["not_recorded"]["overflowed_threads"] = document["overflowed"]
    if workers:
        counters["threads"] = len(workers)
        counters["per_worker"] = workers
        for c in COMPONENTS:
            counters[c] = round(sum(w[c] for w in workers), 3)
        if workers_expected and len(workers) != workers_expected:
            counters["not_recorded"]["workers"] = (f"{len(workers)} threads counted, the run had "
                                                   f"{workers_expected} workers")
    else:
        counters["not_recorded"]["threads"] = "no worker thread was counted"
    if document.get("migrations") is None:
        counters["not_recorded"]["migrations"] = document.get("migrations_not_recorded") or "not read"
    else:
        counters["migrations"] = document["migrations"]
    return counters
