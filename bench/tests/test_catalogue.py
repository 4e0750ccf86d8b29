"""The catalogue is the one list of strategies: a new row, with a fake
program and a fake harness and no other file changed, runs in the main job,
the sweep and interfere's plan, and draws in every plot."""

import dataclasses
import json

import pytest

import conftest
from bench import catalogue, cli
from bench.interfere import plan
from bench.render import styles
from bench.sweep import command as sweep

EIGHTH = catalogue.Strategy(
    "fixture_sort", "fixture_sort", chunk_slices=1, colours=("#8c510a", "#d8b365", "#f6e8c3"),
    jobs=(catalogue.Job("fixture_sort", "fixture_sort", parser=catalogue.FIXED_SCHEDULER, label="fixture_sort",
                        how="one slice at a time, first in first out", strategy="fixture_sort"),))


@pytest.fixture
def eighth(monkeypatch, tmp_path):
    # A name of the tests' own, so that a real eighth strategy never meets it.
    catalogue.refuse_duplicates(catalogue.STRATEGIES + (EIGHTH,))
    monkeypatch.setattr(catalogue, "STRATEGIES", catalogue.STRATEGIES + (EIGHTH,))
    build = tmp_path / "build"
    conftest.install(build / "bin", ["fixture_sort"], prints_as={"fixture_sort": "unit_sort"})
    conftest.install_harnesses(build / "bin", ["sweep_fixture_sort", "sweep_library"])
    monkeypatch.setenv("SUITE_BUILD_DIR", str(build))
    monkeypatch.setenv("SUITE_SETUP_DONE", "1")
    return tmp_path


def test_a_new_row_runs_in_the_main_job(eighth):
    out = eighth / "report"
    assert cli.main(["--programs", "fixture_sort", "--rounds", "2", "--out", str(out)]) == 0
    results = json.loads((out / "results.json").read_text())
    assert [s["id"] for s in results["samples"]] == ["fixture_sort"]
    assert "| fixture_sort |" in (out / "report.md").read_text()
    assert {"times.png", "balance.png"} <= {p.name for p in out.iterdir()}


def test_a_new_row_runs_in_the_sweep_and_draws_in_its_plots(eighth):
    out = eighth / "sweep"
    assert "fixture_sort" in sweep.strategies()
    assert cli.main(["sweep", "--no-build", "--strategies", "fixture_sort", "--workers", "1,2", "--n", "6",
                     "--rounds", "1", "--bytes", "4K", "--out", str(out)]) == 0
    points = json.loads((out / "sweep.json").read_text())["points"]
    assert sorted((p["strategy"], p["workers"]) for p in points) == [
        ("fixture_sort", 1), ("fixture_sort", 2), ("par:slice_pairs", 2), ("seq", 1), ("seq:slice_pairs", 1)]
    assert {"scaling.png", "efficiency.png", "overhead.png"} <= {p.name for p in out.iterdir()}


def test_a_new_row_is_in_interfere_s_plan_and_the_styles(eighth):
    jobs = {job.key: job for job in plan.jobs()}
    assert [p.job for p in plan.block_plan([jobs["fixture_sort"], jobs["unit_sort"]], 2)] == [
        "fixture_sort", "unit_sort", "fixture_sort", "unit_sort"]
    args, _ = cli.build_parser().parse_known_args(["interfere", "--programs", "fixture_sort"])
    assert args.programs == ["fixture_sort"]
    assert styles.style("fixture_sort") == ("#8c510a", "-", "o")
    assert styles.family_order(["fixture_sort", "unit_sort", "omp_static"]) == ["unit_sort", "omp_static", "fixture_sort"]


def test_every_loop_takes_its_scheduler_s_family_and_a_style_of_its_own():
    keys = [row.key for row in catalogue.STRATEGIES]
    assert len({styles.style(k) for k in keys}) == len(keys)
    for row in catalogue.STRATEGIES:
        if row.twin_of:
            assert styles.family_colour(row.key) == styles.style(row.twin_of)[0]
            assert styles.style(row.key)[1] != "-"


def test_two_rows_or_jobs_with_one_key_are_refused_in_one_line():
    with pytest.raises(SystemExit, match="^bench/catalogue.py: two strategies with the key 'unit_sort'$"):
        catalogue.refuse_duplicates(catalogue.STRATEGIES + (catalogue.STRATEGIES[0],))
    twin = dataclasses.replace(catalogue.STRATEGIES[1], key="omp_dynamic1_again")
    with pytest.raises(SystemExit, match="two jobs with the key 'omp_dynamic1'"):
        catalogue.refuse_duplicates(catalogue.STRATEGIES + (twin,))


def test_a_scheduler_s_job_reads_its_output_by_its_form_or_as_told():
    assert catalogue.job("unit_sort").parser == catalogue.FIXED_SCHEDULER
    assert catalogue.job("window_sort").parser == "window_sort"
    [job] = catalogue._scheduler_job("fixture_sort", "as unit_sort", parser="window_sort")
    assert job.parser == "window_sort"
