"""tools/bench fleet: a command of the suite on many nodes through Slurm,
every node's report gathered into one folder and compared.

One job array, one task per node: each task runs the chosen command with the
options given here (those fleet does not know are the command's), writing
its report under nodes/<task>-<node>/ of the fleet folder. The runner
follows every task by its report (a report is in place whole or not at all)
and by squeue, and by sacct once squeue has let a task go; it ends when each
task has a report or a final state, or at --timeout. Ctrl-C cancels the
array. The fleet folder is staged beside --out, as every report folder is,
so it must lie in a folder that the nodes see under the same path."""

import json
import re
import sys
import time

from bench import registry
from bench.fleet import slurm
from bench.runner import build, ends, options, outdir
from bench.runner.options import UsageError

NAME = "fleet"
HELP = "a command of the suite on many nodes through Slurm, the reports gathered and compared"
DESCRIPTION = (
    "Submit a command of the suite (run by default, or sweep or interfere) to Slurm as a job array, one task per "
    "node, wait for every task's report, and compare them. Options that fleet does not know are the command's "
    "(tools/bench fleet --nodes 2 --rounds 3). The suite's folder and --out must be on a file system that every node "
    "sees under the same path. By default the suite is built here once (tools/setup) and every node uses that "
    "build, so the nodes must be able to run what this machine built; with --build-on-node each task first builds "
    "the suite in its node's temporary folder (tools/setup on the node, which may install packages there).")
# The options fleet does not know go to the command the nodes run
# (args.forwarded, checked by args.parse_command).
FORWARDS_OPTIONS = True
COMMANDS = ("run", "sweep", "interfere")
# The runner's own options, which the command run on the nodes may not take.
NOT_FORWARDED = ("--out", "--quiet", "--json", "--build-dir", "--no-build", "--help", "-h")
DEFAULT_TIMEOUT_S = 24 * 3600
POLL_S = 2.0
# A task that ended well: its report may reach a shared folder a little after.
REPORT_GRACE_S = 30.0
# A task whose report is in place is still ending for a moment: its final
# state is waited for this long, so that the listing gives it.
FINAL_STATE_WAIT_S = 15.0
# What fleet.md and the failures show of a task's output.
TAIL_LINES = 5


def quiet_lines(document):
    """The --quiet lines: each task's state and report."""
    return [f"task {t['task']} ({t['node'] or 'no node'}): {t['state']}, "
            + (f"report {t['report']}" if t["report"] else "no report") for t in document.get("tasks", [])]


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "fleet", "fleet.json", 1,
    page="fleet.md",
    title="On many nodes through Slurm (every node's report, compared)",
    quiet=quiet_lines,
)


def add_arguments(parser):
    parser.add_argument("--nodes", type=options.typed(options.count, low=1, high=10000,
                                                      what="a node count from 1 to 10000"),
                        help="this many tasks, one per node (default 1, or every node of --partition)")
    parser.add_argument("--partition", type=options.typed(_partition),
                        help="the Slurm partition; with no --nodes, one task per node of it (sinfo)")
    parser.add_argument("--cpus-per-task", type=options.typed(options.count, low=1, high=100000,
                                                              what="a CPU count from 1"),
                        help="CPUs of each task; without it every task takes its node whole (--exclusive)")
    parser.add_argument("--command", choices=COMMANDS, default="run", help="what each node runs (default run)")
    parser.add_argument("--time-limit", type=options.typed(_time_limit), metavar="TIME",
                        help="Slurm's time limit of each task, as sbatch --time takes it (for example 30:00)")
    parser.add_argument("--timeout", type=options.typed(options.count, low=1, high=10 * 365 * 86400,
                                                         what="seconds from 1"),
                        default=DEFAULT_TIMEOUT_S, metavar="S",
                        help=f"stop waiting after S seconds, cancelling what still runs (default {DEFAULT_TIMEOUT_S})")
    parser.add_argument("--build-on-node", action="store_true",
                        help="each task builds the suite on its node first, instead of using this machine's build")
    parser.add_argument("--dry-run", action="store_true", help="print the job script and submit nothing")
    parser.add_argument("--out", default=str(build.ROOT / "report" / "fleet"),
                        help="the fleet folder (default report/fleet/), on a file system the nodes share")


def _partition(text):
    if not text.strip() or any(c.isspace() or c in ",\"\\" for c in text):
        raise UsageError(f"not a partition name: {text!r}")
    return text


def _time_limit(text):
    if not re.fullmatch(r"([0-9]+-)?[0-9]+(:[0-9]+){0,2}", text.strip()):
        raise UsageError(f"not a time limit: {text!r} (minutes, MM:SS, HH:MM:SS or D-HH:MM:SS)")
    return text.strip()


def checked_forwarded(command, forwarded, parse_command):
    """The command's options as given, once its own parser (parse_command,
    the command line's) takes them; the options that fleet sets itself are
    refused."""
    for word in forwarded:
        if word.split("=")[0] in NOT_FORWARDED:
            raise UsageError(f"{word.split('=')[0]} is fleet's to set, not the command's: "
                             "fleet gives every task its report folder and build")
    try:
        parse_command([command, *forwarded])
    except UsageError as e:
        raise UsageError(f"the options for {command}: {e}") from None
    return list(forwarded)


def partition_nodes(partition):
    nodes = slurm.partition_nodes(partition)
    if not nodes:
        raise UsageError(f"--partition {partition}: sinfo lists no nodes in it")
    return len(nodes)


def find_report(folder, task, report_file):
    """The whole report of a task under nodes/, or None."""
    for candidate in sorted((folder / "nodes").glob(f"{task}-*")):
        path = candidate / report_file
        try:
            document = json.loads(path.read_text())
        except (OSError, ValueError):
            continue
        if isinstance(document, dict) and "schema_version" in document:
            return candidate
    return None


def output_tail(folder, task, lines=TAIL_LINES):
    try:
        text = (folder / "slurm" / f"{task}.out").read_text(errors="replace")
    except OSError:
        return []
    return text.splitlines()[-lines:]


class Follower:
    """The tasks of one array, followed by their reports and by Slurm."""

    def __init__(self, job_id, tasks, folder, report_file, clock=time.monotonic):
        self.job_id, self.folder, self.report_file, self.clock = job_id, folder, report_file, clock
        self.tasks = {i: {"task": i, "state": "PENDING", "node": "", "report": None, "since": None}
                      for i in range(tasks)}
        self.accounting = True
        self.notes = []
        self.shown = None  # what the progress line said last

    def poll(self):
        """Reads the reports and the states once; True when every task is done."""
        now = self.clock()
        for i, t in self.tasks.items():
            if t["report"] is None:
                found = find_report(self.folder, i, self.report_file)
                if found is not None:
                    t["report"] = found
        try:
            states = slurm.queued_states(self.job_id)
        except slurm.SlurmError as e:
            states = {}
            self._note(f"squeue: {e}")
        unknown = [i for i in self.tasks if i not in states]
        if unknown and self.accounting:
            try:
                accounted = slurm.accounted_states(self.job_id)
                states.update({i: accounted[i] for i in unknown if i in accounted})
            except slurm.SlurmError as e:
                self.accounting = False
                self._note(f"sacct: {e}; tasks that squeue no longer lists are judged by their reports")
        for i, t in self.tasks.items():
            if i in states:
                state, node = states[i]
                if state != t["state"]:
                    t["since"] = now
                t["state"], t["node"] = state, node or t["node"]
            elif t["state"] not in slurm.FINAL_STATES | {"GONE"} and t["since"] is not None:
                # Seen once, now known to neither squeue nor sacct (which
                # keep no trace of a pending task cancelled, without accounting).
                t["last_seen"] = t["state"]
                t["state"], t["since"] = "GONE", now
            elif t["since"] is None:
                t["since"] = now
        return all(self.done(t, now) for t in self.tasks.values())

    def done(self, t, now):
        if t["report"] is not None:
            return True
        if t["state"] in ("COMPLETED", "GONE"):
            return now - t["since"] >= REPORT_GRACE_S
        return t["state"] in slurm.FINAL_STATES

    def _note(self, text):
        if text not in self.notes:
            self.notes.append(text)

    def failures(self):
        """Each task without a report: its state and why it counts as failed."""
        result = []
        for t in self.tasks.values():
            if t["report"] is not None:
                continue
            if t["state"] == "COMPLETED":
                why = "ended COMPLETED but wrote no report"
            elif t["state"] == "GONE":
                why = (f"left squeue ({t.get('last_seen', 'PENDING')} when last seen) without a report, and sacct "
                       "has no state for it")
            elif t.get("timed_out"):
                why = f"still {t['state']} at --timeout; cancelled"
            else:
                why = f"ended {t['state']}"
            result.append((t, why))
        return result


def follow(follower, timeout_s, progress, poll_s=None):
    """Polls until every task is done or timeout_s passed; at the timeout the
    tasks still running are cancelled."""
    deadline = follower.clock() + timeout_s
    while not follower.poll():
        if _timed_out(follower, deadline):
            return
        counts = {}
        for t in follower.tasks.values():
            key = "report" if t["report"] is not None else t["state"].lower()
            counts[key] = counts.get(key, 0) + 1
        seen = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
        if seen != follower.shown:
            progress.note(f"Slurm job {follower.job_id}: {seen}")
            follower.shown = seen
        time.sleep(POLL_S if poll_s is None else poll_s)
    ending = min(follower.clock() + FINAL_STATE_WAIT_S, deadline)
    ended = slurm.FINAL_STATES | {"GONE"}
    while follower.clock() < ending and any(t["report"] is not None and t["state"] not in ended
                                            for t in follower.tasks.values()):
        time.sleep(POLL_S if poll_s is None else poll_s)
        follower.poll()


def _timed_out(follower, deadline):
    """At the deadline: marks the tasks not done and cancels the array."""
    if follower.clock() < deadline:
        return False
    for t in follower.tasks.values():
        if not follower.done(t, follower.clock()):
            t["timed_out"] = True
    try:
        slurm.cancel(follower.job_id)
    except slurm.SlurmError as e:
        follower._note(f"scancel at --timeout: {e}")
    return True


def run(args, progress):
    forwarded = checked_forwarded(args.command, args.forwarded, args.parse_command)
    args.out = outdir.validate_out(args.out, REPORT)
    report_file = registry.command(args.command).REPORT.file
    bench = build.ROOT / "tools" / "bench"

    def script_for(folder, build_dir):
        try:
            return slurm.job_script(tasks=tasks, cpus_per_task=args.cpus_per_task, fleet_dir=folder, bench=bench,
                                    command=args.command, options=forwarded, build_dir=build_dir,
                                    partition=args.partition, time_limit=args.time_limit,
                                    exclusive=args.cpus_per_task is None)
        except ValueError as e:
            raise UsageError(str(e)) from None

    if args.nodes is not None:
        tasks = args.nodes
    elif args.partition and not args.dry_run:
        tasks = partition_nodes(args.partition)
    else:
        tasks = 1
    build_dir = None if args.build_on_node else build.build_dir()
    if args.dry_run:
        sys.stdout.write(script_for(args.out, build_dir))
        return 0
    if build_dir is not None:
        build.run_setup(progress, build_dir)
    with outdir.publish(args.out) as folder:
        for sub in ("slurm", "nodes"):
            (folder / sub).mkdir()
        (folder / "job.sh").write_text(script_for(folder, build_dir))
        progress.stage(f"submit ({tasks} task{'s' * (tasks != 1)} of {args.command})")
        job_id = None
        try:
            # A signal during sbatch waits until its job id is known, so
            # that the job it submitted is cancelled too.
            with ends.held():
                job_id = slurm.submit(folder / "job.sh")
            progress.end_stage()
            print(f"{args.prog}: Slurm job {job_id}, {tasks} task{'s' * (tasks != 1)}", file=sys.stderr)
            follower = Follower(job_id, tasks, folder, report_file)
            progress.stage(f"Slurm job {job_id}")
            follow(follower, args.timeout, progress)
        except BaseException:
            if job_id is not None:
                with ends.held():
                    try:
                        slurm.cancel(job_id)
                    except slurm.SlurmError:
                        pass
            raise
        progress.end_stage()
        document = gather(args, folder, job_id, follower, forwarded)
        (folder / "fleet.json").write_text(json.dumps(document, indent=1) + "\n")
        (folder / "fleet.md").write_text(markdown(document))
    for line in summary_lines(document):
        print(line)
    if document["comparison"]:
        print(f"\ncomparison: {args.out / document['comparison']}")
    print(f"fleet: {args.out / 'fleet.md'}")
    failures = [f"task {f['task']} ({f['node'] or 'no node'}): {f['why']}" +
                "".join(f"\n    {line}" for line in f["output_tail"]) for f in document["failures"]]
    return ends.failed(args.prog, f"{len(failures)} of {len(follower.tasks)} tasks gave no report", failures)


def gather(args, folder, job_id, follower, forwarded):
    """fleet.json: the job, every task, and the comparison of the reports
    (tools/bench compare, run over them into compare/)."""
    tasks = []
    for t in follower.tasks.values():
        tasks.append({"task": t["task"], "node": t["node"], "state": t["state"],
                      "report": None if t["report"] is None else str(t["report"].relative_to(folder))})
    failures = [{"task": t["task"], "node": t["node"], "state": t["state"], "why": why,
                 "output_tail": output_tail(folder, t["task"])} for t, why in follower.failures()]
    document = {**outdir.header(REPORT), "job_id": job_id, "command": args.command, "options": forwarded,
                "script": "job.sh", "tasks": tasks, "failures": failures, "notes": follower.notes,
                "comparison": None, "machine_differences": []}
    reported = [t["report"] for t in tasks if t["report"]]
    if len(reported) >= 2:
        from bench.compare import compute, engine, load, render
        from bench.compare.rules import DEFAULT_THRESHOLD

        try:
            reports = load.load_reports([folder / r for r in reported], folder / "compare")
        except UsageError as e:
            document["notes"].append(f"compare failed: {e}")
            return document
        # Named relative to the fleet folder, so that compare.md's paths hold
        # once the folder is in place.
        for report in reports:
            report.path = report.path.relative_to(folder)
        comparisons = engine.write(reports, folder / "compare", DEFAULT_THRESHOLD)
        sys.stdout.write(render.render(reports, comparisons, DEFAULT_THRESHOLD, markdown=False))
        document["machine_differences"] = [{"field": name, "values": values}
                                           for name, values in compute.machine_differences(reports)]
        document["comparison"] = "compare/compare.md"
    return document


def summary_lines(document):
    lines = [f"Slurm job {document['job_id']}: {document['command']} on {len(document['tasks'])} tasks"]
    for t in document["tasks"]:
        lines.append(f"  task {t['task']}: {t['node'] or '-'}, {t['state']}, "
                     + (f"report {t['report']}" if t["report"] else "no report"))
    return lines


def markdown(document):
    out = ["# Fleet", "", f"Slurm job `{document['job_id']}`: `tools/bench {document['command']}"
           + "".join(f" {w}" for w in document["options"]) + f"` on {len(document['tasks'])} tasks; the job "
           f"script is [job.sh](job.sh), each task's output in slurm/.", "",
           "| task | node | Slurm state | report |", "|---|---|---|---|"]
    for t in document["tasks"]:
        out.append(f"| {t['task']} | {t['node'] or '-'} | {t['state']} | "
                   + (f"[{t['report']}]({t['report']})" if t["report"] else "none") + " |")
    for f in document["failures"]:
        out += ["", f"**Task {f['task']}** ({f['node'] or 'no node'}): {f['why']}."]
        if f["output_tail"]:
            out += ["", "```", *f["output_tail"], "```"]
    if document["machine_differences"]:
        from bench.render.formats import format_machine_value

        reported = [t for t in document["tasks"] if t["report"]]
        out += ["", "Machine fields that differ between the tasks' reports:", ""]
        out += [f"- `{d['field']}`: " + "; ".join(f"task {t['task']} {format_machine_value(d['field'], v)}"
                                                for t, v in zip(reported, d["values"]))
                for d in document["machine_differences"]]
    if document["comparison"]:
        out += ["", f"The reports compared, the first task's as the base: [compare.md]({document['comparison']})."]
    for note in document["notes"]:
        out += ["", f"Note: {note}"]
    return "\n".join(out) + "\n"
