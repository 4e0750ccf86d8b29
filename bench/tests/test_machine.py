"""The machine description's readings and warnings."""

from bench.runner import machine


def test_loadavg_leaves_out_the_reader():
    assert machine.parse_loadavg("0.50 0.40 0.30 3/456 789\n") == {
        "runnable": 2, "loadavg_1m": 0.5, "loadavg_5m": 0.4, "loadavg_15m": 0.3}
    assert machine.parse_loadavg("garbage") is None


def test_description_has_every_compared_field(tmp_path):
    described = machine.describe_machine(tmp_path)
    assert set(machine.COMPARED_FIELDS) <= set(described)
    assert described["online_cores"] >= 1 and described["affinity"]


def test_warnings_name_load_governor_and_a_dirty_tree():
    quiet = {"online_cores": 16, "load_at_start": {"runnable": 2}, "governor": "performance", "git_dirty": False}
    assert machine.machine_warnings(quiet) == []
    loud = {"online_cores": 16, "load_at_start": {"runnable": 9}, "governor": "powersave", "git_dirty": True}
    warnings = machine.machine_warnings(loud)
    assert len(warnings) == 3
    assert "9 threads were runnable" in warnings[0] and "powersave" in warnings[1] and "uncommitted" in warnings[2]
    assert machine.machine_warnings({"online_cores": 4, "load_at_start": {"runnable": None}, "governor": None}) == []
