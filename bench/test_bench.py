"""The runner's statistics, options and run plan."""

import pytest

import bench
import stats
import suite_output


def test_median_and_spread_on_literal_cases():
    assert stats.median([3, 1, 2]) == 2
    assert stats.median([4, 1, 3, 2]) == 2.5
    assert stats.median_absolute_deviation([1, 2, 3, 4, 100]) == 1
    with pytest.raises(ValueError, match="median of no values is undefined"):
        stats.median([])


@pytest.mark.parametrize("times, noisy", [
    ([100], False),
    ([100, 100, 100], False),
    ([100, 104, 96, 100], False),
    ([100, 110, 90, 120, 80], True),
    ([0, 0, 0], False),
    ([2, 2, 3, 9], True),
])
def test_noise_rule(times, noisy):
    assert stats.is_noisy(times) is noisy


@pytest.mark.parametrize("text, size", [("8G", 8 << 30), ("512M", 512 << 20), ("4096", 4096), ("2GiB", 2 << 30)])
def test_sizes(text, size):
    assert bench.parse_size(text) == size


@pytest.mark.parametrize("argv", [["--runs", "0"], ["--runs", "x"], ["--programs", "nope"], ["--probe-as", "8X"],
                                  ["--probe-as", "0"], ["--unknown"]])
def test_wrong_options_exit_with_status_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        bench.parse_args(argv)
    assert stop.value.code == 2
    assert "error:" in capsys.readouterr().err


def test_plan_interleaves_programs_round_robin():
    plan = bench.run_plan(["unit_sort", "window_sort", "row_demo"], 4, references=False)
    assert plan == [("unit_sort", 1), ("window_sort", 1), ("row_demo", 1), ("unit_sort", 2), ("window_sort", 2),
                    ("unit_sort", 3), ("window_sort", 3), ("unit_sort", 4)]


def test_plan_puts_each_library_loop_after_its_scheduler_in_every_round():
    plan = bench.run_plan(["window_sort", "deque_sort"], 2)
    first_round = ["window_sort", "omp dynamic,100 @ processors", "omp dynamic,100 @ window workers",
                   "deque_sort", "tbb simple,2", "tbb auto"]
    assert plan == [(job, 1) for job in first_round] + [(job, 2) for job in first_round]


def test_window_workers_fill_in_the_library_loop_threads():
    assert bench.reference_command("omp dynamic,100 @ window workers", None) is None
    command, threads = bench.reference_command("omp dynamic,100 @ window workers", 63)
    assert command[-2:] == ["--threads", "63"] and threads == 63
    assert bench.reference_command("tbb auto", None)[1] == 4


def test_failed_exit_is_a_failure_with_the_last_message():
    with pytest.raises(suite_output.OutputError, match="exit status 1: Failed to start worker thread 0"):
        bench.check_run("unit_sort", 1, "", "Failed to start worker thread 0 of 4: Resource temporarily unavailable\n")
