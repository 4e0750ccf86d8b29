"""The sweep's workers' times: the harness's replies that carry them, and a
point's decomposition from its timed passes, on literal cases."""

import pytest

from bench.sweep import harness, worker_times


@pytest.mark.parametrize("reply, times", [
    ("ok 1234 -1", None),
    ("ok 5 7 3 900 60 40", {"threads": 3, "on_cpu_ns": 900, "waiting_ns": 60, "blocked_ns": 40,
                            "voluntary_switches": None}),
    ("ok 5 -1 1 10 0 0 12", {"threads": 1, "on_cpu_ns": 10, "waiting_ns": 0, "blocked_ns": 0,
                             "voluntary_switches": 12}),
])
def test_replies_carry_the_workers_times_where_they_were_read(reply, times):
    assert harness.parse_times(reply) == times
    assert harness.parse_reply(reply)[0] == int(reply.split()[1])


@pytest.mark.parametrize("reply, error", [
    ("ok 5 7 3 900 60", harness.HarnessError),  # a partial set of times
    ("ok 5 7 3 -900 60 40", harness.HarnessError),
    ("fail slice 3 visited 2 times", harness.PassFailed),
])
def test_replies_with_partial_times_are_refused(reply, error):
    with pytest.raises(error):
        harness.parse_times(reply)


def one_pass(on_cpu, waiting, blocked, threads=2):
    return {"threads": threads, "on_cpu_ns": on_cpu, "waiting_ns": waiting, "blocked_ns": blocked}


@pytest.mark.parametrize("passes, timed, per_worker, shares", [
    ([one_pass(800, 100, 100)], 1, (400, 50, 50), (0.8, 0.1, 0.1)),
    ([one_pass(800, 0, 200), one_pass(600, 200, 200), one_pass(1000, 0, 0)], 3, (400, 0, 100),
     (0.8, 0.0, 0.2)),
    ([one_pass(0, 0, 0)], 1, (0, 0, 0), (None, None, None)),
])
def test_a_point_s_decomposition_is_the_median_of_its_passes_per_worker(passes, timed, per_worker, shares):
    entry = worker_times.summarize_point(passes, timed)
    assert entry["voluntary_switches"] is None  # the passes carry none
    assert (entry["passes"], entry["threads"], entry["not_recorded"]) == (len(passes), 2, None)
    assert tuple(entry["per_worker_ns"][n] for n, _ in worker_times.COMPONENTS) == pytest.approx(per_worker)
    assert tuple(entry["shares"][n] for n, _ in worker_times.COMPONENTS) == pytest.approx(shares)


@pytest.mark.parametrize("timed, reason", [(0, "no timed pass"), (3, worker_times.NOT_READ)])
def test_a_point_without_times_says_why(timed, reason):
    entry = worker_times.summarize_point([], timed)
    assert (entry["passes"], entry["shares"], entry["not_recorded"]) == (0, None, reason)
    assert worker_times.csv_columns(entry) == {"workers_on_cpu_ns": None, "workers_waiting_ns": None,
                                               "workers_blocked_ns": None}


def test_the_section_shows_the_points_read_and_names_the_strategies_not_read():
    read = worker_times.summarize_point([one_pass(800, 100, 100)], 1)
    rows = [{"strategy": "unit_sort", "workers": 2, "n": 16, "sink": "devnull", "worker_times": read},
            {"strategy": "tbb_simple2", "workers": 2, "n": 16, "sink": "devnull",
             "worker_times": worker_times.summarize_point([], 2)}]
    section = worker_times.markdown_section(rows)
    assert "| unit_sort | 2 | 16 | devnull | 0.4 us (80%) | 0.05 us (10%) | 0.05 us (10%) |" in section
    assert "| tbb_simple2 |" not in section and "Not read: tbb_simple2" in section
    assert worker_times.markdown_section(rows[1:]) == ""


def test_a_point_s_voluntary_switches_are_the_median_of_its_passes():
    passes = [dict(one_pass(800, 100, 100), voluntary_switches=v) for v in (3, 10, 5)]
    assert worker_times.summarize_point(passes, 3)["voluntary_switches"] == 5
    passes[1]["voluntary_switches"] = None
    assert worker_times.summarize_point(passes, 3)["voluntary_switches"] is None
