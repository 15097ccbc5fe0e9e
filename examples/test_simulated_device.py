"""A lab script's tests against simulated devices, with ombrel.testing.

    python3 -m pytest test_simulated_device.py

Where ombrel is installed from its wheel, pytest finds the ombrel_sim
fixture by itself; elsewhere name the plugin: `python3 -m pytest -p
ombrel.testing test_simulated_device.py`, or `pytest_plugins =
["ombrel.testing"]` in the tests' top conftest.py.
"""

import pytest

import ombrel
from ombrel.testing import simulated


def read_temperature(dev: ombrel.Device) -> float:
    """The code under test: asks a thermometer for its temperature in °C."""
    value, unit = dev.query("GETTEMP").text.split()
    if unit != "C":
        raise ValueError(f"a temperature in {unit}")
    return float(value)


@pytest.mark.ombrel_sim(replies={"GETTEMP": "23.5 C"})
def test_the_temperature_is_read(ombrel_sim):
    assert read_temperature(ombrel_sim.device) == 23.5


@pytest.mark.ombrel_sim(replies={"GETTEMP": "74.3 F"})
def test_a_temperature_in_another_unit_is_refused(ombrel_sim):
    with pytest.raises(ValueError, match="in F"):
        read_temperature(ombrel_sim.device)


@pytest.mark.ombrel_sim(replies={"GETTEMP": "23.5 C"}, silent_every=1)
def test_a_thermometer_switched_off_times_out(ombrel_sim):
    ombrel_sim.device.timeout = 0.2
    with pytest.raises(ombrel.Timeout):
        read_temperature(ombrel_sim.device)


def test_every_thermometer_of_a_bench_is_read():
    # Without the fixture: three devices, one device list, in a with block.
    with simulated({"GETTEMP": "21.0 C"}, devices=3) as bench:
        temperatures = {}
        for name in bench.names:
            with ombrel.open(name, devlist=bench.devlist) as dev:
                temperatures[name] = read_temperature(dev)
    assert temperatures == {"sim-1": 21.0, "sim-2": 21.0, "sim-3": 21.0}
