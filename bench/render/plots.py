"""What every plot of the reports starts from."""


def pyplot():
    """matplotlib's pyplot drawing to files, not to a window."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def wrapped_suptitle(fig, text, fontsize, top):
    """The figure's title, wrapped to the figure's width so that nothing of
    it falls off either side (about 110 / fontsize characters an inch).
    Returns the top of the area left to the panels: `top` for a title of one
    line, lower by each further line."""
    import textwrap

    lines = textwrap.wrap(text, max(20, int(fig.get_figwidth() * 110 / fontsize)))
    fig.suptitle("\n".join(lines), fontsize=fontsize)
    return top - (len(lines) - 1) * fontsize * 1.3 / 72 / fig.get_figheight()
