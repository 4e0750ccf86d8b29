"""A Slurm cluster of three nodes on this machine for the fleet's tests:
munged, slurmctld and one slurmd per node from Debian's munge and
slurm-wlm, with their key, configuration, state, spool and logs in one
temporary folder, and gone when the block ends. Root only (the daemons run
as root with SlurmUser=root).

Each node is a slurmd started with -N <node> on a port and a loopback
address of its own, pinned (taskset) to a CPU set of its own, disjoint from
the others' and of its own size, in a PID namespace of its own (unshare), so
that the node can be lost whole, its slurmd with every task it runs, as a
machine is lost. TaskPlugin=task/none: a task keeps its node's CPU set, the
processors that node has; Slurm's CPU numbers of a node would name the
machine's first processors, which other nodes hold."""

import contextlib
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

DAEMONS = ("munged", "slurmctld", "slurmd")
COMMANDS = ("sbatch", "squeue", "sacct", "scancel", "sinfo", "scontrol")
START_TIMEOUT_S = 90
# The nodes' sizes in processors where the machine has 10 usable ones; with
# fewer, halved (never below 1 processor a node). Three processors at least,
# so that every node's sweep has two worker counts beyond one to fit its
# scalability law on (1, 2, 3 and 1, 2, 4).
NODE_SIZES = (3, 3, 4)
# Node names and their loopback addresses (all of 127/8 reaches this machine).
NODE_NAMES = ("benchnode1", "benchnode2", "benchnode3")
# The partition of the first node alone, where tasks are made to share a node.
SINGLE_PARTITION = "single"
# How soon slurmctld takes a silent node for lost (it pings every third of it).
SLURMD_TIMEOUT_S = 10


def node_cpu_sets(usable, sizes=NODE_SIZES):
    """Disjoint CPU sets of the given sizes, halved until they fit in the
    usable processors, the largest last; None when the halved sizes no
    longer differ (fewer processors than the nodes need to differ)."""
    usable = sorted(usable)
    while sum(sizes) > len(usable) and min(sizes) > 1:
        sizes = tuple(max(1, s // 2) for s in sizes)
    if sum(sizes) > len(usable) or len(set(sizes)) < 2:
        return None
    sets, start = [], 0
    for size in sizes:
        sets.append(usable[start:start + size])
        start += size
    return sets


def missing():
    """Why no cluster can start here, or None."""
    if os.geteuid() != 0:
        return "the local Slurm runs its daemons as root; this test run is not root"
    absent = [name for name in DAEMONS + COMMANDS + ("mungekey", "unshare", "taskset") if shutil.which(name) is None
              and not Path("/usr/sbin", name).exists()]
    if absent:
        return f"no {', '.join(absent)} (Debian's slurm-wlm, munge and util-linux; tools/setup installs them)"
    usable = os.sched_getaffinity(0)
    if node_cpu_sets(usable) is None:
        return (f"three nodes of differing sizes need at least {len(NODE_SIZES) + 1} usable processors; "
                f"this run has {len(usable)}")
    return None


def _free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _program(name):
    return shutil.which(name) or str(Path("/usr/sbin", name))


@dataclasses.dataclass
class Node:
    name: str
    address: str
    port: int
    cpus: list
    process: subprocess.Popen = None

    def line(self):
        # Memory as slurmd finds it is not asked for: a node claims 1 MB.
        return (f"NodeName={self.name} NodeAddr={self.address} NodeHostname={self.name} Port={self.port} "
                f"CPUs={len(self.cpus)} Boards=1 SocketsPerBoard=1 CoresPerSocket={len(self.cpus)} "
                "ThreadsPerCore=1 RealMemory=1 State=UNKNOWN")


def _config(folder, nodes, ctld_port):
    names = ",".join(n.name for n in nodes)
    return "\n".join([
        "ClusterName=benchtest",
        f"SlurmctldHost={socket.gethostname()}(127.0.0.1)",
        f"SlurmctldPort={ctld_port}",
        "SlurmUser=root",
        "SlurmdUser=root",
        "AuthType=auth/munge",
        "CredType=cred/munge",
        f"AuthInfo=socket={folder}/munge.socket",
        f"StateSaveLocation={folder}/state",
        f"SlurmdSpoolDir={folder}/spool/%n",
        f"SlurmctldPidFile={folder}/slurmctld.pid",
        f"SlurmdPidFile={folder}/slurmd-%n.pid",
        f"SlurmctldLogFile={folder}/slurmctld.log",
        f"SlurmdLogFile={folder}/slurmd-%n.log",
        # The nodes are smaller than the machine they share: their own sizes count.
        "SlurmdParameters=config_overrides",
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_CPU",
        "SchedulerType=sched/builtin",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "MpiDefault=none",
        # A lost node stays down until its slurmd is back and registers.
        "ReturnToService=2",
        "MinJobAge=300",
        "SlurmctldTimeout=30",
        f"SlurmdTimeout={SLURMD_TIMEOUT_S}",
        "InactiveLimit=0",
        "KillWait=5",
        *[n.line() for n in nodes],
        f"PartitionName=bench Nodes={names} Default=YES MaxTime=INFINITE State=UP",
        f"PartitionName={SINGLE_PARTITION} Nodes={nodes[0].name} MaxTime=INFINITE State=UP",
    ]) + "\n"


class Cluster:
    """The running cluster: the environment Slurm's commands need to reach
    it (SLURM_CONF), its nodes, and the means to lose one and bring it back."""

    def __init__(self, folder, env, nodes, start):
        self.folder, self.env, self.nodes, self._start = folder, env, {n.name: n for n in nodes}, start

    @property
    def cluster_single_node(self):
        """The node of the partition SINGLE_PARTITION."""
        return NODE_NAMES[0]

    def namespaces(self):
        """The PID namespaces of the nodes running now."""
        found = []
        for node in self.nodes.values():
            try:
                found.append(os.readlink(f"/proc/{node.process.pid}/ns/pid_for_children"))
            except OSError:
                pass
        return found

    def node_states(self):
        done = subprocess.run(["sinfo", "-h", "-N", "-p", "bench", "-o", "%N %t"], env=self.env,
                              capture_output=True, text=True, timeout=30)
        return dict(line.split() for line in done.stdout.splitlines() if len(line.split()) == 2)

    def lose(self, name):
        """The node gone at once, as a machine that loses its power: its
        namespace's first process killed, which takes every other with it."""
        node = self.nodes[name]
        os.kill(node.process.pid, signal.SIGKILL)
        node.process.wait()

    def bring_back(self, name):
        """The node's slurmd started again; it is up once it has registered."""
        self._start(self.nodes[name])
        _wait(lambda: self.node_states().get(name) in ("idle", "mix", "alloc"), f"{name} back up", [],
              self.folder)


def left_behind(folder):
    """The processes of the cluster still alive: every one names its folder,
    the daemons on their command line, the rest (a node's steps and tasks)
    in SLURM_CONF, which they inherit. None once it stopped, so that no
    node's namespace is left either (a namespace lives while a process
    does in it; its number is free for another once it is gone)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if str(folder) in argv or f"SLURM_CONF={folder}/slurm.conf".encode() in environ:
            found.append(f"{entry.name}: {argv.strip()[:200]}")
    return found


@contextlib.contextmanager
def cluster(folder):
    """Starts the cluster in `folder`; yields it running. Everything it
    started is gone when the block ends."""
    folder = Path(folder)
    for sub in ("state", "spool", "munge"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    os.chmod(folder, 0o755)
    ctld_port, *ports = _free_ports(1 + len(NODE_NAMES))
    nodes = [Node(name, f"127.0.0.{2 + i}", port, cpus) for i, (name, port, cpus)
             in enumerate(zip(NODE_NAMES, ports, node_cpu_sets(os.sched_getaffinity(0))))]
    conf = folder / "slurm.conf"
    conf.write_text(_config(folder, nodes, ctld_port))
    env = dict(os.environ, SLURM_CONF=str(conf))
    key = folder / "munge" / "munge.key"
    subprocess.run([_program("mungekey"), "--create", f"--keyfile={key}"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    started = []

    def start(argv, name):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(folder / f"{name}.err", "w"), start_new_session=True)
        started.append(proc)
        return proc

    def start_node(node):
        # unshare's child, slurmd, is the namespace's first process; it dies
        # with unshare (--kill-child), and every process of the node with it.
        node.process = start([_program("taskset"), "-c", ",".join(map(str, node.cpus)),
                              _program("unshare"), "--pid", "--fork", "--kill-child", "--mount", "--mount-proc",
                              _program("slurmd"), "-D", "-N", node.name, "-f", str(conf)], node.name)

    try:
        start([_program("munged"), "--foreground", "--force", f"--key-file={key}",
               f"--socket={folder}/munge.socket", f"--pid-file={folder}/munge/munged.pid",
               f"--log-file={folder}/munge/munged.log", f"--seed-file={folder}/munge/munged.seed"], "munged")
        _wait(lambda: (folder / "munge.socket").exists(), "munged's socket", started, folder)
        start([_program("slurmctld"), "-D", "-i", "-f", str(conf)], "slurmctld")
        for node in nodes:
            start_node(node)
        running = Cluster(folder, env, nodes, start_node)
        _wait(lambda: sorted(running.node_states().values()) == ["idle"] * len(nodes),
              "every node up and idle in sinfo", started, folder)
        yield running
    finally:
        for proc in reversed(started):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in reversed(started):
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def _wait(condition, what, started, folder):
    deadline = time.monotonic() + START_TIMEOUT_S
    while not condition():
        dead = [p for p in started if p.poll() is not None]
        if dead or time.monotonic() > deadline:
            logs = "".join(f"\n--- {p.name}\n" + p.read_text(errors="replace")[-2000:]
                           for p in sorted(folder.glob("*.err")) + sorted(folder.glob("*.log")))
            raise RuntimeError(f"the local Slurm did not start: no {what}"
                               + (f"; {Path(dead[0].args[0]).name} exited {dead[0].returncode}" if dead else "")
                               + logs)
        time.sleep(0.3)


if __name__ == "__main__":
    # By hand: the cluster in the folder named, until Ctrl-C.
    if len(sys.argv) != 2 or missing():
        sys.exit(f"usage: {sys.argv[0]} FOLDER (as root)" + (f"; {missing()}" if missing() else ""))
    with cluster(Path(sys.argv[1]).resolve()) as running:
        print(f"export SLURM_CONF={running.env['SLURM_CONF']}")
        for node in running.nodes.values():
            print(f"{node.name}: {node.address}:{node.port}, processors {','.join(map(str, node.cpus))}")
        print("Ctrl-C stops it", flush=True)
        # Started in the background of a script, SIGINT comes ignored.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
