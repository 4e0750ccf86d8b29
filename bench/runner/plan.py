"""Which job runs in which round: interleaved rounds, so that drift of the
machine spreads over every job, and a scheduler runs beside its twins."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class PlannedRun:
    job: str
    round: int  # 0: the untimed warm-up
    order: int


def groups_of(jobs):
    """The jobs program by program: a scheduler with its twins."""
    groups = []
    for job in jobs:
        if groups and job.program == groups[-1][0].program:
            groups[-1].append(job)
        else:
            groups.append([job])
    return groups


def plan_rounds(jobs, rounds_of, warmup=True, goes_on=None):
    """A warm-up round of every job (when `warmup`), then timed rounds. Each
    round runs the jobs program by program, a scheduler beside its twins, so
    a pair is timed close together; the order within a pair turns by one
    each round, so that neither side always runs first. The first run of a
    group is in catalogue order, scheduler first: a twin may take its worker
    count from the scheduler's checked run (catalogue.WINDOW_WORKERS). A job leaves the plan
    after its own count of rounds, rounds_of(job); a job of 0 rounds runs in
    the warm-up only. A program's group also leaves it, before round r, once
    goes_on(program, r - 1) is false: the plan is read as it runs."""
    groups = groups_of(jobs)
    order = 0
    if warmup:
        for job in jobs:
            order += 1
            yield PlannedRun(job.key, 0, order)
    stopped = set()
    for r in range(1, max((rounds_of(j) for j in jobs), default=0) + 1):
        for group in groups:
            program = group[0].program
            if program in stopped or (goes_on and r > 1 and not goes_on(program, r - 1)):
                stopped.add(program)
                continue
            turn = (r if warmup else r - 1) % len(group)
            for job in group[turn:] + group[:turn]:
                if r <= rounds_of(job):
                    order += 1
                    yield PlannedRun(job.key, r, order)
