"""The one progress display of every command, on standard error: a bar per
stage with done/total, percentage, elapsed time and the time left on a
terminal; elsewhere one line as a stage starts and one as it ends, and a line
for each step that failed. Results go to standard output, never here."""

import sys
import time


class Progress:
    def __init__(self, prog, stream=None):
        self.prog = prog
        self.stream = stream or sys.stderr
        self.bar = None
        self.stage_name = None
        self.done = self.failed = 0
        self.total = None
        self.started = 0.0
        self.tqdm = None
        if self.stream.isatty():
            try:
                import tqdm
            except ImportError:
                pass
            else:
                self.tqdm = tqdm.tqdm

    def stage(self, name, total=None, unit="steps"):
        """Starts a stage of `total` steps (None: one step of unknown length,
        such as the build), ending the one before."""
        self.end_stage()
        self.stage_name, self.total, self.done, self.failed = name, total, 0, 0
        self.started = time.monotonic()
        if self.tqdm:
            self.bar = self.tqdm(total=total, desc=f"{self.prog}: {name}", file=self.stream, leave=False,
                                 dynamic_ncols=True, unit=f" {unit}",
                                 bar_format=None if total else "{desc} [{elapsed}]")
        else:
            steps = f" ({total} {unit})" if total else ""
            self._line(f"{self.prog}: {name}{steps}")

    def advance(self, text="", failed=False):
        """One step done; `text` says what it was and how it went."""
        self.done += 1
        self.failed += failed
        if self.bar is not None:
            self.bar.set_postfix_str(text[:60], refresh=False)
            self.bar.update(1)
        if failed:
            self.note(f"{self.prog}: {self.stage_name}: {text}")

    def shrink(self, steps):
        """The stage needs `steps` fewer steps than it was started with."""
        if self.total:
            self.total -= steps
            if self.bar is not None:
                self.bar.total = self.total
                self.bar.refresh()

    def refresh(self):
        """Shows the time gone by in a step that is still going on."""
        if self.bar is not None:
            self.bar.refresh()

    def note(self, text):
        """A line of its own, above the bar."""
        if self.bar is not None:
            self.bar.write(text, file=self.stream)
        else:
            self._line(text)

    def end_stage(self):
        if self.stage_name is None:
            return
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        else:
            counts = f"{self.done} of {self.total}" + (f", {self.failed} failed" if self.failed else "") + ", " \
                if self.total else ""
            self._line(f"{self.prog}: {self.stage_name}: done ({counts}{time.monotonic() - self.started:.0f} s)")
        self.stage_name = None

    def abandon(self):
        """Ends a stage that did not finish: its bar goes, with no line that
        says it is done."""
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        self.stage_name = None

    def _line(self, text):
        self.stream.write(text + "\n")
        self.stream.flush()
