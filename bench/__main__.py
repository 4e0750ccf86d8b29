from bench.runner import ends

# Before anything else; cli.main() unblocks the signals that tools/bench blocked.
ends.install()

import sys  # noqa: E402

from bench.runner import machine  # noqa: E402

# Before anything loads an OpenMP runtime into the runner.
machine.hold_openmp_bindings()

from bench.cli import main  # noqa: E402

status = main(sys.argv[1:])
# A signal while the interpreter shuts down would end it with no line.
ends.block()
sys.exit(status)
