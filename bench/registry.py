"""The one registry of tools/bench's commands. A command is a module named
once here, which declares everything about itself and its kind of report:
NAME, HELP, DESCRIPTION, REPORT (an outdir.ReportKind: its file, schema
version, page, title in the main report, --quiet lines, whether compare
reads it), add_arguments(parser), run(args, progress) -> exit status, and
optionally IMPORTS and FORWARDS_OPTIONS. The command line, the report
folders, --quiet, the main report and compare take their tables from here.

The modules are found by name, as plugins are: this module imports none of
them itself, and each is light to import (bench/cli.py says why)."""

import functools
import importlib

# The main job first: it runs when no command is named. A new command is one
# line here.
COMMANDS = (
    "bench.suite.command",
    "bench.sweep.command",
    "bench.interfere.command",
    "bench.compare.command",
    "bench.micro.command",
    "bench.fleet.command",
)


class RegistryError(Exception):
    """Two commands or two kinds of report under one name."""


@functools.lru_cache(maxsize=None)
def commands():
    """{command name: its module}, in the order above."""
    found = {}
    for path in COMMANDS:
        module = importlib.import_module(path)
        if module.NAME in found:
            raise RegistryError(f"{path}: the command name {module.NAME!r} is {found[module.NAME].__name__}'s")
        found[module.NAME] = module
    kinds = {}
    for module in found.values():
        if module.REPORT.name in kinds:
            raise RegistryError(f"{module.__name__}: the report kind {module.REPORT.name!r} is "
                                f"{kinds[module.REPORT.name].__name__}'s")
        kinds[module.REPORT.name] = module
    return found


def default_command():
    return next(iter(commands()))


def command(name):
    return commands()[name]


def kinds():
    """{kind name: its ReportKind}, a command's each."""
    return {module.REPORT.name: module.REPORT for module in commands().values()}


def kind(name):
    return kinds()[name]


def inside_main_report():
    """The kinds whose reports may live in the main report's folder, each in
    the folder of its name: every kind but the main report's own."""
    main = command(default_command()).REPORT
    return [k for k in kinds().values() if k is not main]


def compared():
    """The kinds that compare reads, by name."""
    return {k.name: k for k in kinds().values() if k.compared}
