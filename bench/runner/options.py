"""Option values: each parser takes the text a user typed and gives the value,
or raises UsageError with one line that says what is wrong."""

import argparse
import re
from pathlib import Path


class UsageError(Exception):
    """A command-line value that cannot be used; status 2, one line, after
    the name of the command it was given to (`prog`) when that is known."""

    def __init__(self, message, prog=None):
        super().__init__(message)
        self.prog = prog


class Parser(argparse.ArgumentParser):
    """Option errors as one line and status 2, like the other bad values."""

    def error(self, message):
        raise UsageError(message, self.prog)


def _type(parse):
    """An argparse type from a parser that raises UsageError."""
    def convert(text):
        try:
            return parse(text)
        except UsageError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return convert


SIZE_UNITS = {"": 0, "K": 10, "M": 20, "G": 30, "T": 40}


def size(text, low=1, high=None, example="8G, 512M or 1073741824"):
    """'8G', '512M', '4096K', '2GiB' or a byte count; binary units."""
    m = re.fullmatch(r"([0-9]+)([KMGT]?)(?:i?B)?", text.strip(), re.IGNORECASE)
    value = int(m[1]) << SIZE_UNITS[m[2].upper()] if m else 0
    if not m or value < low or (high is not None and value > high):
        raise UsageError(f"not a size: {text!r} (for example {example})")
    return value


def count(text, low=1, high=None, what=None):
    """A whole number from low to high, in ASCII digits (int() would take
    any script's digits too)."""
    if re.fullmatch(r"[0-9]+", text.strip()) and int(text) >= low and (high is None or int(text) <= high):
        return int(text)
    what = what or (f"a whole number from {low} to {high}" if high is not None else
                    f"a whole number, at least {low}")
    raise UsageError(f"not {what}: {text!r}")


def _items(text):
    """The comma-separated items of text, stripped; an empty one (as in
    "1,,2", "a," or "") is refused, not skipped."""
    pieces = [p.strip() for p in text.split(",")]
    if not all(pieces):
        raise UsageError(f"an empty item in the list {text!r}")
    return pieces


def counts(text, low=0, high=None, what="a list of whole numbers"):
    """Comma-separated whole numbers, each once, ascending."""
    pieces = _items(text)
    if not pieces or not all(re.fullmatch(r"[0-9]+", p) and int(p) >= low and (high is None or int(p) <= high)
                             for p in pieces):
        raise UsageError(f"not {what}: {text!r}")
    return sorted({int(p) for p in pieces})


def names(text, known, what="name"):
    """Comma-separated names out of `known`, each once, in the order of `known`."""
    chosen = _items(text)
    unknown = [p for p in chosen if p not in known]
    if unknown or not chosen:
        raise UsageError(f"unknown {what} {', '.join(unknown) or '(none given)'}; choose from {', '.join(known)}")
    return [k for k in known if k in chosen]


def path(text):
    """A path; an empty one, which would stand for the current folder by
    accident, is refused."""
    if not text.strip():
        raise UsageError("an empty path")
    return Path(text)


PATH = _type(path)


# Every command counts its timed repetitions in rounds, with one bound.
MAX_ROUNDS = 10000
ROUNDS = _type(lambda text: count(text, low=1, high=MAX_ROUNDS,
                                  what=f"a round count (a whole number from 1 to {MAX_ROUNDS})"))


def add_rounds(parser, help, default=None, name="--rounds"):
    """A command's round count (--rounds, or one of the main job's two)."""
    parser.add_argument(name, type=ROUNDS, default=default, metavar="N", help=help)


# Spellings that name another option, still read for the scripts that use
# them: each is read as the option it names, with one warning.
DEPRECATED = {"--runs": "--rounds", "--reps": "--rounds", "--window-rounds": "--large-rounds"}


def current_names(argv, warn):
    """argv with each deprecated option spelled as the option it names;
    warn(line) once for each spelling found."""
    found, words = [], []
    for word in argv:
        name, equals, value = word.partition("=")
        if name in DEPRECATED:
            if name not in found:
                found.append(name)
                warn(f"{name} is deprecated: it is read as {DEPRECATED[name]}, the name to use")
            word = DEPRECATED[name] + equals + value
        words.append(word)
    return words


def typed(parse, **fixed):
    """An argparse type of one of the parsers above with its bounds fixed."""
    return _type(lambda text: parse(text, **fixed))
