"""A device's command set from Python, against the emulated device.

Expected values are the emulator's own state (its UID, versions, voltages,
factory parameters), read through the module's Python types."""

import os
import time

import pytest

import velk
from support import interrupt_when

# The emulator's state as it starts (sim/emulated_device.h).
SIM_SOFTWARE_VERSION = (1, 2, 3)
SIM_BOOTLOADER_VERSION = (0, 9, 1)
SIM_HARDWARE_VERSION = (5, 1, 0, 10)
SIM_PARAM_VOLUME = (1, 100)
SIM_PARAM_GAIN = (2, 1.5)
SIM_PARAM_COUNT = 64
SIM_ERROR_OUT_OF_RANGE = 3
COMMAND_GET_PARAM = 110
COMMAND_SYSTEM_RESET = 5
COMMAND_WRITE_SOUND_FILE = 121


def test_identity(dev, tank):
    assert dev.name == velk.DEVICE_TANK
    assert dev.port == str(tank.link)
    assert not dev.in_bootloader
    uid = dev.uid
    assert isinstance(uid, bytes) and len(uid) == 12
    assert dev.uid_hex == uid.hex()
    assert dev.software_version == SIM_SOFTWARE_VERSION
    assert dev.hardware_version == SIM_HARDWARE_VERSION
    assert dev.ping() is True
    assert repr(dev) == "<velk.Device Velk Tank on %s>" % tank.link


def test_status(dev):
    battery, supply = dev.get_voltage_battery(), dev.get_voltage_5v()
    assert type(battery) is float and type(supply) is float
    # The device's single-precision values, as their shortest decimals.
    assert (battery, supply) == (3.7, 5.02)
    assert dev.get_free_mem() == 20480
    assert dev.get_player_performance() == 42


@pytest.mark.parametrize("number, value, read_back", [
    (1, 55, 55),
    (4, True, 1),
    (5, 2.0, 2.0),       # a float stays a float, even a whole one
    (6, 0.1, 0.1),
    (7, b"\x01\x02", 0x0201),
    (8, bytearray(b"\x00\x00\xc0\x3f"), 1.5),
])
def test_param_round_trip(dev, number, value, read_back):
    dev.set_param(number, value)
    got = dev.get_param(number)
    assert got == read_back
    assert type(got) is type(read_back)


def test_params_reset_to_defaults(dev):
    number, default = SIM_PARAM_VOLUME
    gain_number, gain = SIM_PARAM_GAIN
    assert dev.get_param(number) == default
    assert dev.get_param(gain_number) == gain
    dev.set_param(number, default + 1)
    dev.save_params()
    dev.reset_params()
    assert dev.get_param(number) == default


@pytest.mark.parametrize("value, error", [
    (70000, velk.UsageError),
    (-1, velk.UsageError),
    ("1", TypeError),
    (None, TypeError),
])
def test_set_param_refuses_before_sending(dev, tank, value, error):
    sent = len(tank.requests())
    with pytest.raises(error):
        dev.set_param(1, value)
    assert len(tank.requests()) == sent
    assert dev.ping()


def test_device_refusal_carries_its_code(dev):
    with pytest.raises(velk.DeviceRefused) as refused:
        dev.get_param(SIM_PARAM_COUNT)
    assert refused.value.code == SIM_ERROR_OUT_OF_RANGE
    assert refused.value.command == COMMAND_GET_PARAM
    assert refused.value.kind == "device_refused"
    assert isinstance(refused.value, velk.Error)


@pytest.mark.parametrize("as_path", [False, True])
def test_sound_upload(dev, workdir, as_path):
    sound = os.urandom(1000)
    source = sound
    if as_path:
        source = workdir / "beep.raw"
        source.write_bytes(sound)
    percents = []
    answered = []

    def progress(percent):
        percents.append(percent)
        if len(percents) == 10:
            # The same device from inside its own upload's callback.
            answered.append(dev.ping())

    dev.write_sound_file(3, source, 7, progress=progress)
    assert percents == sorted(set(percents)) and percents[-1] == 100
    assert answered == [True]
    info = dev.get_sound_info(3)
    assert (info.id, info.size) == (7, len(sound))
    assert dev.get_sound_info(4) is None
    dev.reset_sounds()
    assert dev.get_sound_info(3) is None


def test_sound_upload_stops_when_the_callback_raises(dev):
    class Enough(Exception):
        pass

    def progress(percent):
        if percent >= 20:
            raise Enough()

    with pytest.raises(Enough):
        dev.write_sound_file(1, bytes(3200), 9, progress=progress)
    assert dev.ping()


def test_ctrl_c_stops_a_sound_upload(start_sim, sigint_raises):
    sim = start_sim("--latency", "121=2")
    sound = bytes(32 * 400)
    with velk.connect(port=sim.link) as dev:
        stop = interrupt_when(lambda: sim.requests().count(COMMAND_WRITE_SOUND_FILE) >= 20)
        try:
            with pytest.raises(KeyboardInterrupt):
                dev.write_sound_file(2, sound, 5)
        finally:
            stop()
        parts = sim.requests().count(COMMAND_WRITE_SOUND_FILE)
        assert 20 <= parts < len(sound) // 32
        assert dev.ping()


def test_sound_file_missing(dev, workdir):
    with pytest.raises(velk.BadFile):
        dev.write_sound_file(1, workdir / "missing.raw", 9)


def test_factory_operations(dev, tank):
    reply = dev.write_hardware_version(6, 2, 0, 11)
    assert isinstance(reply, bytes) and reply
    assert dev.hardware_version == (6, 2, 0, 11)
    erased = dev.read_flash()
    assert erased == b"\xff" * 256
    assert dev.read_flash(16, 8) == b"\xff" * 8
    dev.start_tests()
    dev.jump_to_stm_bootloader()
    # The port went away; the next call finds the device again.
    assert dev.name == velk.DEVICE_BOOTLOADER


@pytest.mark.parametrize("role", ["tank", "bootloader"])
def test_block_mode_in_every_firmware(start_sim, role):
    # Sent as its own command in either firmware: the emulator's refusal of
    # command 6 reaches the caller with its code, and the link goes on.
    sim = start_sim("--error-reply", "6=4", role=role)
    with velk.connect(port=sim.link) as dev:
        with pytest.raises(velk.DeviceRefused) as refused:
            dev.block_mode_begin()
        assert (refused.value.code, refused.value.command) == (4, 6)
        assert dev.block_mode_end() is None
        assert dev.ping()


def test_bootloader_and_back(dev, tank):
    dev.enter_bootloader()
    assert (dev.name, dev.in_bootloader) == (velk.DEVICE_BOOTLOADER, True)
    assert dev.software_version == SIM_BOOTLOADER_VERSION
    # The refusal says how to start the application, in the module's words.
    with pytest.raises(velk.WrongDevice, match=r"get_voltage_battery\(\) needs the application.*"
                                               r"go_to_app\(\) starts the application"):
        dev.get_voltage_battery()
    dev.enter_bootloader()  # already there: confirmed, stays
    assert dev.in_bootloader
    dev.go_to_app()
    assert (dev.name, dev.in_bootloader) == (velk.DEVICE_TANK, False)
    dev.go_to_app()  # already there: nothing to do
    resets = tank.requests().count(COMMAND_SYSTEM_RESET)
    dev.reset()
    assert tank.requests().count(COMMAND_SYSTEM_RESET) == resets + 1
    assert dev.name == velk.DEVICE_TANK and dev.ping()


def test_readline_takes_what_no_exchange_took(start_sim):
    # Echoes answered 1.5 s late: the echo's exchange gives up after its
    # one-second read timeout, and its reply, whose payload ends in a line
    # feed, arrives afterwards with no exchange to take it.
    sim = start_sim("--latency", "0=1500")
    with velk.connect(port=sim.link) as dev:
        assert dev.readline() == b""  # nothing came within the read timeout
        with pytest.raises(velk.NoReply):
            dev.command("ping", b"boot ok\n")
        line = dev.readline()
        # The frame's size and command fields, then the payload up to and
        # including its line feed; the checksum after it is not this line's.
        assert line == bytes([14, 0, 0, 0]) + b"boot ok\n"


def test_context_manager_closes_the_port(tank):
    with velk.connect(port=tank.link) as dev:
        assert dev.ping()
    assert dev.closed
    with pytest.raises(velk.LinkLost):
        dev.ping()
    # The port is free again at once: ports are held exclusively while open.
    with velk.connect(port=tank.link, timeout=0) as again:
        assert again.ping()


def test_port_held_exclusively(dev, tank):
    # Refused at once as busy, long before the timeout; the holder goes on.
    start = time.monotonic()
    with pytest.raises(velk.PortUnavailable, match="busy: already open in this process"):
        velk.connect(port=tank.link, timeout=600)
    assert time.monotonic() - start < 30
    assert dev.ping()


def test_ports_lists_velk_ports_only_by_default():
    velk_ports = velk.ports()
    every_port = velk.ports(all=True)
    assert all(port.is_velk for port in velk_ports)
    assert all(port.vid == velk.VID and port.pid == velk.PID for port in velk_ports)
    assert {p.path for p in velk_ports} <= {p.path for p in every_port}
    assert {p.path for p in every_port if p.is_velk} == {p.path for p in velk_ports}


@pytest.mark.parametrize("arguments, error", [
    (dict(port="/nonexistent/velk", timeout=0.2), velk.NoDevice),
    (dict(port="/nonexistent/velk", serial="X", timeout=0.2), velk.UsageError),
    (dict(port="/nonexistent/velk", timeout=-1), velk.UsageError),
    (dict(port="/nonexistent/velk", timeout=0.2, adapter="carrier_pigeon"), velk.UsageError),
])
def test_connect_refusals(arguments, error):
    start = time.monotonic()
    with pytest.raises(error):
        velk.connect(**arguments)
    assert time.monotonic() - start < 5
