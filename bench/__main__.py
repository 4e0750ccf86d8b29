from bench.runner import ends

# Before anything else; cli.main() unblocks the signals that tools/bench blocked.
ends.install()

import sys  # noqa: E402

from bench.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
