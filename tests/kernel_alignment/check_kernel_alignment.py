"""Fails unless every translation unit of a build that compiles the row
kernel in carries the kernel's alignment flags, so that the kernel sits at
the same offset in its cache lines in every program and harness.

  check_kernel_alignment.py COMPILE_COMMANDS KERNEL_HEADER FLAG...

COMPILE_COMMANDS is the build's compile_commands.json; a unit compiles the
kernel in when the dependency file its compiler wrote beside the object
(<object>.d) names KERNEL_HEADER. A flag counts as carried when the unit's
last option of that name (-falign-functions=...) has its value: a later
-falign-functions=16 undoes an earlier =64. It finds nothing to check, and
fails, where no unit names the header; a unit not yet compiled (no
dependency file) fails too, since what it includes cannot be told."""

import json
import os
import re
import shlex
import sys


def arguments_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def object_of(arguments):
    for i, arg in enumerate(arguments[:-1]):
        if arg == "-o":
            return arguments[i + 1]
    return None


def dependencies_of(depfile):
    """The files a make-syntax dependency file names, targets left out."""
    with open(depfile) as f:
        text = f.read().replace("\\\n", " ")
    found = []
    for rule in text.splitlines():
        _, colon, prerequisites = rule.partition(": ")
        if colon:
            # A space within a name is escaped with a backslash.
            found.extend(p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", prerequisites.strip()) if p)
    return found


def missing_flags(arguments, flags):
    """The flags that the unit's arguments do not end up with."""
    last = {}
    for arg in arguments:
        name, equals, _ = arg.partition("=")
        if equals:
            last[name] = arg
    return [flag for flag in flags if last.get(flag.partition("=")[0]) != flag]


def check(compile_commands, header, flags):
    """(units compiling the kernel in, [problem lines])."""
    header = os.path.realpath(header)
    with open(compile_commands) as f:
        entries = json.load(f)
    kernel_units = 0
    problems = []
    for entry in entries:
        arguments = arguments_of(entry)
        output = object_of(arguments)
        source = entry["file"]
        if output is None:
            problems.append(f"{source}: no -o in its compile command")
            continue
        depfile = os.path.join(entry["directory"], output + ".d")
        if not os.path.exists(depfile):
            problems.append(f"{source}: not compiled yet (no {depfile})")
            continue
        included = {os.path.realpath(os.path.join(entry["directory"], p)) for p in dependencies_of(depfile)}
        if header not in included:
            continue
        kernel_units += 1
        lacking = missing_flags(arguments, flags)
        if lacking:
            problems.append(f"{source} ({output}) compiles the kernel in without {' '.join(lacking)}")
    return kernel_units, problems


def main(argv):
    if len(argv) < 4:
        print("usage: check_kernel_alignment.py COMPILE_COMMANDS KERNEL_HEADER FLAG...", file=sys.stderr)
        return 2
    compile_commands, header, flags = argv[1], argv[2], argv[3:]
    try:
        kernel_units, problems = check(compile_commands, header, flags)
    except (OSError, ValueError, KeyError) as e:
        print(f"check_kernel_alignment: cannot read the build: {e}", file=sys.stderr)
        return 2
    for line in problems:
        print(f"check_kernel_alignment: {line}", file=sys.stderr)
    if problems:
        return 1
    if kernel_units == 0:
        print(f"check_kernel_alignment: no unit of {compile_commands} compiles {header} in", file=sys.stderr)
        return 1
    print(f"check_kernel_alignment: {kernel_units} units compile the kernel in, each with {' '.join(flags)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
