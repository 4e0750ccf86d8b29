"""The machine and build a report was measured on, and the load beside it.

Every report carries describe_machine(); a comparison of reports lists the
COMPARED_FIELDS that differ, and machine_warnings() says when the figures are
doubtful."""

import datetime
import hashlib
import os
import platform
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent

# What a comparison across reports lists when it differs.
COMPARED_FIELDS = ("cpu_model", "online_cores", "usable_processors", "affinity", "smt", "governor",
                   "cgroup_cpu_max", "kernel", "compiler", "compiler_flags", "build_type", "sanitizer",
                   "boost_version", "libgomp_version", "tbb_version", "omp_env", "git_revision", "git_dirty",
                   "load_at_start", "sched_policy", "nice")


def _read(path):
    try:
        return Path(path).read_text().strip()
    except OSError:
        return None


def _command(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def parse_loadavg(text):
    """The figures of a /proc/loadavg text, or None when it does not parse.
    `runnable` leaves out the reader itself, which is running as it reads."""
    m = re.match(r"\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)/\d+", text or "")
    if not m:
        return None
    return {"runnable": max(0, int(m[4]) - 1), "loadavg_1m": float(m[1]), "loadavg_5m": float(m[2]),
            "loadavg_15m": float(m[3])}


def sample_load():
    """The machine-wide runnable-thread count and load averages now; None
    values where /proc/loadavg cannot be read."""
    return parse_loadavg(_read("/proc/loadavg")) or {"runnable": None, "loadavg_1m": None, "loadavg_5m": None,
                                                     "loadavg_15m": None}


def _cpu_model():
    for line in (_read("/proc/cpuinfo") or "").splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or None


def _frequencies_mhz():
    found = []
    for cpu in sorted(Path("/sys/devices/system/cpu").glob("cpu[0-9]*"), key=lambda p: int(p.name[3:])):
        khz = _read(cpu / "cpufreq" / "scaling_cur_freq")
        if khz and khz.isdigit():
            found.append(int(khz) / 1000)
    if found:
        return found
    mhz = [float(line.split(":", 1)[1]) for line in (_read("/proc/cpuinfo") or "").splitlines()
           if line.startswith("cpu MHz")]
    return mhz or None


def _cgroup_cpu_max():
    """cpu.max of this process's cgroup (v2): "max 100000" is no limit."""
    for line in (_read("/proc/self/cgroup") or "").splitlines():
        if line.startswith("0::"):
            return _read(Path("/sys/fs/cgroup") / line[3:].lstrip("/") / "cpu.max")
    return None


def _cmake_cache(build_dir):
    cache = {}
    for line in (_read(Path(build_dir) / "CMakeCache.txt") or "").splitlines():
        m = re.match(r"([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)", line)
        if m:
            cache[m[1]] = m[2]
    return cache


def _compiler(cache):
    compiler = cache.get("CMAKE_CXX_COMPILER") or "c++"
    version = _command([compiler, "--version"])
    return version.splitlines()[0] if version else compiler


def _compiler_flags(build_dir, cache):
    """The flags a program was compiled with, as the build wrote them; the
    cache's defaults where the build has none (the project sets its own)."""
    for line in (_read(Path(build_dir) / "CMakeFiles" / "unit_sort.dir" / "flags.make") or "").splitlines():
        if line.startswith("CXX_FLAGS = "):
            return line.split("=", 1)[1].strip()
    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    flags = [cache.get("CMAKE_CXX_FLAGS", ""), cache.get(f"CMAKE_CXX_FLAGS_{build_type.upper()}", "")]
    return " ".join(f for f in flags if f).strip()


def _boost_version():
    m = re.search(r'#define BOOST_LIB_VERSION "([^"]+)"', _read("/usr/include/boost/version.hpp") or "")
    return m[1].replace("_", ".") if m else None


def _tbb_version():
    text = _read("/usr/include/oneapi/tbb/version.h") or ""
    major = re.search(r"#define TBB_VERSION_MAJOR (\d+)", text)
    minor = re.search(r"#define TBB_VERSION_MINOR (\d+)", text)
    return f"{major[1]}.{minor[1]}" if major and minor else None


def _package_version(package):
    return _command(["dpkg-query", "-W", "-f=${Version}", package]) or None


def _git(*arguments):
    return _command(["git", "-C", str(ROOT), *arguments])


def _machine_id(cpu_model):
    """A short id that is the same for every report of one machine and says
    nothing else about it."""
    seed = _read("/etc/machine-id") or platform.node()
    return hashlib.sha256(f"{seed}\n{cpu_model}".encode()).hexdigest()[:12]


def online_processors():
    """The processors online, which window_sort counts and the twins' worker
    count follows."""
    return os.cpu_count() or 1


def _quota_processors(cpu_max):
    """The processors a cgroup v2 cpu.max ("QUOTA PERIOD", or "max PERIOD"
    for none) allows, rounded up; None without a quota."""
    try:
        quota, period = (cpu_max or "").split()
        return max(1, -(-int(quota) // int(period)))
    except ValueError:
        return None


def processor_count():
    """The processors this process may use: those of its CPU mask, and no
    more than its cgroup's CPU quota allows. Every command sizes its
    worker counts, co-runners and "@ processors" twins from it."""
    try:
        usable = len(os.sched_getaffinity(0))
    except OSError:
        usable = os.cpu_count() or 1
    quota = _quota_processors(_cgroup_cpu_max())
    return min(usable, quota) if quota else usable


# OpenMP's settings, which reach the library twins through the environment.
OPENMP_PREFIXES = ("OMP_", "GOMP_", "KMP_")
# Those that bind threads to processors. matplotlib loads libgomp into the
# runner, which would bind the runner's own thread by them, and every program
# it starts would inherit that one processor: the runner holds them back from
# its own environment (hold_openmp_bindings) and gives them to the programs.
OPENMP_BINDINGS = ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY")
_held_bindings = {}


def hold_openmp_bindings():
    """Takes the OpenMP bindings out of this process's environment, before
    anything loads an OpenMP runtime; program_env() gives them back."""
    for name in OPENMP_BINDINGS:
        if name in os.environ:
            _held_bindings[name] = os.environ.pop(name)


def program_env(extra=()):
    """The environment of a program the runner runs: the runner's own with
    the OpenMP bindings it holds back, and `extra` ((name, value) pairs or a
    dict) over them."""
    return {**os.environ, **_held_bindings, **dict(extra)}


def openmp_env():
    """The OpenMP settings that the programs receive from the environment."""
    return {k: v for k, v in sorted(program_env().items()) if k.startswith(OPENMP_PREFIXES)}


# The policies a process may run under, by the names the kernel gives them.
SCHED_POLICIES = {getattr(os, name): name for name in ("SCHED_OTHER", "SCHED_BATCH", "SCHED_IDLE", "SCHED_FIFO",
                                                       "SCHED_RR") if hasattr(os, name)}


def scheduling():
    """(policy name, nice value) of this process, which every program it
    starts inherits; None for what cannot be read."""
    try:
        policy = SCHED_POLICIES.get(os.sched_getscheduler(0), str(os.sched_getscheduler(0)))
    except OSError:
        policy = None
    try:
        nice = os.getpriority(os.PRIO_PROCESS, 0)
    except OSError:
        nice = None
    return policy, nice


def describe_machine(build_dir):
    cache = _cmake_cache(build_dir)
    cpu_model = _cpu_model()
    revision = _git("rev-parse", "HEAD")
    policy, nice = scheduling()
    status = _git("--no-optional-locks", "status", "--porcelain", "--untracked-files=no")
    return {
        "machine_id": _machine_id(cpu_model),
        "hostname": platform.node(),
        # The Slurm node a task ran on (several may share one host name).
        "slurm_node": os.environ.get("SLURMD_NODENAME") or None,
        "cpu_model": cpu_model,
        "online_cores": os.cpu_count(),
        "smt": _read("/sys/devices/system/cpu/smt/control"),
        "governor": _read("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"),
        "frequencies_mhz": _frequencies_mhz(),
        "usable_processors": processor_count(),
        "affinity": sorted(os.sched_getaffinity(0)),
        "cgroup_cpu_max": _cgroup_cpu_max(),
        "kernel": platform.release(),
        "compiler": _compiler(cache),
        "compiler_flags": _compiler_flags(build_dir, cache),
        "build_type": cache.get("CMAKE_BUILD_TYPE") or None,
        "sanitizer": cache.get("SUITE_SANITIZER") or None,
        "boost_version": _boost_version(),
        "libgomp_version": _package_version("libgomp1"),
        "tbb_version": _tbb_version(),
        "omp_env": openmp_env(),
        "git_revision": revision,
        "git_dirty": bool(status) if revision else None,
        "python": platform.python_version(),
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "load_at_start": sample_load(),
        "sched_policy": policy,
        "nice": nice,
    }


def machine_warnings(machine):
    """One line for each thing that makes the figures doubtful."""
    warnings = []

    def number(value):
        # A report read back may hold anything where a count belongs.
        return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None

    load_at_start = machine.get("load_at_start")
    load = number(load_at_start.get("runnable")) if isinstance(load_at_start, dict) else None
    online = number(machine.get("online_cores")) or 0
    usable = number(machine.get("usable_processors")) or online
    if load is not None and online and load > online / 2:
        warnings.append(f"{load} threads were runnable at the start, on {online} cores: "
                        "other work shares this machine, and times are inflated")
    if online and usable < online:
        warnings.append(f"this run may use {usable} of the {online} processors online (CPU mask or cgroup quota): "
                        f"the twins and worker counts use {usable}, while window_sort sizes its pool and its "
                        f"overload threshold from the {online} online")
    omp_env = machine.get("omp_env")
    if isinstance(omp_env, dict) and omp_env:
        settings = ", ".join(f"{k}={v}" for k, v in omp_env.items())
        warnings.append(f"OpenMP settings in the environment reach the library twins, not the schedulers: {settings}")
    policy, nice = machine.get("sched_policy"), number(machine.get("nice"))
    if (policy not in (None, "SCHED_OTHER")) or nice:
        warnings.append(f"the runner runs under {policy or 'an unknown policy'}, nice {nice if nice is not None else '?'}"
                        ", which every program it starts inherits: times are not those of a default process")
    governor = machine.get("governor")
    if governor and governor != "performance":
        warnings.append(f"the frequency governor is {governor!r}, not 'performance': clock speed may vary")
    if machine.get("git_dirty"):
        warnings.append("the tree has uncommitted changes: the revision does not say what was measured")
    return warnings
