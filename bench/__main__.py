from bench.runner import ends

# Before anything else: tools/bench holds the ending signals blocked until here.
ends.install()

import sys  # noqa: E402

from bench.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
