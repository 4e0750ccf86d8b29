"""The suite's runner: tools/bench and its commands (see cli.py)."""
