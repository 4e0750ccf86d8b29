"""interfere's decomposition of the workers' time per load: each program's
runs at one load on literal counters, the plot's data over the loads, and
the table's rows."""

import pytest

from bench.interfere import blocks, plan, time_shares


def counted_run(on_cpu, waiting, blocked, threads=4, ok=True, **counts):
    counters = {"threads": threads, "on_cpu_us": on_cpu, "waiting_us": waiting, "blocked_us": blocked,
                "voluntary_switches": counts.get("voluntary", 100), "involuntary_switches": counts.get("involuntary", 0)}
    return blocks.InterferenceRun(job="unit_sort", label="unit_sort", round=1, order=0, warmup=False, scenario="k2",
                                  checked=ok, timed_us=1000.0, counters=counters)


# Sums over the workers; the decomposition is per worker, the median over runs.
@pytest.mark.parametrize("what, runs, per_worker, shares", [
    ("one run", [counted_run(400, 200, 200)], (100, 50, 50), (0.5, 0.25, 0.25)),
    ("median of three", [counted_run(400, 0, 400), counted_run(800, 0, 0), counted_run(600, 200, 0)],
     (150, 0, 0), (1.0, 0.0, 0.0)),
    ("per worker, whatever the count", [counted_run(300, 300, 0, threads=3), counted_run(800, 800, 0, threads=8)],
     (100, 100, 0), (0.5, 0.5, 0.0)),
    ("a failed run is left out", [counted_run(400, 0, 0), counted_run(0, 4000, 0, ok=False)], (100, 0, 0),
     (1.0, 0.0, 0.0)),
    ("a run without counted workers is left out", [counted_run(400, 0, 0), counted_run(None, None, None, threads=None)],
     (100, 0, 0), (1.0, 0.0, 0.0)),
])
def test_decomposition_at_one_load_is_the_median_per_worker(what, runs, per_worker, shares):
    found = time_shares.decomposition(runs)
    assert found["runs"] == sum(1 for r in runs if r.checked and r.counters["threads"])
    assert tuple(found["per_worker_us"][n] for n, _, _ in time_shares.COMPONENTS) == pytest.approx(per_worker)
    assert tuple(found["shares"][n] for n, _, _ in time_shares.COMPONENTS) == pytest.approx(shares)


def test_no_counted_run_gives_no_decomposition():
    assert time_shares.decomposition([]) is None
    assert time_shares.decomposition([counted_run(1, 1, 1, ok=False)]) is None
    run = counted_run(1, 1, 1)
    run.counters = None
    assert time_shares.decomposition([run]) is None


def summaries_of(by_scenario):
    """{scenario id: {"summary": {program: entry}}} with each program's
    decomposition from (on_cpu, waiting, blocked) sums of one run."""
    return {sid: {"summary": {key: {"workers_time": time_shares.decomposition([counted_run(*parts)])}
                              for key, parts in programs.items()}}
            for sid, programs in by_scenario.items()}


def test_plot_data_follows_the_loads_and_leaves_out_the_quota_and_the_uncounted():
    scenarios = plan.plan_scenarios([8, 2], quota_pct=50)
    summaries = summaries_of({
        "k0": {"unit_sort": (90, 0, 10), "omp_dynamic1": (80, 0, 20)},
        "k2": {"unit_sort": (60, 30, 10)},
        "k8": {"unit_sort": (20, 70, 10), "omp_dynamic1": (40, 10, 50)},
        "quota50": {"unit_sort": (10, 10, 80)},
    })
    loads, shares = time_shares.plot_data(scenarios, summaries, "unit_sort")
    assert loads == [0, 2, 8]
    assert shares["on_cpu_us"] == pytest.approx([0.9, 0.6, 0.2])
    assert shares["waiting_us"] == pytest.approx([0.0, 0.3, 0.7])
    assert shares["blocked_us"] == pytest.approx([0.1, 0.1, 0.1])
    assert time_shares.plot_data(scenarios, summaries, "omp_dynamic1")[0] == [0, 8]
    assert time_shares.plot_data(scenarios, summaries, "batch_sort") == ([], {})


def test_the_table_gives_each_program_s_loads_together_in_the_order_they_ran():
    scenarios = plan.plan_scenarios([2], quota_pct=50)
    summaries = summaries_of({"k0": {"unit_sort": (360, 40, 0), "omp_dynamic1": (400, 0, 0)},
                              "k2": {"unit_sort": (200, 200, 0)}, "quota50": {"unit_sort": (40, 0, 360)}})
    rows = time_shares.table_rows(scenarios, summaries, ["unit_sort", "omp_dynamic1"])
    assert [(r[0], r[1], r[4], r[5], r[6]) for r in rows] == [
        ("unit_sort", "quiet", "90 (90%)", "10 (10%)", "0 (0%)"),
        ("unit_sort", "2 co-runner threads", "50 (50%)", "50 (50%)", "0 (0%)"),
        ("unit_sort", "CPU quota 50% of the processors", "10 (10%)", "0 (0%)", "90 (90%)"),
        ("omp dynamic,1", "quiet", "100 (100%)", "0 (0%)", "0 (0%)"),
    ]


def test_a_block_s_summary_carries_each_program_s_decomposition():
    summary = blocks.summarize_block([counted_run(400, 200, 200), counted_run(400, 200, 200)], [])
    assert summary["unit_sort"]["workers_time"]["shares"]["waiting_us"] == pytest.approx(0.25)
