"""A Slurm cluster of one node on this machine for the fleet's tests:
munged, slurmctld and slurmd from Debian's munge and slurm-wlm, with their
key, configuration, state, spool and logs in one temporary folder, on ports
of their own, and gone when the block ends. Root only (the daemons run as
root with SlurmUser=root)."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

DAEMONS = ("munged", "slurmctld", "slurmd")
COMMANDS = ("sbatch", "squeue", "sacct", "scancel", "sinfo")
START_TIMEOUT_S = 90


def missing():
    """Why no cluster can start here, or None."""
    if os.geteuid() != 0:
        return "the local Slurm runs its daemons as root; this test run is not root"
    absent = [name for name in DAEMONS + COMMANDS + ("mungekey",) if shutil.which(name) is None
              and not Path("/usr/sbin", name).exists()]
    if absent:
        return f"no {', '.join(absent)} (Debian's slurm-wlm and munge; tools/setup installs them)"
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


def _node_line(slurmd, name):
    """The node as slurmd finds this machine (slurmd -C), named `name`, so
    that the configuration never claims more than there is."""
    found = subprocess.run([slurmd, "-C"], capture_output=True, text=True, timeout=30).stdout.splitlines()[0]
    fields = [f for f in found.split() if not f.startswith(("NodeName=", "UpTime="))]
    return f"NodeName={name} NodeAddr=127.0.0.1 NodeHostname={socket.gethostname()} " + " ".join(fields)


def _config(folder, node_line, node, ctld_port, slurmd_port):
    return "\n".join([
        "ClusterName=benchtest",
        f"SlurmctldHost={socket.gethostname()}(127.0.0.1)",
        f"SlurmctldPort={ctld_port}",
        f"SlurmdPort={slurmd_port}",
        "SlurmUser=root",
        "SlurmdUser=root",
        "AuthType=auth/munge",
        "CredType=cred/munge",
        f"AuthInfo=socket={folder}/munge.socket",
        f"StateSaveLocation={folder}/state",
        f"SlurmdSpoolDir={folder}/spool",
        f"SlurmctldPidFile={folder}/slurmctld.pid",
        f"SlurmdPidFile={folder}/slurmd.pid",
        f"SlurmctldLogFile={folder}/slurmctld.log",
        f"SlurmdLogFile={folder}/slurmd.log",
        "ProctrackType=proctrack/linuxproc",
        # A task sees only the CPUs it was given.
        "TaskPlugin=task/affinity",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_CPU",
        "SchedulerType=sched/builtin",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "MpiDefault=none",
        "ReturnToService=2",
        "MinJobAge=300",
        "SlurmctldTimeout=30",
        "SlurmdTimeout=30",
        "InactiveLimit=0",
        "KillWait=5",
        node_line,
        f"PartitionName=bench Nodes={node} Default=YES MaxTime=INFINITE State=UP",
    ]) + "\n"


@contextlib.contextmanager
def cluster(folder):
    """Starts the cluster in `folder`; yields the environment that Slurm's
    commands need to reach it (SLURM_CONF)."""
    folder = Path(folder)
    for sub in ("state", "spool", "munge"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    os.chmod(folder, 0o755)
    node = "benchnode"
    ctld_port, slurmd_port = _free_ports(2)
    conf = folder / "slurm.conf"
    conf.write_text(_config(folder, _node_line(_program("slurmd"), node), node, ctld_port, slurmd_port))
    env = dict(os.environ, SLURM_CONF=str(conf))
    key = folder / "munge" / "munge.key"
    subprocess.run([_program("mungekey"), "--create", f"--keyfile={key}"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    started = []

    def start(argv):
        started.append(subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(folder / f"{Path(argv[0]).name}.err", "w"),
                                        start_new_session=True))

    try:
        start([_program("munged"), "--foreground", "--force", f"--key-file={key}",
               f"--socket={folder}/munge.socket", f"--pid-file={folder}/munge/munged.pid",
               f"--log-file={folder}/munge/munged.log", f"--seed-file={folder}/munge/munged.seed"])
        _wait(lambda: (folder / "munge.socket").exists(), "munged's socket", started, folder)
        start([_program("slurmctld"), "-D", "-i", "-f", str(conf)])
        start([_program("slurmd"), "-D", "-N", node, "-f", str(conf)])

        def idle():
            done = subprocess.run(["sinfo", "-h", "-N", "-o", "%t"], env=env, capture_output=True, text=True)
            return done.returncode == 0 and done.stdout.strip() in ("idle", "mix", "alloc")

        _wait(idle, "the node to come up idle in sinfo", started, folder)
        yield env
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
