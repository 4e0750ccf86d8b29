"""The output checks on synthetic runs: a well-formed run of each program
passes, and each way a run can be broken is caught with its reason."""

import pytest

from bench.runner import checks as so
from conftest import fixed_output, window_output


@pytest.mark.parametrize("program", list(so.FIXED_TEXTS))
def test_well_formed_fixed_run_passes(program):
    result = so.parse_fixed_program(program, fixed_output(program))
    assert sum(result["slices_per_worker"]) == 500
    assert result["total_ms"] == 7


def test_pace_claims_are_read_back():
    claims = so.parse_fixed_program("pace_sort", fixed_output("pace_sort"))["claims"]
    assert [c["chunk"] for c in claims[:4]] == [125, 93, 70, 53]


def replace_line(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


BROKEN_FIXED = [
    ("unit_sort", lambda t: t[: len(t) // 2], "output does not end with a complete line"),
    ("unit_sort", lambda t: t[: t.rindex("\n", 0, len(t) // 2) + 1], "output ends before"),
    ("unit_sort", lambda t: t[: t.index("\nSorted tensor:")] + "\n", "output ends before"),
    ("batch_sort", lambda t: replace_line(t, "Thread 1 START slice 1\n", "Thread 1 START slice 0\n"), "claimed twice"),
    ("batch_sort", lambda t: replace_line(t, "Thread 1 FINISH slice 1\n", "Thread 2 FINISH slice 1\n"),
     "did not start"),
    ("unit_sort", lambda t: replace_line(t, "Thread 3 START slice 3\n", "Thread 3 START slice 3 \n"),
     "malformed progress line"),
    ("unit_sort", lambda t: replace_line(t, "Thread 3 START slice 3\n", "Thread 4 START slice 3\n"),
     "worker 4 out of range"),
    ("deque_sort", lambda t: replace_line(t, "Sorted tensor\n", "Sorted tensor:\n"), "expected 'Sorted tensor'"),
    ("unit_sort", lambda t: replace_line(t, "Total thread execution time: 7 ms", "Total execution time: 7 ms"),
     "malformed total line"),
    ("unit_sort", lambda t: t + "extra\n", "unexpected text after the total line"),
    ("unit_sort", lambda t: replace_line(t, "Slice 7:\n", "Slice 7:\n255\t0\t0\t0\t0\t0\t\n") , "not ascending"),
    ("pace_sort", lambda t: replace_line(t, "Thread 3: slices = ", "Thread 3: slices = 1"),
     "thread 3 reports 1[0-9]+ slices but its lines name"),
    ("pace_sort", lambda t: replace_line(t, "Thread 0 ADAPTIVE slice 3 chunk=125", "Thread 0 ADAPTIVE slice 3 chunk=124"),
     "leaves its claim"),
]


@pytest.mark.parametrize("program, breaking, reason", BROKEN_FIXED)
def test_broken_fixed_run_fails_with_its_reason(program, breaking, reason):
    with pytest.raises(so.OutputError, match=reason):
        so.parse_fixed_program(program, breaking(fixed_output(program)))


def test_missing_start_finish_pair_is_caught():
    text = fixed_output("unit_sort")
    text = text.replace("Thread 1 START slice 5\nThread 1 FINISH slice 5\n", "")
    with pytest.raises(so.OutputError, match="never claimed, the first 5"):
        so.parse_fixed_program("unit_sort", text)


def test_well_formed_window_run_passes():
    result = so.parse_window_sort(*window_output())
    assert (result["probe_count"], result["workers"], result["final_window"]) == (64, 4, 4)
    assert sum(result["slices_per_worker"]) == 500_000


BROKEN_WINDOW = [
    (lambda o, e: (o, ""), "lacks the probe's line"),
    (lambda o, e: (replace_line(o, "Worker threads: 4", "Worker threads: 5"), e), "do not follow"),
    (lambda o, e: (replace_line(o, "[100, 199]", "[200, 299]"), e), "where \\[100, 199\\] was due"),
    (lambda o, e: (replace_line(o, "cwnd=1 | in_flight=1", "cwnd=1 | in_flight=2"), e), "chunks in flight"),
    (lambda o, e: (o[: o.index("Thread 0 gets slice chunk [400000,")], e), "chunks stop at slice 400000"),
    (lambda o, e: (o[: o.index("\nFinal scheduler state")] + "\n", e), "output ends before"),
    (lambda o, e: (replace_line(o, "Thread 0: slices = 125000", "Thread 0: slices = 124900"), e),
     "reports 124900 slices"),
]


@pytest.mark.parametrize("breaking, reason", BROKEN_WINDOW)
def test_broken_window_run_fails_with_its_reason(breaking, reason):
    with pytest.raises(so.OutputError, match=reason):
        so.parse_window_sort(*breaking(*window_output()))


def test_row_demo():
    good = ("Initial a: 83 86 77 15 93 35 86 92 49 21\nInitial c: 1 2 3 4 5\nc[0] = 1\na[0] = 83\n"
            "Modified a[0] = 3\nQuick sort: 3 15 21 35 49 77 86 86 92 93\nEnumeration sort: 1 2 3 5 8\n")
    assert so.parse_row_demo(good)["initial_a"][0] == 83
    with pytest.raises(so.OutputError, match="Quick sort"):
        so.parse_row_demo(good.replace("86 86 92 93", "86 92 86 93"))
    with pytest.raises(so.OutputError, match="output ends before"):
        so.parse_row_demo(good[: good.index("Enumeration")])
