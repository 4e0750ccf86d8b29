"""omp_sort and tbb_sort: their options, and output in the suite's format."""

import json

import pytest

from bench.runner import checks

GOOD = [
    ("omp_sort", ["--schedule", "static"]),
    ("omp_sort", ["--schedule", "dynamic", "--chunk", "3"]),
    ("omp_sort", ["--schedule", "guided", "--threads", "2"]),
    ("tbb_sort", ["--partitioner", "simple", "--grain", "2"]),
    ("tbb_sort", ["--partitioner", "auto", "--threads", "3"]),
]


@pytest.mark.parametrize("tool, args", GOOD)
def test_small_job_prints_what_unit_sort_prints(run_program, tool, args):
    run = run_program(tool, args=args)
    assert (run.status, run.stderr) == (0, "")
    threads = int(args[args.index("--threads") + 1]) if "--threads" in args else 4
    result = checks.parse_fixed_program("unit_sort", run.stdout, workers=threads)
    assert sum(result["slices_per_worker"]) == 500


@pytest.mark.parametrize("tool", ["omp_sort", "tbb_sort"])
def test_one_line_per_slice_as_pace_sort_writes(run_program, tool):
    run = run_program(tool, args=["--lines", "per-slice"])
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout.count(" slice ") == 500 and "START" not in run.stdout
    result = checks.parse_fixed_program("unit_sort", run.stdout, per_slice=True)
    assert sum(result["slices_per_worker"]) == 500


@pytest.mark.parametrize("tool, args, threads", [("omp_sort", ["--threads", "3"], 3), ("tbb_sort", [], 4),
                                                 ("omp_sort", ["--job", "large", "--threads", "2"], 2)])
def test_interval_file_holds_the_printed_interval(run_program, tmp_path, tool, args, threads):
    record_file = tmp_path / "interval.json"
    run = run_program(tool, args=[*args, "--interval-file", str(record_file)])
    assert run.status == 0
    printed_ms = int(run.stdout.rsplit(": ", 1)[1].split()[0])
    assert checks.fine_interval_us(json.loads(record_file.read_text()), printed_ms, threads) >= 0


@pytest.mark.parametrize("tool", ["omp_sort", "tbb_sort"])
def test_large_job_names_every_chunk_once(run_program, tool):
    run = run_program(tool, args=["--job", "large", "--threads", "3"])
    assert (run.status, run.stderr) == (0, "")
    result = checks.parse_reference_large(run.stdout, 3)
    assert sum(result["slices_per_worker"]) == 500_000


BAD = [
    ("omp_sort", ["--schedule", "fastest"], "unknown schedule 'fastest'"),
    ("omp_sort", ["--chunk", "0"], "--chunk takes a count"),
    ("omp_sort", ["--threads", "many"], "--threads takes a count"),
    ("omp_sort", ["--threads"], "option '--threads' needs a value"),
    ("omp_sort", ["--job", "huge"], "unknown job 'huge'"),
    ("omp_sort", ["extra"], "unexpected argument 'extra'"),
    ("tbb_sort", ["--partitioner", "static"], "unknown partitioner 'static'"),
    ("tbb_sort", ["--grain", "-1"], "--grain takes a count"),
    ("tbb_sort", ["--schedule", "dynamic"], "unknown option '--schedule'"),
    ("tbb_sort", ["--lines", "both"], "unknown lines 'both'"),
    ("omp_sort", ["--job", "large", "--lines", "per-slice"], "--lines applies to the small job"),
    ("omp_sort", ["--interval-file", ""], "--interval-file needs a file name"),
]


@pytest.mark.parametrize("tool, args, message", BAD)
def test_bad_options_get_a_message_and_status_2(run_program, tool, args, message):
    run = run_program(tool, args=args)
    assert run.status == 2
    assert run.stdout == ""
    assert run.stderr.startswith(f"{tool}: {message}")


@pytest.mark.parametrize("tool", ["omp_sort", "tbb_sort"])
def test_help(run_program, tool):
    run = run_program(tool, args=["--help"])
    assert run.status == 0
    assert run.stdout.startswith(f"Usage: {tool} ")


@pytest.mark.parametrize("tool", ["omp_sort", "tbb_sort"])
@pytest.mark.parametrize("job", ["small", "large"])
def test_lost_output_is_a_failure(run_program, tool, job):
    with open("/dev/full", "w") as full:
        run = run_program(tool, args=["--job", job], stdout=full)
    assert run.status == 1
    assert run.stderr == "Failed to write standard output: No space left on device\n"
