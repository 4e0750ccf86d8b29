"""What tools/bench fleet says to Slurm and reads back: the job script, the
nodes a partition offers, and the states of an array's tasks from scontrol
and sacct. The script and the parsers are pure; the calls run Slurm's own
commands (sbatch, scontrol, sacct, sinfo, scancel) with a bound on each."""

import re
import shlex
import subprocess

from bench.runner.ends import RunFailed

# States after which a task runs no more (Slurm's JOB_STATE names).
FINAL_STATES = {"COMPLETED", "CANCELLED", "FAILED", "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",
                "OUT_OF_MEMORY", "REVOKED", "SPECIAL_EXIT"}
# sinfo's states of a node that takes no task now or soon.
UNUSABLE_NODE_STATES = ("down", "drain", "drng", "fail", "failg", "maint", "boot_fail", "npc", "futr", "inval")
# How long one call to a Slurm command may take before it counts as failed.
CALL_TIMEOUT_S = 30
# The line each attempt of a task begins its output with.
ATTEMPT_LINE = "fleet: task {task} of job {job}, attempt {attempt}, on node {node}"
ATTEMPT_PATTERN = re.compile(r"fleet: task (\d+) of job (\d+), attempt (\d+), on node (.*)")


def job_name(command):
    """The job's name in squeue and sacct: what its tasks run."""
    return f"bench-{command}"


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


def report_folder_name(task, node, attempt):
    """A task's report folder under nodes/: <task>-<node>, and for a later
    attempt of the task (Slurm requeued it) <task>-<node>-attempt<k>, so that
    no attempt's report takes another's place."""
    return f"{task}-{node}" + (f"-attempt{attempt}" if attempt > 1 else "")


def job_script(*, tasks, cpus_per_task, fleet_dir, output_dir, bench, command, options, time_limit, build_dir=None,
               partition=None, exclusive=True, requeue=False, final_dir=None):
    """The array job: task i runs `bench command options` with its report
    in fleet_dir/nodes/<i>-<node>; Slurm writes its output to
    output_dir/<job>_<i>.out, appending each attempt's to the same file
    behind a line naming the attempt. With build_dir the suite is built
    there already and every node uses that build; without, each task builds
    its own in the node's temporary folder first. Every value of the user's
    reaches the command as one word."""
    directives = [("job-name", job_name(command)), ("array", f"0-{tasks - 1}"), ("ntasks", 1)]
    if cpus_per_task:
        directives.append(("cpus-per-task", cpus_per_task))
    # Slurm expands %-patterns in the output path: a % of the folder's own is %%.
    directives += [("output", f"{str(output_dir).replace('%', '%%')}/%A_%a.out"), ("open-mode", "append"),
                   ("time", time_limit)]
    if partition:
        directives.append(("partition", partition))
    lines = ["#!/bin/bash"] + [f"#SBATCH --{name}={directive_value(value)}" for name, value in directives]
    # One task a node, and a task that loses its node is not run again in
    # the place of its half-run, unless asked.
    lines += ["#SBATCH --exclusive"] * exclusive + ["#SBATCH --requeue" if requeue else "#SBATCH --no-requeue"]
    lines += [
        "# tools/bench fleet: each task writing its report under nodes/ of the",
        "# fleet folder, <task>-<node>, and <task>-<node>-attempt<k> for a later attempt.",
        "set -u",
        # Slurm's name of the node, else its host name.
        'node=${SLURMD_NODENAME:-$(hostname -s)}',
        "attempt=$((${SLURM_RESTART_COUNT:-0} + 1))",
        'name="${SLURM_ARRAY_TASK_ID}-${node}"',
        '[ "$attempt" -eq 1 ] || name="${name}-attempt${attempt}"',
        f'out={shlex.quote(str(fleet_dir))}/nodes/"$name"',
        "echo \"" + ATTEMPT_LINE.format(task="${SLURM_ARRAY_TASK_ID}", job="${SLURM_ARRAY_JOB_ID}",
                                       attempt="${attempt}", node="${node}") + "\"",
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
    if final_dir is not None and final_dir != fleet_dir:
        # The folder above is the fleet folder being made: it takes the
        # place of the final one when the fleet ends.
        lines += ["status=$?",
                  f'echo "fleet: the report moves to "{shlex.quote(str(final_dir))}/nodes/"$name when the fleet ends"',
                  'exit "$status"']
    return "\n".join(lines) + "\n"


def parse_job_id(text):
    """The job id sbatch --parsable prints ("123" or "123;cluster")."""
    first = text.strip().split(";")[0]
    if not re.fullmatch(r"\d+", first):
        raise SlurmError(f"sbatch printed no job id: {text.strip()[:200]!r}")
    return first


def _field(line, key):
    match = re.search(rf"(?:^|\s){key}=(\S*)", line)
    return match.group(1) if match else ""


def _when(text):
    """A time as Slurm prints it, or None where it has none yet."""
    return text if re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", text or "") else None


def _state(text):
    # "CANCELLED by 0" counts as its first word; "COMPLETED+" as COMPLETED.
    return text.strip().split(" ")[0].rstrip("+")


def _task_ids(text):
    """The task indices of scontrol's ArrayTaskId: one ("3"), or the tasks
    still pending together as one record ("3-5", "0-9:2", "1,4-6%2")."""
    ids = []
    for part in text.split("%")[0].split(","):
        match = re.fullmatch(r"(\d+)(?:-(\d+)(?::(\d+))?)?", part)
        if not match:
            return []
        first = int(match.group(1))
        ids += range(first, int(match.group(2) or first) + 1, int(match.group(3) or 1))
    return ids


def parse_job_records(text, job_id):
    """{task index: its record} from `scontrol show job --oneliner` lines of
    this job's array tasks; a record is the task's state, node (its batch
    host), Slurm's reason, restarts, and start and end times. Tasks that
    have not started yet share one record, which each of them gets."""
    records = {}
    for line in text.splitlines():
        if _field(line, "ArrayJobId") != job_id:
            continue
        state = _state(_field(line, "JobState"))
        node = _field(line, "BatchHost") or (_field(line, "NodeList") if state != "PENDING" else "")
        restarts = _field(line, "Restarts")
        for task in _task_ids(_field(line, "ArrayTaskId")):
            records[task] = {
                "state": state, "node": "" if node == "(null)" else node, "reason": _field(line, "Reason"),
                "restarts": int(restarts) if restarts.isdigit() else 0,
                "start": _when(_field(line, "StartTime")) if state != "PENDING" else None,
                "end": _when(_field(line, "EndTime")) if state in FINAL_STATES else None}
    return records


def parse_accounted(text, job_id):
    """{task index: its record} from `sacct -n -P -X -D -o
    JobID,State,NodeList,Start,End,Reason` lines of this job's array tasks:
    with -D sacct lists every attempt of a task, the earlier ones first, so
    that a task's restarts are its attempts less one, and the earlier
    attempts come as its record's "earlier"."""
    attempts = {}
    for line in text.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) < 2:
            continue
        match = re.fullmatch(rf"{re.escape(job_id)}_(\d+)", parts[0])
        if not match:
            continue
        parts += [""] * (6 - len(parts))
        state = _state(parts[1])
        attempts.setdefault(int(match.group(1)), []).append({
            "state": state, "node": "" if parts[2] in ("None assigned", "(null)") else parts[2],
            "start": _when(parts[3]), "end": _when(parts[4]) if state in FINAL_STATES | {"REQUEUED"} else None,
            "reason": parts[5]})
    return {task: {**found[-1], "restarts": len(found) - 1, "earlier": found[:-1]}
            for task, found in attempts.items()}


def parse_nodes(text, partition=None):
    """{node: its state} of `sinfo -h -N -o %N|%t|%P` lines: the nodes of
    `partition`, or of the default partition (sinfo marks it with a *)."""
    nodes = {}
    for line in text.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) != 3:
            continue
        name, state, part = parts
        if (part.rstrip("*") == partition) if partition else part.endswith("*"):
            nodes[name] = state
    return nodes


def usable_nodes(nodes):
    """The nodes whose state lets them take a task now or soon."""
    return [n for n, state in nodes.items() if not state.rstrip("*~#!%$@^-").startswith(UNUSABLE_NODE_STATES)
            and not state.endswith("*")]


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


def job_records(job_id):
    """The tasks slurmctld still knows, finished ones included while it
    keeps them; none once it has let the whole job go."""
    try:
        return parse_job_records(_call(["scontrol", "show", "job", "--oneliner", job_id]), job_id)
    except SlurmError as e:
        if "Invalid job id" in str(e):
            return {}
        raise


def accounted_records(job_id):
    """The tasks sacct knows, every attempt; SlurmError where accounting is off."""
    return parse_accounted(_call(["sacct", "-n", "-P", "-X", "-D", "-j", job_id, "-o",
                                  "JobID,State,NodeList,Start,End,Reason"]), job_id)


def partition_nodes(partition=None):
    """{node: state} of a partition (the default one without a name)."""
    return parse_nodes(_call(["sinfo", "-h", "-N", "-o", "%N|%t|%P"]), partition)


def cancel(job_id, task=None):
    _call(["scancel", job_id if task is None else f"{job_id}_{task}"])
