"""The report folder: refused before anything runs when it cannot be one, and
always holding one whole report."""

import os
import subprocess

import pytest

from bench.runner import outdir

BENCH_REPORT = '{"kind": "bench"}'


@pytest.fixture
def place(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_file").write_text("x")
    (tmp_path / "someone_elses").mkdir()
    (tmp_path / "someone_elses" / "notes.txt").write_text("keep me")
    (tmp_path / "old_report").mkdir()
    (tmp_path / "old_report" / "results.json").write_text(BENCH_REPORT)
    (tmp_path / "their_results").mkdir()
    (tmp_path / "their_results" / "results.json").write_text('{"accuracy": 0.9}')
    return tmp_path


@pytest.mark.parametrize("out, reason", [
    ("", "empty"),
    ("a_file", "not a folder"),
    ("/dev/null", "not a folder"),
    ("a_file/report", "is not a folder"),
    (".", "current folder"),
    ("..", "current folder"),
    ("someone_elses", "something other than a report"),
    ("their_results", "something other than a report"),
])
def test_unusable_folders_are_refused(place, out, reason):
    with pytest.raises(outdir.UsageError, match=reason):
        outdir.validate_out(out)


@pytest.mark.parametrize("out, report_file, usable", [
    ("old_report", "results.json", True),
    ("old_report", "sweep.json", False),
    ("old_report", "compare.json", False),
    ("their_results", "results.json", False),
    ("new_report", "sweep.json", True),
])
def test_a_command_replaces_only_its_own_kind_of_report(place, out, report_file, usable):
    if usable:
        assert outdir.validate_out(out, report_file) == place / out
    else:
        with pytest.raises(outdir.UsageError, match="something other than a"):
            outdir.validate_out(out, report_file)


@pytest.mark.parametrize("out", ["new_report", "deep/new/report", "old_report"])
def test_usable_folders_are_absolute(place, out):
    assert outdir.validate_out(out) == place / out


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_unwritable_parent_is_refused(place):
    locked = place / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    with pytest.raises(outdir.UsageError, match="not writable"):
        outdir.validate_out("locked/report")


def test_a_finished_report_replaces_the_old_one_whole(place):
    target = place / "old_report"
    with outdir.publish(target) as staging:
        (staging / "results.json").write_text('{"new": true}')
        assert (target / "results.json").read_text() == BENCH_REPORT
    assert (target / "results.json").read_text() == '{"new": true}'
    assert sorted(p.name for p in place.iterdir()) == ["a_file", "old_report", "someone_elses", "their_results"]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, RuntimeError])
def test_an_interrupted_report_leaves_the_old_one(place, stop):
    target = place / "old_report"
    with pytest.raises(stop):
        with outdir.publish(target) as staging:
            (staging / "results.json").write_text("half")
            raise stop()
    assert (target / "results.json").read_text() == BENCH_REPORT
    assert sorted(p.name for p in place.iterdir()) == ["a_file", "old_report", "someone_elses", "their_results"]


def test_a_new_main_report_keeps_the_sub_reports_and_links_them(place):
    from bench.suite import report

    target = place / "old_report"
    (target / "sweep").mkdir()
    (target / "sweep" / "sweep.json").write_text('{"kind": "sweep"}')
    (target / "sweep" / "sweep.md").write_text("# sweep")
    (target / "fleet").mkdir()
    (target / "fleet" / "fleet.json").write_text('{"kind": "fleet"}')
    (target / "fleet" / "fleet.md").write_text("# fleet")
    (target / "runs").mkdir()
    links = report.sub_report_links(target, target.parent / "staging")
    assert links == ["- Scaling sweep (speedup, efficiency, overhead per claim, METG): [sweep/sweep.md](sweep/sweep.md)",
                     "- On many nodes through Slurm (every node's report, compared): [fleet/fleet.md](fleet/fleet.md)"]
    with outdir.publish(target, keep=outdir.SUB_REPORTS) as staging:
        (staging / "results.json").write_text('{"new": true}')
    assert sorted(p.name for p in target.iterdir()) == ["fleet", "results.json", "sweep"]
    assert (target / "sweep" / "sweep.md").read_text() == "# sweep"


def test_a_folder_of_sub_reports_alone_may_take_the_main_report(place):
    (place / "report" / "interfere").mkdir(parents=True)
    (place / "report" / "interfere" / "interfere.json").write_text('{"kind": "interfere"}')
    assert outdir.validate_out("report", "results.json") == place / "report"
    with pytest.raises(outdir.UsageError):
        outdir.validate_out("report", "sweep.json")
    (place / "report" / "stray.txt").write_text("x")
    with pytest.raises(outdir.UsageError, match="something other than a"):
        outdir.validate_out("report")


def test_a_swap_that_fails_puts_the_old_report_and_its_sub_reports_back(place, monkeypatch):
    target = place / "old_report"
    (target / "sweep").mkdir()
    (target / "sweep" / "sweep.json").write_text('{"kind": "sweep"}')
    rename = os.rename

    def failing_rename(source, destination):
        if str(source).startswith(str(place / ".old_report.new-")) and destination == target:
            raise OSError(16, "Device or resource busy", str(target))
        rename(source, destination)
    monkeypatch.setattr(outdir.os, "rename", failing_rename)
    with pytest.raises(OSError, match="busy"):
        with outdir.publish(target, keep=outdir.SUB_REPORTS) as staging:
            (staging / "results.json").write_text('{"new": true}')
    assert (target / "results.json").read_text() == BENCH_REPORT
    assert (target / "sweep" / "sweep.json").exists()
    assert sorted(p.name for p in place.iterdir()) == ["a_file", "old_report", "someone_elses", "their_results"]
    assert not outdir.was_published(target)


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_the_next_run_removes_what_killed_runs_left_and_nothing_else(place):
    target = place / "old_report"
    gone, live = dead_pid(), os.getppid()
    # Killed runs' folders, a live run's, and one this runner did not name.
    for name in (f".old_report.new-{gone}-abc", f".old_report.old-{gone}-def", f".old_report.new-{live}-ghi",
                 ".old_report.new-jkl"):
        (place / name).mkdir()
        (place / name / "results.json").write_text("half")
    with outdir.publish(target) as staging:
        (staging / "results.json").write_text('{"new": true}')
    names = sorted(p.name for p in place.iterdir())
    assert f".old_report.new-{gone}-abc" not in names and f".old_report.old-{gone}-def" not in names
    assert f".old_report.new-{live}-ghi" in names and ".old_report.new-jkl" in names
    assert (target / "results.json").read_text() == '{"new": true}'


def test_a_report_a_killed_run_had_moved_aside_is_put_back(place):
    # Killed between the two renames of the swap: the old report sits in its
    # staging folder and the target is missing.
    # The sub-reports it keeps were moved into its new folder already.
    target = place / "old_report"
    (target / "sweep").mkdir()
    (target / "sweep" / "sweep.json").write_text("{}")
    gone = dead_pid()
    aside, new = place / f".old_report.old-{gone}-xyz", place / f".old_report.new-{gone}-abc"
    aside.mkdir()
    new.mkdir()
    os.rename(target / "sweep", new / "sweep")
    os.rename(target, aside / "old_report")
    outdir.validate_out(target, "results.json")
    assert (target / "results.json").read_text() == BENCH_REPORT
    assert (target / "sweep" / "sweep.json").read_text() == "{}"
    assert not aside.exists() and not new.exists()
