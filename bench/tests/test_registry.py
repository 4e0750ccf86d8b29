"""The registry of commands: a new kind of report is its module and one line
in the registry, and every table of kinds follows from it."""

import json
import sys
import types

import pytest

from bench import cli, registry
from bench.runner import outdir
from test_catalogue import eighth  # noqa: F401,F811 (a fixture)


def command_module(name, kind):
    """A command that writes a report of `kind` with one count in it."""
    module = types.ModuleType(f"bench_test_{name}")
    module.NAME, module.HELP, module.DESCRIPTION = name, f"{name} for the tests", f"Writes a {kind} report."
    module.REPORT = outdir.ReportKind(kind, f"{kind}.json", 1, page=f"{kind}.md", title=f"{kind.title()} of the tests",
                                      quiet=lambda document: [f"count: {document['count']}"])

    def add_arguments(parser):
        parser.add_argument("--out", required=True)

    def run(args, progress):
        args.out = outdir.validate_out(args.out, module.REPORT)
        with outdir.publish(args.out) as folder:
            (folder / module.REPORT.file).write_text(json.dumps({**outdir.header(module.REPORT), "count": 3}))
            if module.REPORT.page:
                (folder / module.REPORT.page).write_text(f"# {kind}\n")
        return 0

    module.add_arguments, module.run = add_arguments, run
    return module


@pytest.fixture
def registered(monkeypatch):
    """Registers command modules for one test, as their line in the registry would."""
    def register(*modules):
        for module in modules:
            monkeypatch.setitem(sys.modules, module.__name__, module)
        monkeypatch.setattr(registry, "COMMANDS", registry.COMMANDS + tuple(m.__name__ for m in modules))
        registry.commands.cache_clear()
    yield register
    registry.commands.cache_clear()


def test_a_new_kind_is_a_command_with_quiet_json_and_a_place_in_the_main_report(registered, tmp_path, capsys):
    registered(command_module("tally", "tally"))
    out = tmp_path / "report" / "tally"
    assert cli.main(["tally", "--out", str(out), "--quiet"]) == 0
    assert capsys.readouterr().out == f"count: 3\nreport: {out / 'tally.json'}\n"
    assert cli.main(["tally", "--out", str(out), "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["count"] == 3
    # The main report's folder may hold it alone, keeps it when replaced, and links it.
    main = registry.kind("bench")
    assert outdir.validate_out(tmp_path / "report", main, inside=registry.inside_main_report()) == tmp_path / "report"
    with outdir.publish(tmp_path / "report", keep=[k.name for k in registry.inside_main_report()]) as staging:
        (staging / "results.json").write_text('{"kind": "bench"}')
        from bench.suite import report
        assert report.sub_report_links(tmp_path / "report", staging) == [
            "- Tally of the tests: [tally/tally.md](tally/tally.md)"]
    assert json.loads((out / "tally.json").read_text())["count"] == 3


def test_a_kind_without_quiet_lines_prints_only_its_path(registered, tmp_path, capsys):
    module = command_module("plain", "plain")
    module.REPORT = outdir.ReportKind("plain", "plain.json", 1)
    registered(module)
    assert cli.main(["plain", "--out", str(tmp_path / "plain"), "--quiet"]) == 0
    assert capsys.readouterr().out == f"report: {tmp_path / 'plain' / 'plain.json'}\n"


@pytest.mark.parametrize("name, kind, says", [
    ("sweep", "tally", "the command name 'sweep' is bench.sweep.command's"),
    ("tally", "interfere", "the report kind 'interfere' is bench.interfere.command's"),
])
def test_two_commands_or_kinds_under_one_name_are_refused(registered, name, kind, says):
    registered(command_module(name, kind))
    with pytest.raises(registry.RegistryError, match=says):
        registry.commands()


def test_an_eighth_strategy_and_a_new_kind_run_through_both_main_jobs_quiet_json_and_the_sweep(eighth, registered,
                                                                                               capsys):
    registered(command_module("tally", "tally"))
    report = eighth / "report"
    assert cli.main(["--programs", "fixture_sort", "--rounds", "2", "--out", str(report), "--quiet"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"report: {report / 'results.json'}"
    assert cli.main(["tally", "--out", str(report / "tally")]) == 0
    assert cli.main(["sweep", "--no-build", "--strategies", "fixture_sort", "--workers", "1", "--n", "6", "--rounds", "1",
                     "--bytes", "4K", "--out", str(report / "sweep")]) == 0
    capsys.readouterr()
    # A second main job over them keeps both reports of their own, and links them.
    assert cli.main(["--programs", "fixture_sort", "--rounds", "2", "--out", str(report), "--json"]) == 0
    assert [s["id"] for s in json.loads(capsys.readouterr().out)["samples"]] == ["fixture_sort"]
    assert json.loads((report / "tally" / "tally.json").read_text())["count"] == 3
    assert (report / "sweep" / "sweep.json").is_file()
    page = (report / "report.md").read_text()
    assert "[tally/tally.md](tally/tally.md)" in page and "[sweep/sweep.md](sweep/sweep.md)" in page
