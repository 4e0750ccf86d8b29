"""The output checks on synthetic runs and on real runs of the programs: a
well-formed run of each program passes, and each way a run can be broken,
down to a single property of how the program hands out work, is caught with
its reason."""

import functools
import gzip
import re
from pathlib import Path

import pytest

from bench import catalogue
from bench.runner import checks
from conftest import fixed_output, window_output


@pytest.mark.parametrize("program", catalogue.fixed_size_schedulers())
def test_well_formed_fixed_run_passes(program):
    result = checks.parse_fixed_program(program, fixed_output(program))
    assert sum(result["slices_per_worker"]) == 500
    assert result["total_ms"] == 7


def test_pace_claims_are_read_back():
    claims = checks.parse_fixed_program("pace_sort", fixed_output("pace_sort"))["claims"]
    assert [c["chunk"] for c in claims[:4]] == [125, 93, 70, 53]


def replace_line(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


BROKEN_FIXED = [
    ("unit_sort", lambda t: t[: len(t) // 2], "output does not end with a complete line"),
    ("unit_sort", lambda t: t[: t.rindex("\n", 0, len(t) // 2) + 1], "output ends before"),
    ("unit_sort", lambda t: t[: t.index("\nSorted tensor:")] + "\n", "output ends before"),
    ("batch_sort", lambda t: replace_line(t, "Thread 1 START slice 3\n", "Thread 1 START slice 0\n"), "claimed twice"),
    ("batch_sort", lambda t: replace_line(t, "Thread 1 FINISH slice 3\n", "Thread 2 FINISH slice 3\n"),
     "did not start"),
    ("unit_sort", lambda t: replace_line(t, "Thread 3 START slice 3\n", "Thread 3 START slice 3 \n"),
     "malformed progress line"),
    ("unit_sort", lambda t: replace_line(t, "Thread 3 START slice 3\n", "Thread 4 START slice 3\n"),
     "worker 4 out of range"),
    ("deque_sort", lambda t: replace_line(t, "Sorted tensor\n", "Sorted tensor:\n"), "expected 'Sorted tensor'"),
    ("unit_sort", lambda t: replace_line(t, "Total thread execution time: 7 ms", "Total execution time: 7 ms"),
     "malformed total line"),
    ("unit_sort", lambda t: t + "extra\n", "unexpected text after the total line"),
    # Another script's digits are no slice number, though int() reads them.
    ("unit_sort", lambda t: replace_line(t, "Thread 3 START slice 3\n", "Thread 3 START slice \u0663\n"),
     "malformed progress line"),
    ("unit_sort", lambda t: replace_line(t, "Slice 7:\n", "Slice 7:\n255\t0\t0\t0\t0\t0\t\n") , "not ascending"),
    ("pace_sort", lambda t: replace_line(t, "Thread 3: slices = ", "Thread 3: slices = 1"),
     "thread 3 reports 1[0-9]+ slices but its lines name"),
    ("pace_sort", lambda t: replace_line(t, "Thread 0 ADAPTIVE slice 3 chunk=125", "Thread 0 ADAPTIVE slice 3 chunk=124"),
     "leaves its claim"),
]


@pytest.mark.parametrize("program, breaking, reason", BROKEN_FIXED)
def test_broken_fixed_run_fails_with_its_reason(program, breaking, reason):
    with pytest.raises(checks.OutputError, match=reason):
        checks.parse_fixed_program(program, breaking(fixed_output(program)))


def test_missing_start_finish_pair_is_caught():
    text = fixed_output("unit_sort")
    text = text.replace("Thread 1 START slice 5\nThread 1 FINISH slice 5\n", "")
    with pytest.raises(checks.OutputError, match="never claimed, the first 5"):
        checks.parse_fixed_program("unit_sort", text)


def test_well_formed_window_run_passes():
    result = checks.parse_window_sort(*window_output())
    assert (result["probe_count"], result["workers"], result["final_window"]) == (64, 4, 4)
    assert sum(result["slices_per_worker"]) == 500_000


BROKEN_WINDOW = [
    (lambda o, e: (o, ""), "lacks the probe's line"),
    (lambda o, e: (replace_line(o, "Worker threads: 4", "Worker threads: 5"), e), "do not follow"),
    (lambda o, e: (replace_line(o, "[100, 199]", "[200, 299]"), e), "where \\[100, 199\\] was due"),
    (lambda o, e: (replace_line(o, "cwnd=1 | in_flight=1", "cwnd=1 | in_flight=2"), e), "chunks in flight"),
    (lambda o, e: (replace_line(o, "cwnd=1 | in_flight=1", "cwnd=2 | in_flight=1"), e),
     "line 7: the first chunk line must show a window of 1"),
    (lambda o, e: (o[: o.index("Thread 0 gets slice chunk [400000,")], e), "chunks stop at slice 400000"),
    (lambda o, e: (o[: o.index("\nFinal scheduler state")] + "\n", e), "output ends before"),
    (lambda o, e: (replace_line(o, "Thread 0: slices = 125000", "Thread 0: slices = 124900"), e),
     "reports 124900 slices"),
]


@pytest.mark.parametrize("breaking, reason", BROKEN_WINDOW)
def test_broken_window_run_fails_with_its_reason(breaking, reason):
    with pytest.raises(checks.OutputError, match=reason):
        checks.parse_window_sort(*breaking(*window_output()))


def test_row_demo():
    good = ("Initial a: 83 86 77 15 93 35 86 92 49 21\nInitial c: 1 2 3 4 5\nc[0] = 1\na[0] = 83\n"
            "Modified a[0] = 3\nQuick sort: 3 15 21 35 49 77 86 86 92 93\nEnumeration sort: 1 2 3 5 8\n")
    assert checks.parse_row_demo(good)["initial_a"][0] == 83
    with pytest.raises(checks.OutputError, match="Quick sort"):
        checks.parse_row_demo(good.replace("86 86 92 93", "86 92 86 93"))
    with pytest.raises(checks.OutputError, match="output ends before"):
        checks.parse_row_demo(good[: good.index("Enumeration")])


# Real runs of the built programs, captured once: each program's standard
# output through gzip -9n; window_sort ran as prlimit --as=$((8 << 30))
# window_sort beside `spin_counter 10`, a co-runner that makes its window move,
# and its standard error is kept too.
FIXTURES = Path(__file__).resolve().parent / "fixtures"


@functools.lru_cache(maxsize=None)
def real_run(program):
    stdout = gzip.decompress((FIXTURES / f"{program}.stdout.gz").read_bytes()).decode()
    stderr = (FIXTURES / f"{program}.stderr").read_text() if program == "window_sort" else ""
    return stdout, stderr


def check_real(program, stdout, stderr, parser=None):
    """The runner's own check of the run (on 4 threads, which only the
    library loops' parsers read)."""
    return checks.PARSERS[parser or catalogue.job(program).parser](stdout, stderr, 4, program)


def relabel(text, mapping):
    """Each whole line that mapping names, replaced at once by its value."""
    lines = text.split("\n")
    found = 0
    for i, line in enumerate(lines):
        if line in mapping:
            lines[i] = mapping[line]
            found += 1
    assert found == len(mapping)
    return "\n".join(lines)


def exchange(text, worker_a, a, worker_b, b, size=1):
    """The START and FINISH lines of worker_a's slices a.. and worker_b's
    slices b.. (size of each) name each other's slices."""
    moves = {**{(worker_a, a + k): b + k for k in range(size)}, **{(worker_b, b + k): a + k for k in range(size)}}
    return relabel(text, {f"Thread {w} {kind} slice {s}": f"Thread {w} {kind} slice {new}"
                          for (w, s), new in moves.items() for kind in ("START", "FINISH")})


def swap_runs(text, first, second):
    """Two runs of one worker's lines, back to back in its order, swapped: the
    places they held take the second run's lines, then the first's."""
    lines = text.split("\n")
    places = sorted(lines.index(line) for line in first + second)
    for place, line in zip(places, second + first):
        lines[place] = line
    return "\n".join(lines)


def adaptive(worker, slices, chunk):
    return [f"Thread {worker} ADAPTIVE slice {s} chunk={chunk}" for s in slices]


WINDOW_LINE = re.compile(r"Thread (\d+) (gets slice chunk \[\d+, \d+\]) \| cwnd=(\d+) \| in_flight=(\d+) (\| .*)")


def window_lines(text):
    """(place, fields) of each chunk line: its worker, cwnd and in_flight as
    numbers, its chunk and the rest of the line as text."""
    found = []
    for place, line in enumerate(text.split("\n")):
        m = WINDOW_LINE.fullmatch(line)
        if m:
            found.append((place, {"worker": int(m[1]), "chunk": m[2], "cwnd": int(m[3]), "in_flight": int(m[4]),
                                  "rest": m[5]}))
    return found


def finished(before, line):
    return before["in_flight"] + 1 - line["in_flight"]


def edit_window(text, pick, **edits):
    """The first chunk line for which pick(line before, line) holds, with
    each edited field set to edit(line before, line)."""
    lines = text.split("\n")
    chunks = window_lines(text)
    for (_, before), (place, line) in zip(chunks, chunks[1:]):
        if pick(before, line):
            line = {**line, **{key: edit(before, line) for key, edit in edits.items()}}
            lines[place] = (f"Thread {line['worker']} {line['chunk']} | cwnd={line['cwnd']} | "
                            f"in_flight={line['in_flight']} {line['rest']}")
            return "\n".join(lines)
    raise AssertionError("no chunk line to edit")


def claim_with_chunk_in_flight(text):
    """The first claim after a gap in which no chunk finished goes to the
    worker of the claim before it, whose chunk is then still in flight; that
    worker's next claim goes to the first claim's worker, so every worker
    keeps its count of chunks."""
    lines = text.split("\n")
    chunks = window_lines(text)
    i = next(i for i in range(1, len(chunks)) if finished(chunks[i - 1][1], chunks[i][1]) == 0)
    early, late = chunks[i - 1][1]["worker"], chunks[i][1]["worker"]
    k = next(k for k in range(i + 1, len(chunks)) if chunks[k][1]["worker"] == early)
    for j, worker in ((i, early), (k, late)):
        place = chunks[j][0]
        lines[place] = f"Thread {worker} " + lines[place].split(" ", 2)[2]
    return "\n".join(lines)


# Each alters one property of a real run; the fixtures hold what the comments say.
BROKEN_REAL = [
    # unit_sort: worker 0 runs slices 1, 21, 23, ...; worker 1 runs 0, 3, ...
    pytest.param("unit_sort", lambda t: exchange(t, 0, 21, 0, 23),
                 r"line \d+: worker 0 claims slice 21 after slice 23 from a cursor that only rises",
                 id="unit-slices-of-a-worker-descend"),
    pytest.param("unit_sort", lambda t: swap_runs(t, ["Thread 1 FINISH slice 0"], ["Thread 1 START slice 3"]),
                 r"line \d+: worker 1 starts 3 before finishing 0", id="unit-start-inside-a-slice"),
    # batch_sort: worker 0's chunks start at 6, 12, 15; worker 1's at 0, 30.
    pytest.param("batch_sort", lambda t: exchange(t, 0, 7, 1, 1),
                 r"line \d+: worker 0 leaves its chunk \[6, 8\] for slice 1 where 7 was due",
                 id="batch-chunk-split-between-workers"),
    pytest.param("batch_sort", lambda t: exchange(t, 0, 12, 0, 15, size=3),
                 r"line \d+: worker 0 claims \[12, 14\] after \[15, 17\] from a cursor that only rises",
                 id="batch-chunks-of-a-worker-descend"),
    pytest.param("batch_sort", lambda t: exchange(t, 1, 30, 1, 31),
                 r"line \d+: worker 1 starts slice 31 inside the chunk \[30, 32\]", id="batch-chunk-out-of-order"),
    # deque_sort: worker 3 runs its own queue only, [6, 7] .. [438, 439];
    # worker 2 its own up to [412, 413], then steals [486, 487] from queue 3;
    # worker 1 steals [476, 477], [460, 461] from queue 2, then [462, 463]
    # from queue 3; worker 0 steals [498, 499], [490, 491] from queue 1, and
    # later [494, 495], [478, 479] from queue 3.
    pytest.param("deque_sort", lambda t: exchange(t, 3, 14, 3, 22, size=2),
                 r"line \d+: worker 3 takes \[22, 23\] from its queue where \[14, 15\], the front, was due",
                 id="deque-own-queue-out-of-order"),
    pytest.param("deque_sort", lambda t: exchange(t, 2, 412, 2, 486, size=2),
                 r"line \d+: worker 2 takes \[412, 413\] from its own queue after stealing \[486, 487\] from queue 3",
                 id="deque-own-chunk-after-a-steal"),
    pytest.param("deque_sort", lambda t: exchange(t, 0, 498, 0, 490, size=2),
                 r"line \d+: worker 0 steals \[498, 499\] from the back of queue 1 after \[490, 491\], "
                 r"which lay nearer the front", id="deque-steals-from-one-queue-ascend"),
    pytest.param("deque_sort", lambda t: exchange(t, 1, 460, 1, 462, size=2),
                 r"line \d+: worker 1 steals \[460, 461\] from queue 2 after stealing from queue 3: "
                 r"queue 2 was empty", id="deque-victim-goes-down"),
    pytest.param("deque_sort", lambda t: exchange(t, 3, 438, 0, 478, size=2),
                 r"line \d+: worker 3 takes \[478, 479\] from its queue where \[438, 439\], the front, was due",
                 id="deque-owner-takes-above-a-stolen-chunk"),
    pytest.param("deque_sort", lambda t: exchange(t, 3, 15, 0, 17),
                 r"line \d+: worker 0 leaves its chunk \[16, 17\] for slice 15 where 17 was due",
                 id="deque-chunk-split-between-workers"),
    # pace_sort: worker 3 claims [288, 341) first (chunk 53 of the 212 left);
    # worker 2 claims [218, 288), [380, 413), [434, 449), ...; worker 0 claims
    # [485, 487) with chunk 2 and the last slice, 499, with chunk 1.
    pytest.param("pace_sort",
                 lambda t: relabel(t, dict(zip(adaptive(3, range(288, 341), 53),
                                               adaptive(3, range(288, 340), 52) + adaptive(3, [340], 1)))),
                 r"line \d+: worker 3's first claim at slice 288 has chunk 52 where its share 53 of the 212 "
                 r"slices left was due", id="pace-first-claim-not-a-share"),
    pytest.param("pace_sort",
                 lambda t: swap_runs(t, adaptive(2, range(380, 413), 33), adaptive(2, range(434, 449), 15)),
                 r"line \d+: worker 2 claims slice 380 after slice 434 from a cursor that only rises",
                 id="pace-claims-of-a-worker-descend"),
    pytest.param("pace_sort", lambda t: relabel(t, dict(zip(adaptive(0, [499], 1), adaptive(0, [499], 2)))),
                 r"line \d+: chunk 2 at slice 499 exceeds the 1 slices left", id="pace-chunk-beyond-what-remains"),
    pytest.param("pace_sort", lambda t: relabel(t, dict(zip(adaptive(0, [485, 486], 2), adaptive(0, [485, 486], 3)))),
                 r"line \d+: worker 0 leaves its claim of 3 at slice 487", id="pace-claim-shorter-than-its-chunk"),
    pytest.param("pace_sort", lambda t: replace_line(t, "avg_per_slice = 0.0204949 ms", "avg_per_slice = 0.0206949 ms"),
                 r"line \d+: avg_per_slice = 0.0206949 ms is not total_time / slices = 2.54137 / 124",
                 id="pace-average-not-total-over-slices"),
    # window_sort: 15 processors, 68 workers; the window reaches 68, and the
    # last line has 37 chunks in flight at a window of 68.
    pytest.param("window_sort",
                 lambda t: edit_window(t, lambda b, l: finished(b, l) == 0 and l["in_flight"] < l["cwnd"],
                                       in_flight=lambda b, l: l["in_flight"] + 1),
                 r"line \d+: \d+ chunks in flight after \d+ and one claim", id="window-in-flight-jumps"),
    pytest.param("window_sort",
                 lambda t: edit_window(t, lambda b, l: finished(b, l) == 0, cwnd=lambda b, l: b["cwnd"] + 1),
                 r"line \d+: window \d+ cannot follow from window \d+ with 0 finished chunk\(s\)",
                 id="window-moves-with-nothing-finished"),
    pytest.param("window_sort",
                 lambda t: edit_window(t, lambda b, l: finished(b, l) == 1, cwnd=lambda b, l: b["cwnd"] + 2),
                 r"line \d+: window \d+ cannot follow from window \d+ with 1 finished chunk\(s\)",
                 id="window-grows-by-more-than-the-finishes"),
    pytest.param("window_sort",
                 lambda t: edit_window(t, lambda b, l: finished(b, l) == 1 and l["in_flight"] < b["cwnd"] // 2,
                                       cwnd=lambda b, l: l["in_flight"]),
                 r"line \d+: window \d+ cannot follow from window \d+ with 1 finished chunk\(s\)",
                 id="window-falls-below-a-halving"),
    pytest.param("window_sort",
                 lambda t: edit_window(t, lambda b, l: finished(b, l) == 1 and 1 < b["cwnd"] < 15
                                       and l["in_flight"] <= b["cwnd"], cwnd=lambda b, l: b["cwnd"]),
                 r"line \d+: window (\d+) cannot follow from window \1 with 1 finished chunk\(s\)",
                 id="window-kept-below-its-caps-by-a-finish"),
    pytest.param("window_sort", lambda t: edit_window(t, lambda b, l: l["cwnd"] == 68, cwnd=lambda b, l: 69),
                 r"line \d+: window 69 above both 15 processors and 68 workers", id="window-above-its-cap"),
    pytest.param("window_sort", claim_with_chunk_in_flight,
                 r"line \d+: worker \d+ claims again while its chunk \[\d+, \d+\] from line \d+ is still in flight",
                 id="window-second-chunk-in-flight"),
    pytest.param("window_sort", lambda t: replace_line(t, "contention_window = 2\n", "contention_window = 69\n"),
                 r"line \d+: final window 69 cannot follow from window 68 with 37 finished chunk\(s\)",
                 id="window-final-window-unreachable"),
]


@pytest.mark.parametrize("program", ["unit_sort", "batch_sort", "deque_sort", "pace_sort", "window_sort"])
def test_real_run_passes(program):
    figures = check_real(program, *real_run(program))
    assert sum(figures["slices_per_worker"]) == (500_000 if program == "window_sort" else 500)


@pytest.mark.parametrize("program, breaking, reason", BROKEN_REAL)
def test_real_run_altered_in_one_property_fails_naming_it(program, breaking, reason):
    stdout, stderr = real_run(program)
    altered = breaking(stdout)
    assert altered != stdout
    with pytest.raises(checks.OutputError, match=reason):
        check_real(program, altered, stderr)


@pytest.mark.parametrize("program, breaking", [
    ("unit_sort", lambda t: exchange(t, 0, 21, 0, 23)),
    ("batch_sort", lambda t: exchange(t, 0, 12, 0, 15, size=3)),
])
def test_library_loop_lines_are_checked_for_their_form_alone(program, breaking):
    # The loops beside a scheduler hand out slices their own way (a work
    # stealing one runs them in any order), so the order rules stay the
    # scheduler's.
    altered = breaking(real_run(program)[0])
    with pytest.raises(checks.OutputError):
        check_real(program, altered, "")
    assert sum(check_real(program, altered, "", parser="reference_start_finish")["slices_per_worker"]) == 500
