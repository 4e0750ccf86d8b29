"""What tools/bench fleet says to Slurm and reads back: the job script, and
the states of an array's tasks from squeue and sacct. The script and the
parsers are pure; the calls run Slurm's own commands (sbatch, squeue,
sacct, scancel) with a bound on each."""

import re
import shlex
import subprocess

from bench.runner.ends import RunFailed

# States after which a task runs no more (Slurm's JOB_STATE names).
FINAL_STATES = {"COMPLETED", "CANCELLED", "FAILED", "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",
                "OUT_OF_MEMORY", "REVOKED", "SPECIAL_EXIT"}
# How long one call to a Slurm command may take before it counts as failed.
CALL_TIMEOUT_S = 30
JOB_NAME = "bench-fleet"


class SlurmError(RunFailed):
    """A Slurm command that failed or could not be run, in one line (the
    run ends with it, status 1, where nothing copes with it)."""


def directive_value(value):
    """A value as an #SBATCH line takes it: as it is, or in double quotes
    where it holds a space; a value no #SBATCH line can hold is refused."""
    text = str(value)
    if any(c in text for c in '"\n\r\\') or text != text.strip() or text == "":
        raise ValueError(f"{text!r} cannot stand in a job script's #SBATCH line")
    return f'"{text}"' if " " in text or "\t" in text else text


def job_script(*, tasks, cpus_per_task, fleet_dir, bench, command, options, build_dir=None, partition=None,
               time_limit=None, exclusive=False):
    """The array job: task i runs `bench command options` with its report
    in fleet_dir/nodes/<i>-<node>. With build_dir the suite is built there
    already and every node uses that build; without, each task builds its
    own in the node's temporary folder first. Every value of the user's
    reaches the command as one word."""
    directives = [("job-name", JOB_NAME), ("array", f"0-{tasks - 1}"), ("ntasks", 1)]
    if cpus_per_task:
        directives.append(("cpus-per-task", cpus_per_task))
    # Slurm expands %-patterns in the output path: a % of the folder's own is %%.
    directives.append(("output", f"{str(fleet_dir).replace('%', '%%')}/slurm/%a.out"))
    if partition:
        directives.append(("partition", partition))
    if time_limit:
        directives.append(("time", time_limit))
    lines = ["#!/bin/bash"] + [f"#SBATCH --{name}={directive_value(value)}" for name, value in directives]
    if exclusive:
        lines.append("#SBATCH --exclusive")
    lines += [
        "# tools/bench fleet: one task per node, each writing its report under",
        "# nodes/<task>-<node> of the fleet folder.",
        "set -u",
        # Slurm's name of the node, else its host name.
        'node=${SLURMD_NODENAME:-$(hostname -s)}',
        f'out={shlex.quote(str(fleet_dir))}/nodes/"${{SLURM_ARRAY_TASK_ID}}-${{node}}"',
    ]
    if build_dir is not None:
        lines += [f"export SUITE_BUILD_DIR={shlex.quote(str(build_dir))}",
                  "# Built once before the job was submitted: no task builds.",
                  "export SUITE_SETUP_DONE=1"]
    else:
        lines += ['export SUITE_BUILD_DIR="${TMPDIR:-/tmp}/bench-fleet-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}"',
                  "unset SUITE_SETUP_DONE"]
    words = [str(bench), command, *options, "--out"]
    lines.append(" ".join(shlex.quote(w) for w in words) + ' "$out"')
    return "\n".join(lines) + "\n"


def parse_job_id(text):
    """The job id sbatch --parsable prints ("123" or "123;cluster")."""
    first = text.strip().split(";")[0]
    if not re.fullmatch(r"\d+", first):
        raise SlurmError(f"sbatch printed no job id: {text.strip()[:200]!r}")
    return first


def parse_states(text, job_id):
    """{task index: (state, node)} from `squeue -r -h -o %i|%T|%N` or
    `sacct -n -P -X -o JobID,State,NodeList` lines of this job's array
    tasks; a state such as "CANCELLED by 0" counts as its first word."""
    states = {}
    for line in text.splitlines():
        parts = line.strip().split("|")
        if len(parts) < 2:
            continue
        match = re.fullmatch(rf"{re.escape(job_id)}_(\d+)", parts[0].strip())
        if not match:
            continue
        state = parts[1].strip().split(" ")[0].rstrip("+")
        states[int(match.group(1))] = (state, parts[2].strip() if len(parts) > 2 else "")
    return states


def _call(argv, env=None):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=CALL_TIMEOUT_S, env=env)
    except FileNotFoundError:
        raise SlurmError(f"{argv[0]} not found: Slurm's commands must be on PATH") from None
    except subprocess.TimeoutExpired:
        raise SlurmError(f"{' '.join(argv[:2])} gave no answer within {CALL_TIMEOUT_S} s") from None
    if done.returncode != 0:
        message = (done.stderr.strip() or done.stdout.strip()).splitlines()
        raise SlurmError(f"{' '.join(argv[:2])}: {message[-1] if message else f'exit status {done.returncode}'}")
    return done.stdout


def submit(script_path):
    return parse_job_id(_call(["sbatch", "--parsable", str(script_path)]))


def queued_states(job_id):
    """The tasks squeue still knows, finished ones included while it keeps them."""
    return parse_states(_call(["squeue", "-h", "-r", "-t", "all", "-j", job_id, "-o", "%i|%T|%N"]), job_id)


def accounted_states(job_id):
    """The tasks sacct knows; SlurmError where accounting is off."""
    return parse_states(_call(["sacct", "-n", "-P", "-X", "-j", job_id, "-o", "JobID,State,NodeList"]), job_id)


def partition_nodes(partition):
    """The nodes sinfo lists in a partition, each once."""
    return list(dict.fromkeys(_call(["sinfo", "-h", "-N", "-p", partition, "-o", "%N"]).split()))


def cancel(job_id, task=None):
    _call(["scancel", job_id if task is None else f"{job_id}_{task}"])
