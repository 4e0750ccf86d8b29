"""tools/bench micro."""
