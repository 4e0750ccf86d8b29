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
