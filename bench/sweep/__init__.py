"""tools/bench sweep."""
