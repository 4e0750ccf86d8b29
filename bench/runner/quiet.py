"""What --quiet prints: the verdicts of a report, one line each, from its
JSON (so that every command's quiet output says what its report says). Each
kind of report declares its own lines (outdir.ReportKind.quiet)."""


def number(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def verdict_lines(document, kind):
    """The lines of a report of `kind`; none for a kind that declares none."""
    return kind.quiet(document) if kind.quiet else []
