"""Device commands by their table rows: the generic Device.command() against
the typed methods, on the emulated device."""

import pytest

import velk

COMMAND_GET_PARAM = 110
COMMAND_SET_PARAM = 111


# Each typed method and the same command asked by name give the same value.
@pytest.mark.parametrize("name, arguments", [
    ("get_free_mem", ()),
    ("get_voltage_battery", ()),
    ("get_voltage_5v", ()),
    ("get_player_performance", ()),
    ("get_param", (1,)),
    ("get_param", (2,)),
])
def test_a_command_by_name_answers_as_its_method(dev, name, arguments):
    by_name = dev.command(name, *arguments)
    assert by_name == getattr(dev, name)(*arguments)
    assert type(by_name) is type(getattr(dev, name)(*arguments))


def test_replies_come_in_their_declared_shape(dev, tank):
    assert dev.command("ping", b"abc") == b"abc"
    assert dev.command("get_name") == velk.DEVICE_TANK
    assert dev.command("get_uid") == dev.uid
    assert dev.command("get_software_version") == dev.software_version
    assert dev.command("get_hardware_version") == dev.hardware_version
    # A parameter's value by its Python type: an int as 16 bits, a float as a float.
    assert dev.command("set_param", 5, 7) is None
    assert dev.get_param(5) == 7
    dev.command("set_param", 6, 2.5)
    assert dev.get_param(6) == 2.5
    assert tank.requests().count(COMMAND_SET_PARAM) == 2


@pytest.mark.parametrize("name, arguments", [
    ("no_such_command", ()),
    ("get_param", ()),
    ("get_param", (1, 2)),
    ("get_param", (b"\x01\x00",)),
    ("get_param", (70000,)),
])
def test_a_call_that_does_not_fit_its_row_is_refused_unsent(dev, tank, name, arguments):
    with pytest.raises(velk.UsageError):
        dev.command(name, *arguments)
    assert COMMAND_GET_PARAM not in tank.requests()


def test_an_argument_of_another_type_is_a_type_error(dev):
    with pytest.raises(TypeError):
        dev.command("get_param", "1")


def test_an_application_command_in_the_bootloader_names_the_way_back(dev):
    dev.enter_bootloader()
    with pytest.raises(velk.WrongDevice, match=r"get_free_mem\(\) needs the application"):
        dev.command("get_free_mem")
    # The bootloader's own commands go through.
    assert len(dev.command("calc_md5", 16)) == 16
    dev.go_to_app()
