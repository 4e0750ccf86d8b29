"""The record of one checked run, which every command keeps of the programs
it runs, and which runs count."""

import dataclasses
import math
from typing import Optional


@dataclasses.dataclass
class RunRecord:
    job: str
    label: str
    round: int
    order: int
    warmup: bool
    command: Optional[str] = None
    exit_status: Optional[int] = None
    wall_ns: Optional[int] = None
    timed_us: Optional[float] = None
    timed_ms_reported: Optional[int] = None
    checked: bool = False
    reason: Optional[str] = None
    stdout: Optional[str] = None
    stderr: Optional[str] = None
    load_before: Optional[dict] = None
    load_after: Optional[dict] = None
    load_during: Optional[dict] = None
    foreign_load: Optional[bool] = None
    workers: Optional[int] = None
    most_slices: Optional[int] = None
    fewest_slices: Optional[int] = None
    probe_count: Optional[int] = None
    final_window: Optional[int] = None
    window_halvings: Optional[int] = None
    mean_in_flight: Optional[float] = None
    max_in_flight: Optional[int] = None
    final_ewma_raw: Optional[float] = None
    # Where the workers' time went and the process's own counts
    # (bench/runner/thread_counters.py); None when the run was not counted.
    counters: Optional[dict] = None
    # The whole parse of a checked run, for the plots; not written out.
    figures: Optional[dict] = dataclasses.field(default=None, repr=False, compare=False)

    def to_json(self):
        """Its fields but the figures, as they are: a record is written once,
        and a deep copy of a large run's figures costs more than the write."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "figures"}

    @property
    def outcome(self):
        """The run in a few words, for the progress display."""
        if not self.checked:
            return f"FAILED: {self.reason}"
        if self.timed_us is None:
            return "checked"
        return f"{self.timed_us:,.0f} us" + (" (warm-up)" if self.warmup else "")

    @property
    def when(self):
        return "warm-up" if self.warmup else f"round {self.round}"


def is_timed_value(record):
    """A value that counts: a checked run of a timed round."""
    return record.checked and not record.warmup and record.timed_us is not None and not math.isnan(record.timed_us)


def counted(records, key):
    """The job's runs whose values count."""
    return [r for r in records if r.job == key and is_timed_value(r)]
