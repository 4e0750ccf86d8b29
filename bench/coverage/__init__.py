"""How far the suite's intervals hold their level: each one measured on
synthetic samples of known truth (python3 -m bench.coverage)."""
