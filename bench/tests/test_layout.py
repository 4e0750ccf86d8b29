"""The runner's shape: no import circle among its modules, no command
importing another, nothing but the tests importing a test."""

import ast

import conftest
from bench import registry

BENCH = conftest.ROOT / "bench"
COMMANDS = {module.split(".")[1] for module in registry.COMMANDS}


def module_name(path):
    parts = path.relative_to(conftest.ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports():
    """{module: the bench modules it imports, at its top or in a function}."""
    found = {}
    for path in BENCH.rglob("*.py"):
        if "tests" in path.relative_to(BENCH).parts:
            continue
        names = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                names |= {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                names.add(node.module)
                names |= {f"{node.module}.{a.name}" for a in node.names}
        found[module_name(path)] = {n for n in names if n.split(".")[0] == "bench"}
    return {m: {n for n in names if n in found and n != m} for m, names in found.items()}


# What a command may call of another: compare's engine, never a command line.
ENGINES = {"bench.compare", "bench.compare.engine", "bench.compare.load", "bench.compare.compute", "bench.compare.render",
           "bench.compare.rules"}
# What the coverage benchmark measures of the commands: the code of their
# intervals, the sweep's law and the main job's stopping rule.
MEASURED = {"bench.sweep", "bench.sweep.scalability", "bench.suite", "bench.suite.rounds", "bench.suite.summary"}


def test_no_command_imports_another_but_its_engine_and_nothing_imports_a_test():
    for module, names in imports().items():
        assert not [n for n in names if n.startswith("bench.tests")], module
        own = module.split(".")[1] if module.count(".") else None
        allowed = ENGINES | (MEASURED if module.startswith("bench.coverage") else set())
        others = {n.split(".")[1] for n in names - allowed if n.count(".")} & COMMANDS - {own}
        if module != "bench.cli":
            assert not others, f"{module} imports the command(s) {others}"
    assert "bench.compare.engine" in imports()["bench.fleet.command"]


def test_no_import_circle():
    graph = imports()
    done, path = set(), []

    def visit(module):
        assert module not in path, " -> ".join(path[path.index(module):] + [module])
        if module in done:
            return
        path.append(module)
        for name in sorted(graph[module]):
            visit(name)
        path.pop()
        done.add(module)

    for module in sorted(graph):
        visit(module)


def test_the_command_line_stands_without_the_packages_a_command_imports_as_it_runs():
    # tools/setup installs them: the command line must come up without them to run it.
    import subprocess

    done = subprocess.run([conftest.PYTHON, "-c", "import sys; from bench import cli; cli.build_parser(); "
                           "print(sorted({'numpy', 'scipy', 'matplotlib'} & set(sys.modules)))"],
                          cwd=conftest.ROOT, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr
