"""Measurements that stop once they have what they run for: after each of a
few planned rounds (the looks) and after the last, the intervals are looked
at, and the measurement stops when they are narrow enough. The looks before
the last are made at the strict level of an error of INTERIM_ERROR each, and
the last at what is left of ERROR (Haybittle and Peto's rule): all the looks
together keep the error at ERROR, and a measurement that runs all its rounds
gets almost the interval of a fixed count. The main job's programs and the
sweep's points both stop this way. Light to import: no statistics here."""

ERROR = 0.05
INTERIM_ERROR = 0.001
# An interval no wider than this share of its estimate either way is narrow enough.
SETTLED_HALF_WIDTH = 0.05


def narrow(estimate, low, high):
    """Whether an interval is narrow enough: half its width at most
    SETTLED_HALF_WIDTH of its estimate."""
    return (high - low) / 2 <= SETTLED_HALF_WIDTH * abs(estimate)


def looks_at(max_rounds, looks):
    """The rounds after which a measurement of at most max_rounds is looked at."""
    return [look for look in looks if look < max_rounds] + [max_rounds]


def level_of(max_rounds, done, looks):
    """The confidence of the look after `done` of at most max_rounds rounds."""
    if done < max_rounds:
        return 1 - INTERIM_ERROR
    return 1 - (ERROR - INTERIM_ERROR * (len(looks_at(max_rounds, looks)) - 1))
