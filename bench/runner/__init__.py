"""What every command of the runner shares: options, plans, processes, the
run loop, output checks, records, progress, the machine and the report folder."""
