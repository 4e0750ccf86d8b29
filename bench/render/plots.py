"""What every plot of the reports starts from."""


def pyplot():
    """matplotlib's pyplot drawing to files, not to a window."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt
