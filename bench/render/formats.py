"""Numbers and times as the reports print them."""

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def format_time(value, unit="ns", digits=3, micro="µs"):
    """A time in the largest unit it reaches, to `digits` significant digits;
    "-" for None."""
    if value is None:
        return "-"
    ns = value * UNIT_NS[unit]
    for name, scale in (("s", 1e9), ("ms", 1e6), (micro, 1e3)):
        if abs(ns) >= scale:
            return f"{ns / scale:.{digits}g} {name}"
    return f"{ns:.{digits}g} ns"


def format_us(value):
    """Microseconds with thousands separators."""
    return "-" if value is None else f"{value:,.0f}"


def format_count(value):
    """A count, or a median of counts, which may end in .5."""
    if value is None:
        return "-"
    return str(int(value)) if float(value).is_integer() else f"{value:.1f}"


def format_ms(us):
    """Microseconds as ms: whole from 100 ms, else 3 significant digits."""
    ms = us / 1000
    return f"{ms:.0f}" if abs(ms) >= 100 else f"{ms:.3g}"


def format_percent(value):
    return f"{value:+.1f}%"


# What a missing machine field means, where it is not "not readable".
_MISSING = {"sanitizer": "none", "git_revision": "not a git checkout", "git_dirty": "not a git checkout",
            "build_type": "none set", "libgomp_version": "not installed", "tbb_version": "not installed"}


def cpu_ranges(cpus):
    """Processor numbers as ranges: [0, 1, 2, 3, 8] reads "0-3,8"."""
    parts, cpus = [], sorted(cpus)
    for i, cpu in enumerate(cpus):
        if i and cpu == cpus[i - 1] + 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in parts)


def format_load(load):
    """A load sample for people: "0 runnable; load 2.1 / 0.5 / 0.2"."""
    if not load:
        return "not readable"
    averages = " / ".join(str(load.get(k)) for k in ("loadavg_1m", "loadavg_5m", "loadavg_15m"))
    return f"{load.get('runnable')} runnable; load {averages}"


def format_machine_value(key, value):
    """A field of a report's machine description as report.md shows it: no
    Python values (None, True, {}) and no JSON."""
    if value is None:
        return _MISSING.get(key, "not readable")
    if isinstance(value, bool):
        return "yes" if value else "no"
    if key == "affinity":
        return cpu_ranges(value)
    if key.startswith("load"):
        return format_load(value)
    if key == "smt" and value == "notsupported":
        return "not supported"
    if isinstance(value, dict):
        return ", ".join(f"{k}={v}" for k, v in value.items()) or "none set"
    if isinstance(value, list):
        return ", ".join(map(str, value)) or "none"
    return str(value)
