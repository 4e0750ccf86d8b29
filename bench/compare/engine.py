"""compare's engine, which another command may call: reports loaded,
compared with the first, and compare.md and compare.json written into
their folder (compare's own command line prints and gates on the result)."""

from bench.compare import compute, load, render
from bench.runner import outdir


def write(reports, out, threshold):
    """Each report compared with the first, into the report folder `out`;
    returns the comparisons."""
    comparisons = [compute.compare_reports(reports[0], r, threshold) for r in reports[1:]]
    with outdir.publish(out) as folder:
        (folder / "compare.md").write_text(render.render(reports, comparisons, threshold, markdown=True))
        (folder / "compare.json").write_text(
            compute.strict_json(compute.document(reports, comparisons, threshold)) + "\n")
    return comparisons


def compare(paths, out, threshold):
    """The reports at `paths` (folders or files; the first is the base)
    compared into `out`: (reports, comparisons). UsageError for what is not
    a report."""
    reports = load.load_reports(paths, out)
    return reports, write(reports, out, threshold)
