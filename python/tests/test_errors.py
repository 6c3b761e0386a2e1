"""Failures raise one class per kind, all under velk.Error, from the
emulator's fault switches."""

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


def test_unplugged_device(start_sim):
    sim = start_sim()
    with velk.connect(port=sim.link, timeout=0.5) as dev:
        assert dev.ping()
        sim.stop()
        with pytest.raises(velk.LinkLost):
            dev.ping()
        # Not back within the timeout: it is not there to be found.
        with pytest.raises(velk.NoDevice):
            dev.ping()
