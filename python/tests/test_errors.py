"""Failures raise one class per kind, all under velk.Error, from the
emulator's fault switches."""

import re

import pytest

import velk

COMMAND_GET_VOLTAGE_BATTERY = 13

# Every failure kind of the library and its class.
KINDS = {
    "usage": velk.UsageError,
    "no_device": velk.NoDevice,
    "link_lost": velk.LinkLost,
    "no_reply": velk.NoReply,
    "protocol_violation": velk.ProtocolViolation,
    "device_refused": velk.DeviceRefused,
    "bad_file": velk.BadFile,
    "digest_mismatch": velk.DigestMismatch,
    "stopped": velk.Stopped,
    "wrong_device": velk.WrongDevice,
    "port_unavailable": velk.PortUnavailable,
    "release_refused": velk.ReleaseRefused,
    "version_mismatch": velk.VersionMismatch,
    "unexpected": velk.UnexpectedError,
}


def test_a_port_that_cannot_be_opened_is_refused_at_once(tmp_path):
    # A directory is no serial port: refused at once, not after the timeout.
    with pytest.raises(velk.PortUnavailable, match="is a directory"):
        velk.connect(port=str(tmp_path), timeout=600)


def test_one_class_per_kind_under_error():
    classes = list(KINDS.values())
    assert len(set(classes)) == len(classes)
    for cls in classes:
        assert issubclass(cls, velk.Error) and cls is not velk.Error
        assert cls.__module__ == "velk" and cls.__doc__
    assert issubclass(velk.UsageError, ValueError)
    exported = {name for name in dir(velk)
                if isinstance(getattr(velk, name), type)
                and issubclass(getattr(velk, name), velk.Error)}
    assert exported == {cls.__name__ for cls in classes} | {"Error"}


# (fault switch of the emulator, kind raised by the battery voltage request,
#  the device's error number where it refused)
FAULTS = [
    (("--error-reply", "13=5"), "device_refused", 5),
    (("--silent-first", "13=1000"), "no_reply", None),
    (("--truncate", "13"), "protocol_violation", None),
    (("--wrong-command", "13=14"), "protocol_violation", None),
]


@pytest.mark.parametrize("switch, kind, code", FAULTS)
def test_command_failures(start_sim, switch, kind, code):
    sim = start_sim(*switch)
    with velk.connect(port=sim.link) as dev:
        with pytest.raises(KINDS[kind]) as raised:
            dev.get_voltage_battery()
        assert raised.value.kind == kind
        assert raised.value.code == code
        assert raised.value.command in (COMMAND_GET_VOLTAGE_BATTERY, None)
        # Not a fault of the link as a whole: the device still answers.
        assert dev.ping()


def test_silent_device_at_connect(start_sim):
    sim = start_sim("--silent-first", "1=1000")
    with pytest.raises(velk.NoReply):
        velk.connect(port=sim.link, timeout=1.5)


# An exchange, and a read of what the device sends beyond its replies.
@pytest.mark.parametrize("call", [velk.Device.ping, velk.Device.readline])
def test_unplugged_device(start_sim, call):
    sim = start_sim()
    with velk.connect(port=sim.link, timeout=0.5) as dev:
        assert dev.ping()
        sim.stop()
        with pytest.raises(velk.LinkLost):
            call(dev)
        # Not back within the timeout: it is not there to be found.
        with pytest.raises(velk.NoDevice):
            dev.ping()


# (the call, what its refusal must name: the caller's value, as the caller
#  calls it). Every one is refused before anything is sent.
OUT_OF_FIELD = [
    (lambda dev: dev.set_param(1, 70000), "parameter value 70000 is outside 0..65535"),
    (lambda dev: dev.set_param(1, -1), "parameter value -1 is outside 0..65535"),
    (lambda dev: dev.set_param(70000, 1), "parameter number 70000 is outside 0..65535"),
    (lambda dev: dev.set_param(70000, b"\x01\x00"), "parameter number 70000"),
    (lambda dev: dev.set_param(1, 1e39), "parameter value 1e+39 is beyond single precision"),
    (lambda dev: dev.get_param(70000), "get parameter number 70000 is outside 0..65535"),
    (lambda dev: dev.command("get_param", 70000), "get parameter number 70000"),
    (lambda dev: dev.read_flash(-1, 8), "flash address -1 is outside 0..4294967295"),
    (lambda dev: dev.read_flash(0, 70000), "read length 70000 is outside 0..65535"),
    (lambda dev: dev.write_hardware_version(70000, 1, 0, 0), "hardware product 70000"),
    (lambda dev: dev.write_hardware_version(1, 1, 0, -3), "hardware patch -3"),
    (lambda dev: dev.get_sound_info(70000), "sound slot 70000 is outside 0..65535"),
    (lambda dev: dev.write_sound_file(70000, b"\x00" * 32, 1), "sound slot 70000"),
    (lambda dev: dev.write_sound_file(1, b"\x00" * 32, 70000), "sound id 70000"),
]

# How the library's own functions are named: never in a message to a script.
INTERNAL_NAME = re.compile(r"\b[a-z0-9]+_[a-z0-9_]+:|_to_bytes|pack_firmware")


@pytest.mark.parametrize("call, named", OUT_OF_FIELD)
def test_a_value_out_of_its_field_is_named_as_the_caller_gave_it(dev, tank, call, named):
    sent = len(tank.requests())
    with pytest.raises(velk.UsageError) as refused:
        call(dev)
    text = str(refused.value)
    assert named in text
    assert not INTERNAL_NAME.search(text), text
    assert len(tank.requests()) == sent
    assert dev.ping()


def test_an_empty_image_is_named_as_the_image():
    with pytest.raises(velk.UsageError) as refused:
        velk.pack(b"")
    text = str(refused.value)
    assert "the image is empty" in text
    assert not INTERNAL_NAME.search(text), text
