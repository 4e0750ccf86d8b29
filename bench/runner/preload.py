"""Paths that ld.so can preload. It splits LD_PRELOAD at spaces and colons,
so a library in a folder whose name holds one (a checkout in "my work") is
preloaded through a link, in a folder of this process's, whose path holds
neither."""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

SEPARATORS = set(" :\t\n")
_links = {}


def _plain_folder():
    """A new folder whose path ld.so reads whole, removed when the process ends."""
    base = tempfile.gettempdir()
    if SEPARATORS & set(base):
        base = "/tmp"
    folder = tempfile.mkdtemp(prefix="suite-preload-", dir=base)
    atexit.register(shutil.rmtree, folder, True)
    return Path(folder)


def preload_path(library):
    """`library`'s path as LD_PRELOAD can hold it: absolute (a relative one
    would be read from the program's working folder), and through a link
    where it holds a separator."""
    text = os.path.abspath(library)
    if not SEPARATORS & set(text):
        return text
    if text not in _links:
        link = _plain_folder() / Path(text).name
        os.symlink(text, link)
        _links[text] = str(link)
    return _links[text]
