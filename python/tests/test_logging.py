"""The library prints nothing: its log goes to Python's logging, logger
"velk", whatever thread made the record."""

import gc
import logging

import pytest

import velk
from support import firmware_file, interrupt_when

COMMAND_GET_VOLTAGE_BATTERY = 13
COMMAND_WRITE = 211


@pytest.fixture
def log(caplog):
    """Every record of logger "velk", the levels put back afterwards."""
    caplog.set_level(logging.DEBUG, logger="velk")
    yield caplog
    velk.set_log_level("debug")
    logging.getLogger("velk").setLevel(logging.NOTSET)


def velk_records(caplog, level=None):
    return [record for record in caplog.records
            if record.name == "velk" and (level is None or record.levelno == level)]


def test_a_caught_refusal_writes_nothing(start_sim, capfd, log):
    sim = start_sim("--error-reply", "%d=5" % COMMAND_GET_VOLTAGE_BATTERY)
    with velk.connect(port=sim.link) as dev:
        with pytest.raises(velk.DeviceRefused):
            dev.get_voltage_battery()
        # Made on the device's own thread, delivered by the time the call
        # has raised.
        assert velk_records(log, logging.WARNING)
    assert capfd.readouterr() == ("", "")


class Enough(Exception):
    pass


def stop_by_callback(sim, dev, path):
    def progress(stage, percent):
        if stage == "write" and percent >= 10:
            raise Enough()

    with pytest.raises(Enough):
        dev.flash(path, progress=progress)


def stop_by_ctrl_c(sim, dev, path):
    stop = interrupt_when(lambda: sim.requests().count(COMMAND_WRITE) >= 50)
    try:
        with pytest.raises(KeyboardInterrupt):
            dev.flash(path)
    finally:
        stop()


@pytest.mark.parametrize("interrupt", [stop_by_callback, stop_by_ctrl_c])
def test_an_interrupted_upload_writes_nothing(start_sim, workdir, capfd, log, sigint_raises,
                                              interrupt):
    sim = start_sim("--latency", "%d=1" % COMMAND_WRITE)
    path, _ = firmware_file(workdir, 16 * 1024)
    with velk.connect(port=sim.link) as dev:
        interrupt(sim, dev, path)
        assert dev.in_bootloader
    assert capfd.readouterr() == ("", "")
    # The upload's ending is in the log, not lost; a stop that was asked for
    # is told at INFO, never as an error.
    assert not velk_records(log, logging.ERROR)
    assert any("Firmware upload failed: " in record.getMessage()
               for record in velk_records(log, logging.INFO))


def test_uploads_without_progress_callbacks_write_nothing(dev, workdir, capfd, log):
    # The library's own fallbacks print percentages when no callback is
    # given; a script's call never reaches them.
    path, _ = firmware_file(workdir, 8 * 1024)
    assert dev.flash(path).outcome == "verified"
    dev.write_sound_file(2, bytes(640), 3)
    assert dev.get_sound_info(2).size == 640
    assert capfd.readouterr() == ("", "")
    assert velk_records(log, logging.INFO)


def test_set_log_level_sets_the_library_and_the_logger(start_sim, log):
    sim = start_sim("--error-reply", "%d=5" % COMMAND_GET_VOLTAGE_BATTERY)
    cases = [("error", logging.ERROR, False), ("warning", logging.WARNING, True),
             ("off", logging.CRITICAL + 10, False), ("debug", logging.DEBUG, True)]
    with velk.connect(port=sim.link) as dev:
        for name, level, refusal_logged in cases:
            velk.set_log_level(name)
            assert logging.getLogger("velk").level == level
            log.clear()
            with pytest.raises(velk.DeviceRefused):
                dev.get_voltage_battery()
            assert bool(velk_records(log, logging.WARNING)) == refusal_logged, name
    with pytest.raises(velk.UsageError):
        velk.set_log_level("loud")


def test_closing_a_dropped_device_is_logged_when_it_is_dropped(tank, log):
    dev = velk.connect(port=tank.link)
    assert dev.ping()
    log.clear()
    del dev
    gc.collect()
    # The port was closed on the device's thread; its record is in by now.
    assert velk_records(log, logging.INFO)


def test_a_handler_that_calls_the_device_is_served(tank, log):
    calls = []

    class Pinger(logging.Handler):
        def emit(self, record):
            if len(calls) < 3:
                calls.append(dev.ping())

    with velk.connect(port=tank.link) as dev:
        handler = Pinger()
        logging.getLogger("velk").addHandler(handler)
        try:
            dev.reset()
        finally:
            logging.getLogger("velk").removeHandler(handler)
        assert calls and all(calls)
        assert dev.ping()
