"""tools/bench fleet: a command of the suite on many nodes through Slurm,
every node's report gathered into one folder and compared.

One job array, one task per node (--exclusive, and as many nodes as tasks,
checked with sinfo before anything is submitted): each task runs the chosen
command with the options given here (those fleet does not know are the
command's), writing its report under nodes/<task>-<node>/ of the fleet
folder. Slurm writes each task's output into slurm/ of the final fleet
folder as <job>_<task>.out, so that the paths scontrol and sacct give hold
once the fleet is in place. The runner follows every task by its report (a
report is in place whole or not at all) and by scontrol, and by sacct once
slurmctld has let the job go; it ends when each task has a report or a
final state, or at --timeout. Ctrl-C cancels the array. Where a task ran,
beside which other task, and every attempt Slurm made of it are recorded;
a task Slurm did not end COMPLETED counts as failed. The fleet folder is
staged beside --out, as every report folder is, so it must lie in a folder
that the nodes see under the same path."""

import json
import math
import re
import shutil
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
# What a command takes with its default rounds on a 15-core machine, and the
# rounds those are: a task's default time limit is LIMIT_FACTOR times it,
# scaled by the rounds asked for, never under MIN_LIMIT_MIN minutes (a node
# of few processors takes longer than this machine; one that waits for a
# loaded file system too). A build on the node adds BUILD_ON_NODE_MIN.
EXPECTED = {"run": (45, {"small_rounds": 60, "large_rounds": 20}), "sweep": (1150, {"rounds": 20}),
            "interfere": (120, {"rounds": 10})}
LIMIT_FACTOR = 10
MIN_LIMIT_MIN = 30
BUILD_ON_NODE_MIN = 30
POLL_S = 2.0
# A task that ended well: its report may reach a shared folder a little after.
REPORT_GRACE_S = 30.0
# A task whose report is in place is still ending for a moment: its final
# state is waited for this long, so that the listing gives it.
FINAL_STATE_WAIT_S = 15.0
# What fleet.md and the failures show of a task's output.
TAIL_LINES = 5


def quiet_lines(document):
    """The --quiet lines: each task's state and report, and the nodes that
    more than one task ran on."""
    return [f"task {t['task']} ({t['node'] or 'no node'}): {t['state']}, "
            + (f"report {t['report']}" if t["report"] else "no report") for t in document.get("tasks", [])] \
        + [shared_line(s) for s in document.get("placement", {}).get("shared", [])]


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
                        help="CPUs of each task (its node stays its own, --exclusive, unless --share-nodes)")
    parser.add_argument("--share-nodes", action="store_true",
                        help="let Slurm put several tasks on one node, and more tasks than nodes; the tasks that "
                             "shared a node are marked as such")
    parser.add_argument("--requeue", action="store_true",
                        help="let Slurm run a task again when its node fails (default --no-requeue: the task is "
                             "listed failed, never replaced by a second attempt)")
    parser.add_argument("--command", choices=COMMANDS, default="run", help="what each node runs (default run)")
    parser.add_argument("--time-limit", type=options.typed(_time_limit), metavar="TIME",
                        help="Slurm's time limit of each task, as sbatch --time takes it (for example 30:00; "
                             "default derived from the command's rounds)")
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
    """The command's options as given and as its own parser (parse_command,
    the command line's) takes them; the options that fleet sets itself are
    refused."""
    for word in forwarded:
        if word.split("=")[0] in NOT_FORWARDED:
            raise UsageError(f"{word.split('=')[0]} is fleet's to set, not the command's: "
                             "fleet gives every task its report folder and build")
    try:
        parsed = parse_command([command, *forwarded])
    except UsageError as e:
        raise UsageError(f"the options for {command}: {e}") from None
    return list(forwarded), parsed


def default_time_limit(command, parsed, build_on_node=False):
    """Slurm's time limit of a task, in minutes, from what its command takes
    with the rounds it was given (parsed: the command's own options)."""
    seconds, defaults = EXPECTED[command]
    rounds = getattr(parsed, "rounds", None)
    scale = max((getattr(parsed, name, None) or rounds or default) / default for name, default in defaults.items())
    minutes = max(MIN_LIMIT_MIN, math.ceil(LIMIT_FACTOR * seconds * scale / 60))
    return str(minutes + BUILD_ON_NODE_MIN * build_on_node)


def checked_nodes(partition, tasks, share_nodes):
    """The task count and the notes on it: one task a node, so that a
    partition (the default one without a name) with fewer usable nodes than
    tasks is refused, unless the tasks may share nodes; with no count, one
    task for each usable node."""
    nodes = slurm.partition_nodes(partition)
    where = f"partition {partition}" if partition else "the default partition"
    if not nodes:
        if partition:
            raise UsageError(f"--partition {partition}: sinfo lists no nodes in it")
        return tasks or 1, ["sinfo names no default partition: the node count was not checked"]
    usable = slurm.usable_nodes(nodes)
    if tasks is None:
        if not usable:
            raise UsageError(f"{where}: none of its nodes takes tasks ({_node_list(nodes)})")
        return len(usable), []
    if tasks <= len(usable):
        return tasks, []
    text = (f"{tasks} tasks, one a node, but {where} has {len(usable)} node{'s' * (len(usable) != 1)} that take "
            f"tasks ({_node_list(nodes)})")
    if not share_nodes:
        raise UsageError(f"--nodes {tasks}: {text}; ask for fewer, or --share-nodes to let tasks share a node")
    return tasks, [f"{text}: with --share-nodes, some tasks share a node"]


def _node_list(nodes):
    return ", ".join(f"{name} {state}" for name, state in sorted(nodes.items()))


def task_reports(folder, task, report_file):
    """{attempt: report folder} of a task's whole reports under nodes/."""
    found = {}
    for candidate in sorted((folder / "nodes").glob(f"{task}-*")):
        match = re.fullmatch(rf"{task}-(.+?)(?:-attempt(\d+))?", candidate.name)
        try:
            document = json.loads((candidate / report_file).read_text())
        except (OSError, ValueError):
            continue
        if match and isinstance(document, dict) and "schema_version" in document:
            found[int(match.group(2) or 1)] = candidate
    return found


def attempt_outputs(path):
    """{attempt: its lines} of a task's output file, which each attempt
    begins with its line (slurm.ATTEMPT_LINE); what comes before the first
    such line counts as the first attempt's."""
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return {}
    outputs, attempt = {}, 1
    for line in text.splitlines():
        match = slurm.ATTEMPT_PATTERN.fullmatch(line)
        if match:
            attempt = int(match.group(3))
        outputs.setdefault(attempt, []).append(line)
    return outputs


def output_name(job_id, task):
    return f"{job_id}_{task}.out"


class Follower:
    """The tasks of one array, followed by their reports and by Slurm."""

    def __init__(self, job_id, tasks, folder, report_file, clock=time.monotonic):
        self.job_id, self.folder, self.report_file, self.clock = job_id, folder, report_file, clock
        self.tasks = {i: {"task": i, "state": "PENDING", "node": "", "reason": "", "restarts": 0, "start": None,
                          "end": None, "earlier": [], "reports": {}, "report": None, "since": None}
                      for i in range(tasks)}
        self.accounting = True
        self.notes = []
        self.shown = None  # what the progress line said last

    def poll(self):
        """Reads the reports and the states once; True when every task is done."""
        now = self.clock()
        try:
            records = slurm.job_records(self.job_id)
        except slurm.SlurmError as e:
            records = {}
            self._note(f"scontrol: {e}")
        unknown = [i for i in self.tasks if i not in records]
        if unknown and self.accounting:
            try:
                accounted = slurm.accounted_records(self.job_id)
                records.update({i: accounted[i] for i in unknown if i in accounted})
            except slurm.SlurmError as e:
                self.accounting = False
                self._note(f"sacct: {e}; tasks that slurmctld no longer lists are judged by their reports")
        for i, t in self.tasks.items():
            if i in records:
                self._update(t, records[i], now)
            elif t["state"] not in slurm.FINAL_STATES | {"GONE"} and t["since"] is not None:
                # Seen once, now known to neither scontrol nor sacct (which
                # keep no trace of a pending task cancelled, without accounting).
                t["last_seen"] = t["state"]
                t["state"], t["since"] = "GONE", now
            elif t["since"] is None:
                t["since"] = now
            t["reports"] = task_reports(self.folder, i, self.report_file)
            # The report of the task's last attempt, as far as Slurm tells it.
            last = max(t["reports"], default=None)
            t["report"] = t["reports"][last] if last is not None and last >= t["restarts"] + 1 else None
        return all(self.done(t, now) for t in self.tasks.values())

    def _update(self, t, record, now):
        if record["restarts"] > t["restarts"]:
            # Slurm started the task again: what was seen of the attempt
            # before is kept, unless sacct lists every attempt itself.
            t["earlier"].append({"state": "REQUEUED", "node": t["node"], "start": t["start"], "end": None,
                                 "reason": t["reason"]})
        if "earlier" in record:
            t["earlier"] = record["earlier"]
        if record["state"] != t["state"]:
            t["since"] = now
        t.update({k: record[k] for k in ("state", "reason", "restarts", "start", "end")})
        t["node"] = record["node"] or t["node"]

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
        """Each task that failed, with why: no report of its last attempt, or
        a final state other than COMPLETED (its report is then not compared)."""
        result = []
        for t in self.tasks.values():
            reason = f" (Slurm's reason: {t['reason']})" if t["reason"] not in ("", "None") else ""
            if t["report"] is not None:
                if t["state"] in slurm.FINAL_STATES - {"COMPLETED"}:
                    result.append((t, f"ended {t['state']}{reason} after its report was in place; the report is "
                                      "kept but not compared"))
                continue
            if t["state"] == "COMPLETED":
                why = "ended COMPLETED but wrote no report"
            elif t["state"] == "GONE":
                why = (f"left Slurm's queue ({t.get('last_seen', 'PENDING')} when last seen) without a report, and "
                       "sacct has no state for it")
            elif t.get("timed_out"):
                why = f"still {t['state']} at --timeout; cancelled"
            else:
                why = f"ended {t['state']}{reason}"
            if t["reports"]:
                why += f"; an earlier attempt's report is kept: {', '.join(p.name for p in t['reports'].values())}"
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
    forwarded, parsed = checked_forwarded(args.command, args.forwarded, args.parse_command)
    args.out = outdir.validate_out(args.out, REPORT)
    report_file = registry.command(args.command).REPORT.file
    bench = build.ROOT / "tools" / "bench"
    time_limit = args.time_limit or default_time_limit(args.command, parsed, args.build_on_node)
    # Slurm writes the tasks' output where the fleet folder will hold it.
    outputs = args.out / "slurm"

    def script_for(folder, build_dir):
        try:
            return slurm.job_script(tasks=tasks, cpus_per_task=args.cpus_per_task, fleet_dir=folder,
                                    output_dir=outputs, final_dir=args.out, bench=bench, command=args.command,
                                    options=forwarded, build_dir=build_dir, partition=args.partition,
                                    time_limit=time_limit, exclusive=not args.share_nodes, requeue=args.requeue)
        except ValueError as e:
            raise UsageError(str(e)) from None

    build_dir = None if args.build_on_node else build.build_dir()
    if args.dry_run:
        tasks = args.nodes or 1
        sys.stdout.write(script_for(args.out, build_dir))
        return 0
    tasks, notes = checked_nodes(args.partition, args.nodes, args.share_nodes)
    for note in notes:
        print(f"{args.prog}: warning: {note}", file=sys.stderr)
    if build_dir is not None:
        build.run_setup(progress, build_dir)
    with outdir.publish(args.out) as folder:
        (folder / "nodes").mkdir()
        made = [p for p in (args.out, outputs) if not p.exists()]
        outputs.mkdir(parents=True, exist_ok=True)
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
            follower.notes += notes
            progress.stage(f"Slurm job {job_id}")
            follow(follower, args.timeout, progress)
        except BaseException:
            with ends.held():
                if job_id is not None:
                    try:
                        slurm.cancel(job_id)
                    except slurm.SlurmError:
                        pass
                    for task in range(tasks):
                        (outputs / output_name(job_id, task)).unlink(missing_ok=True)
                _remove_empty(made)
            raise
        progress.end_stage()
        document = gather(args, folder, job_id, follower, forwarded, outputs, time_limit)
        (folder / "slurm").mkdir()
        for task in range(tasks):
            if (outputs / output_name(job_id, task)).exists():
                shutil.move(outputs / output_name(job_id, task), folder / "slurm" / output_name(job_id, task))
        _remove_empty(made)
        (folder / "fleet.json").write_text(json.dumps(document, indent=1) + "\n")
        (folder / "fleet.md").write_text(markdown(document))
    for line in summary_lines(document):
        print(line)
    if document["comparison"]:
        print(f"\ncomparison: {args.out / document['comparison']}")
    print(f"fleet: {args.out / 'fleet.md'}")
    failures = [f"task {f['task']} ({f['node'] or 'no node'}): {f['why']}" +
                "".join(f"\n    {line}" for line in f["output_tail"]) for f in document["failures"]]
    return ends.failed(args.prog, f"{len(failures)} of {len(follower.tasks)} tasks failed", failures)


def _remove_empty(folders):
    for path in reversed(folders):
        try:
            path.rmdir()
        except OSError:
            pass


def _report_machine(folder, report, report_file):
    try:
        machine = json.loads((folder / report / report_file).read_text()).get("machine")
    except (OSError, ValueError, AttributeError):
        return {}
    return machine if isinstance(machine, dict) else {}


def _overlap(a, b):
    """Whether two tasks ran at once on their node: Slurm's start and end
    times (an end not known yet counts as still running)."""
    if not a["start"] or not b["start"]:
        return False
    return a["start"] < (b["end"] or "9") and b["start"] < (a["end"] or "9")


def placement(tasks):
    """The nodes the tasks ran on, and each node that more than one task
    ran on, with the pairs of them that ran there at once. A task's node is
    the one its report names, else Slurm's."""
    by_node = {}
    for t in tasks:
        node = t["report_node"] or t["node"]
        if node:
            by_node.setdefault(node, []).append(t)
    shared = []
    for node, group in sorted(by_node.items()):
        if len(group) > 1:
            at_once = [[a["task"], b["task"]] for i, a in enumerate(group) for b in group[i + 1:] if _overlap(a, b)]
            shared.append({"node": node, "tasks": [t["task"] for t in group], "at_once": at_once})
    return {"nodes": sorted(by_node), "shared": shared}


def shared_line(shared):
    tasks = " and ".join(str(t) for t in shared["tasks"])
    when = ("at the same time (" + ", ".join(f"{a} with {b}" for a, b in shared["at_once"]) + ")"
            if shared["at_once"] else "one after the other")
    return (f"tasks {tasks} ran on one node, {shared['node']}, {when}: their comparison is of runs on one "
            "machine, not a difference between machines")


def gather(args, folder, job_id, follower, forwarded, outputs, time_limit):
    """fleet.json: the job, every task with every attempt Slurm made of it,
    where the tasks ran, and the comparison of the reports of the tasks
    that did not fail (tools/bench compare, run over them into compare/)."""
    failed = dict((t["task"], why) for t, why in follower.failures())
    tasks = []
    for t in follower.tasks.values():
        report = None if t["report"] is None else str(t["report"].relative_to(folder))
        machine = _report_machine(folder, report, follower.report_file) if report else {}
        output = attempt_outputs(outputs / output_name(job_id, t["task"]))
        attempts = []
        for k, seen in enumerate([*t["earlier"], t], start=1):
            kept = t["reports"].get(k)
            attempts.append({"attempt": k, "state": seen["state"], "node": seen["node"], "start": seen["start"],
                             "end": seen["end"], "report": None if kept is None else str(kept.relative_to(folder)),
                             "output_tail": output.get(k, [])[-TAIL_LINES:]})
        tasks.append({"task": t["task"], "node": t["node"], "state": t["state"], "reason": t["reason"],
                      "restarts": t["restarts"], "start": t["start"], "end": t["end"], "report": report,
                      "report_node": machine.get("slurm_node"), "usable_processors": machine.get("usable_processors"),
                      "failed": t["task"] in failed, "output": f"slurm/{output_name(job_id, t['task'])}",
                      "attempts": attempts})
        if machine.get("slurm_node") and t["node"] and machine["slurm_node"] != t["node"]:
            follower._note(f"task {t['task']}: its report names node {machine['slurm_node']}, Slurm {t['node']}")
        if t["restarts"]:
            follower._note(f"task {t['task']} ran {t['restarts'] + 1} times: Slurm requeued it "
                           + ", ".join(f"after {a['state']} on {a['node'] or 'no node'}" for a in t["earlier"]))
    failures = [{"task": t["task"], "node": t["node"], "state": t["state"], "reason": t["reason"],
                 "why": failed[t["task"]], "output_tail": t["attempts"][-1]["output_tail"]}
                for t in tasks if t["failed"]]
    document = {**outdir.header(REPORT), "job_id": job_id, "job_name": slurm.job_name(args.command),
                "command": args.command, "options": forwarded, "script": "job.sh", "time_limit": time_limit,
                "exclusive": not args.share_nodes, "requeue": args.requeue, "tasks": tasks,
                "placement": placement(tasks), "failures": failures, "notes": follower.notes, "comparison": None,
                "machine_differences": []}
    compared = [t for t in tasks if t["report"] and not t["failed"]]
    if len(compared) >= 2:
        from bench.compare import compute, engine, load, render

        from bench.compare.rules import DEFAULT_THRESHOLD

        try:
            reports = load.load_reports([folder / t["report"] for t in compared], folder / "compare")
        except UsageError as e:
            document["notes"].append(f"compare failed: {e}")
            return document
        # Named relative to the fleet folder, so that compare.md's paths hold
        # once the folder is in place.
        for report in reports:
            report.path = report.path.relative_to(folder)
        comparisons = engine.write(reports, folder / "compare", DEFAULT_THRESHOLD)
        # Columns of one node read as machines unless the page says otherwise.
        compared_tasks = {t["task"] for t in compared}
        shared = [s for s in document["placement"]["shared"] if len(compared_tasks.intersection(s["tasks"])) > 1]
        if shared:
            page = folder / "compare" / "compare.md"
            title, _, rest = page.read_text().partition("\n")
            page.write_text("\n".join([title, "", *(f"> {shared_line(s)[0].upper()}{shared_line(s)[1:]}."
                                                   for s in shared)]) + "\n" + rest)
        sys.stdout.write(render.render(reports, comparisons, DEFAULT_THRESHOLD, markdown=False))
        document["machine_differences"] = [{"field": name, "tasks": [t["task"] for t in compared], "values": values}
                                           for name, values in compute.machine_differences(reports)]
        document["comparison"] = "compare/compare.md"
    return document


def summary_lines(document):
    lines = [f"Slurm job {document['job_id']} ({document['job_name']}): {document['command']} on "
             f"{len(document['tasks'])} tasks"]
    for t in document["tasks"]:
        lines.append(f"  task {t['task']}: {t['node'] or '-'}, {t['state']}"
                     + (f", {t['restarts']} restart{'s' * (t['restarts'] != 1)}" if t["restarts"] else "")
                     + (f", {t['usable_processors']} processors" if t["usable_processors"] else "")
                     + ", " + (f"report {t['report']}" if t["report"] else "no report")
                     + (" (failed)" if t["failed"] else ""))
    lines += [f"  {shared_line(s)}" for s in document["placement"]["shared"]]
    return lines


def markdown(document):
    from bench.render.formats import format_machine_value

    limit = document["time_limit"] + " min" * document["time_limit"].isdigit()
    out = ["# Fleet", "", f"Slurm job `{document['job_id']}` (`{document['job_name']}`, time limit "
           f"{limit}" + (", tasks may share nodes" if not document["exclusive"] else ", one node a task") + ", "
           + ("requeued when a node fails" if document["requeue"] else "never requeued") + "): `tools/bench "
           + document["command"] + "".join(f" {w}" for w in document["options"]) + f"` on "
           f"{len(document['tasks'])} tasks; the job script is [job.sh](job.sh), each task's output in slurm/ "
           f"(`sacct -j {document['job_id']}`).", "",
           "| task | node | processors | Slurm state | attempts | start | end | report | output |",
           "|---|---|---|---|---|---|---|---|---|"]
    for t in document["tasks"]:
        out.append(f"| {t['task']} | {t['node'] or '-'} | {t['usable_processors'] or '-'} | {t['state']}"
                   + (" (failed)" if t["failed"] else "") + f" | {len(t['attempts'])} | {t['start'] or '-'} | "
                   f"{t['end'] or '-'} | " + (f"[{t['report']}]({t['report']})" if t["report"] else "none")
                   + f" | [{t['output']}]({t['output']}) |")
    if document["placement"]["shared"]:
        out += ["", "## Shared nodes", ""]
        out += [f"- {shared_line(s)[0].upper()}{shared_line(s)[1:]}." for s in document["placement"]["shared"]]
    for t in document["tasks"]:
        if len(t["attempts"]) > 1:
            out += ["", f"**Task {t['task']}'s attempts**:", ""]
            out += [f"- attempt {a['attempt']}: {a['state']} on {a['node'] or 'no node'}, from {a['start'] or '-'} "
                    f"to {a['end'] or '-'}, " + (f"report [{a['report']}]({a['report']})" if a["report"]
                                                else "no report") for a in t["attempts"]]
    for f in document["failures"]:
        out += ["", f"**Task {f['task']}** ({f['node'] or 'no node'}): {f['why']}."]
        if f["output_tail"]:
            out += ["", "```", *f["output_tail"], "```"]
    if document["machine_differences"]:
        out += ["", "Machine fields that differ between the compared tasks' reports:", ""]
        out += [f"- `{d['field']}`: " + "; ".join(f"task {task} {format_machine_value(d['field'], v)}"
                                                for task, v in zip(d["tasks"], d["values"]))
                for d in document["machine_differences"]]
    if document["comparison"]:
        out += ["", f"The reports compared, the first task's as the base: [compare.md]({document['comparison']})."]
    for note in document["notes"]:
        out += ["", f"Note: {note}"]
    return "\n".join(out) + "\n"
