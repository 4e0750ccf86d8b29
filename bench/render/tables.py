"""Tables as aligned terminal text and as Markdown."""


# What a terminal shows without wrapping: tables are cut to it (report.md and
# the CSV files keep every column whole) and prose is wrapped to it.
TERMINAL_WIDTH = 100
NARROWEST = 8  # a column is cut no narrower


def _cut(text, width):
    text = str(text)
    return text if len(text) <= width else text[:max(width - 1, 1)] + "…"


def text_table(header, rows, width=TERMINAL_WIDTH):
    """Aligned columns, two spaces apart. Where the table is wider than
    `width`, its widest column is cut (its cells end in "…") until it fits."""
    rows = [list(map(str, r)) for r in rows]
    header = list(map(str, header))
    widths = [max(len(c) for c in column) for column in zip(header, *rows)]

    def overflow():
        return sum(widths) + 2 * (len(widths) - 1) - width

    while width and overflow() > 0 and max(widths) > NARROWEST:
        widest = widths.index(max(widths))
        target = max(NARROWEST, widths[widest] - overflow())
        header[widest] = _cut(header[widest], target)
        for r in rows:
            r[widest] = _cut(r[widest], target)
        widths[widest] = max(len(c) for c in [header[widest], *(r[widest] for r in rows)])
    lines = ["  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip() for line in [header, *rows]]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def markdown_cell(value):
    """A value as one cell: a '|' of its own (a quoted chunk line has some)
    would split it."""
    return str(value).strip().replace("|", "\\|").replace("\n", " ") or " "


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(markdown_cell(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def wrapped(text, width=TERMINAL_WIDTH):
    """Prose for the terminal, wrapped at `width`."""
    import textwrap

    return "\n".join(textwrap.fill(line, width) if line else "" for line in text.split("\n"))
