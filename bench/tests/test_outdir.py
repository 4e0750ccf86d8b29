"""The report folder: refused before anything runs when it cannot be one, and
always holding one whole report."""

import os
import subprocess

import pytest

from bench import registry
from bench.runner import outdir

BENCH_REPORT = '{"kind": "bench"}'
BENCH = registry.kind("bench")
# The reports of their own that a main report keeps inside it.
KEEP_KINDS = registry.inside_main_report()
KEEP = [k.name for k in KEEP_KINDS]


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
    (tmp_path / "dangling").symlink_to("nowhere")
    (tmp_path / "loop_a").symlink_to("loop_b")
    (tmp_path / "loop_b").symlink_to("loop_a")
    (tmp_path / "report_link").symlink_to("old_report")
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
    ("dangling", "dangling is a symbolic link that leads nowhere"),
    ("loop_a", "loop_a is a symbolic link that leads nowhere"),
    ("loop_a/report", "loop_a is a symbolic link that leads nowhere"),
])
def test_unusable_folders_are_refused(place, out, reason):
    with pytest.raises(outdir.UsageError, match=reason):
        outdir.validate_out(out)


@pytest.mark.parametrize("out, kind, usable", [
    ("old_report", "bench", True),
    ("old_report", "sweep", False),
    ("old_report", "compare", False),
    ("their_results", "bench", False),
    ("new_report", "sweep", True),
])
def test_a_command_replaces_only_its_own_kind_of_report(place, out, kind, usable):
    if usable:
        assert outdir.validate_out(out, registry.kind(kind)) == place / out
    else:
        with pytest.raises(outdir.UsageError, match="something other than a"):
            outdir.validate_out(out, registry.kind(kind))


@pytest.mark.parametrize("out", ["new_report", "deep/new/report", "old_report"])
def test_usable_folders_are_absolute(place, out):
    assert outdir.validate_out(out, BENCH) == place / out


def test_a_link_to_a_report_folder_is_written_where_it_points(place):
    target = outdir.validate_out("report_link", BENCH, inside=KEEP_KINDS)
    assert target == place / "old_report"
    with outdir.publish(target) as staging:
        (staging / "results.json").write_text('{"new": true}')
    assert (place / "report_link").is_symlink()
    assert (place / "old_report" / "results.json").read_text() == '{"new": true}'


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
    assert sorted(p.name for p in place.iterdir() if not p.is_symlink()) == ["a_file", "old_report", "someone_elses",
                                                                             "their_results"]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, RuntimeError])
def test_an_interrupted_report_leaves_the_old_one(place, stop):
    target = place / "old_report"
    with pytest.raises(stop):
        with outdir.publish(target) as staging:
            (staging / "results.json").write_text("half")
            raise stop()
    assert (target / "results.json").read_text() == BENCH_REPORT
    assert sorted(p.name for p in place.iterdir() if not p.is_symlink()) == ["a_file", "old_report", "someone_elses",
                                                                             "their_results"]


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
    with outdir.publish(target, keep=KEEP) as staging:
        (staging / "results.json").write_text('{"new": true}')
    assert sorted(p.name for p in target.iterdir()) == ["fleet", "results.json", "sweep"]
    assert (target / "sweep" / "sweep.md").read_text() == "# sweep"


def test_a_folder_of_sub_reports_alone_may_take_the_main_report(place):
    (place / "report" / "interfere").mkdir(parents=True)
    (place / "report" / "interfere" / "interfere.json").write_text('{"kind": "interfere"}')
    assert outdir.validate_out("report", BENCH, inside=KEEP_KINDS) == place / "report"
    with pytest.raises(outdir.UsageError):
        outdir.validate_out("report", registry.kind("sweep"))
    (place / "report" / "stray.txt").write_text("x")
    with pytest.raises(outdir.UsageError, match="something other than a"):
        outdir.validate_out("report")


OLD_ENTRIES = {"results.json": BENCH_REPORT, "report.md": "old", "runs/1.out": "old run"}
NEW_ENTRIES = {"results.json": '{"kind": "bench", "new": true}', "report.md": "new", "runs/1.out": "new run", "micro/micro.json": "{}"}
# The swap's renames with the entries above: the 3 old entries out, then the 4 new ones in.
SWAP_RENAMES = 7


def report_with_neighbours(target, live_pid):
    """An old main report, a sweep kept inside it, and another run's sweep
    being staged inside it."""
    for name, text in OLD_ENTRIES.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_text(text)
    (target / "sweep").mkdir()
    (target / "sweep" / "sweep.json").write_text('{"kind": "sweep"}')
    staging = target / f".sweep.new-{live_pid}-abc"
    staging.mkdir()
    (staging / "scaling.png").write_text("half a sweep")


def entries(target):
    return {str(p.relative_to(target)): p.read_text() for p in sorted(target.rglob("*")) if p.is_file()}


def write_new(staging):
    for name, text in NEW_ENTRIES.items():
        (staging / name).parent.mkdir(parents=True, exist_ok=True)
        (staging / name).write_text(text)


def whole(report, target, live_pid):
    kept = {"sweep/sweep.json": '{"kind": "sweep"}', f".sweep.new-{live_pid}-abc/scaling.png": "half a sweep"}
    return entries(target) == {**(OLD_ENTRIES if report == "old" else NEW_ENTRIES), **kept}


@pytest.mark.parametrize("failing", range(1, SWAP_RENAMES + 1))
def test_a_swap_that_fails_at_any_rename_leaves_the_old_report_and_the_others_whole(place, monkeypatch, failing):
    target = place / "old_report"
    (target / "results.json").unlink()
    report_with_neighbours(target, os.getpid())
    rename, calls = os.rename, []

    def failing_rename(source, destination):
        calls.append(source)
        if len(calls) == failing:
            raise OSError(16, "Device or resource busy", str(source))
        rename(source, destination)
    monkeypatch.setattr(outdir.os, "rename", failing_rename)
    with pytest.raises(OSError, match="busy"):
        with outdir.publish(target, keep=KEEP) as staging:
            write_new(staging)
    assert whole("old", target, os.getpid())
    assert sorted(p.name for p in place.iterdir() if not p.is_symlink()) == ["a_file", "old_report", "someone_elses",
                                                                             "their_results"]
    assert not outdir.was_published(target)


@pytest.mark.parametrize("killed_at", range(1, SWAP_RENAMES + 2))
def test_a_swap_killed_at_any_rename_is_made_whole_by_the_next_run(place, killed_at):
    # A kill before all the old entries are out leaves the old report; after,
    # the new one. Another run's sweep inside the folder is never touched.
    target = place / "old_report"
    (target / "results.json").unlink()
    report_with_neighbours(target, os.getpid())
    child = os.fork()
    if child == 0:
        calls = []
        rename = os.rename

        def killing_rename(source, destination):
            calls.append(source)
            if len(calls) == killed_at:
                os._exit(9)
            rename(source, destination)
        outdir.os.rename = killing_rename
        try:
            with outdir.publish(target, keep=KEEP) as staging:
                write_new(staging)
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    outdir.validate_out(target, BENCH, inside=KEEP_KINDS)
    assert whole("old" if killed_at <= len(OLD_ENTRIES) else "new", target, os.getpid())
    assert sorted(p.name for p in place.iterdir() if not p.is_symlink()) == ["a_file", "old_report", "someone_elses",
                                                                             "their_results"]


def test_a_main_report_replaced_while_a_sweep_stages_inside_it_loses_neither(place):
    target = place / "old_report"
    sweep = target / "sweep"
    with outdir.publish(sweep) as sweep_staging:
        (sweep_staging / "sweep.json").write_text('{"kind": "sweep"}')
        with outdir.publish(target, keep=KEEP) as staging:
            (staging / "results.json").write_text('{"new": true}')
        (sweep_staging / "scaling.png").write_text("plot")
    with outdir.publish(target, keep=KEEP) as staging:
        (staging / "results.json").write_text('{"newer": true}')
        with outdir.publish(sweep) as sweep_staging:
            (sweep_staging / "sweep.json").write_text('{"kind": "sweep", "second": true}')
    assert entries(target) == {"results.json": '{"newer": true}', "sweep/sweep.json": '{"kind": "sweep", "second": true}'}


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
