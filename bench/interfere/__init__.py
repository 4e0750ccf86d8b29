"""tools/bench interfere."""
