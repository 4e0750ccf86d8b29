"""Which job runs in which round: interleaved rounds, so that drift of the
machine spreads over every job, and a scheduler runs beside its twins."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class PlannedRun:
    job: str
    round: int  # 0: the untimed warm-up
    order: int


def plan_rounds(jobs, rounds_of, warmup=True):
    """A warm-up round of every job (when `warmup`), then timed rounds. Each
    round runs the jobs program by program, a scheduler beside its twins, so
    a pair is timed close together; the order within a pair turns by one
    each round, so that neither side always runs first. A job leaves the plan
    after its own count of rounds, rounds_of(job); a job of 0 rounds runs in
    the warm-up only."""
    groups = []
    for job in jobs:
        if groups and job.program == groups[-1][0].program:
            groups[-1].append(job)
        else:
            groups.append([job])
    plan = [PlannedRun(job.key, 0, 0) for job in jobs] if warmup else []
    for r in range(1, max((rounds_of(j) for j in jobs), default=0) + 1):
        for group in groups:
            turn = r % len(group)
            for job in group[turn:] + group[:turn]:
                if r <= rounds_of(job):
                    plan.append(PlannedRun(job.key, r, 0))
    return [dataclasses.replace(p, order=i) for i, p in enumerate(plan, 1)]
