"""tools/bench compare."""
