"""How each strategy looks in a plot, from its catalogue row: a scheduler and
the loops beside it share its colour family, the scheduler darkest with a
solid line and a filled circle, each loop a lighter shade, dashed, with a
marker of its own."""

from bench import catalogue

LOOP_LINES = (("--", "s"), (":", "^"), ("-.", "v"))
# A loop beside no scheduler.
LONE_LOOP = ("-.", "D")
FALLBACK_COLOURS = ("#636363", "#969696", "#cccccc")


def family_of(key):
    """The scheduler whose family a row belongs to: itself, its scheduler, or
    for a loop beside none, the loop itself."""
    row = catalogue.strategy(key)
    return row.twin_of or key


def style(key):
    """(colour, line style, marker) of a catalogue row."""
    row = catalogue.strategy(key)
    family = catalogue.strategy(family_of(key))
    shades = family.colours or FALLBACK_COLOURS
    if not row.is_twin:
        return shades[0], "-", "o"
    if row.twin_of is None:
        return shades[0], *LONE_LOOP
    position = [s.key for s in catalogue.twins_of(row.twin_of)].index(key)
    line, marker = LOOP_LINES[position % len(LOOP_LINES)]
    return shades[min(position + 1, len(shades) - 1)], line, marker


def family_colour(key):
    """The one colour of a row's family, for plots that tell the members
    apart by marker and fill."""
    family = catalogue.strategy(family_of(key))
    return (family.colours or FALLBACK_COLOURS)[0]


def family_order(keys):
    """The keys in catalogue order, each family together: the order legends list them in."""
    order = [s.key for s in catalogue.STRATEGIES]
    families = list(dict.fromkeys(family_of(k) for k in order))
    return sorted(keys, key=lambda k: (families.index(family_of(k)), order.index(k)))
