"""When a change counts: the levels that the command line names and the
comparison applies."""

DEFAULT_THRESHOLD = 5.0
# A change counts only when the two samples differ at this level.
P_LEVEL = 0.05
