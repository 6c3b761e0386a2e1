"""Firmware upload from Python: the device worker's upload, against the
emulated device, with its outcomes, Ctrl+C and another thread at work."""


import logging

import pytest

import velk
from support import firmware_file, interrupt_when

STAGES = ["bootloader", "erase", "write", "verify", "app"]
COMMAND_SYSTEM_RESET = 5
COMMAND_ERASE = 210
COMMAND_WRITE = 211


def stages_in_order(reports):
    seen = []
    for stage, _ in reports:
        if not seen or seen[-1] != stage:
            seen.append(stage)
    return seen


def test_flash_verified_back_in_the_application(dev, workdir):
    path, image = firmware_file(workdir, 24 * 1024)
    reports = []
    result = dev.flash(path, progress=lambda stage, percent: reports.append((stage, percent)))
    assert result.outcome == "verified"
    assert (result.device, result.software_version) == (velk.DEVICE_TANK, (1, 2, 3))
    assert result.bytes_written == result.image_bytes == len(image)
    assert result.blocks == len(image) // 16 and not result.stayed_in_bootloader
    assert result.md5 == velk.inspect(path).md5
    assert stages_in_order(reports) == STAGES
    writes = [percent for stage, percent in reports if stage == "write"]
    assert writes == sorted(writes) and writes[-1] >= 90
    # 100% of the last stage only once the device answers in its application.
    assert reports[-1] == ("app", 100)
    # What the device holds now is the image.
    assert (dev.name, dev.in_bootloader) == (velk.DEVICE_TANK, False)
    assert dev.read_flash(0, 256) == image[:256]
    assert dev.read_flash(len(image) - 64, 64) == image[-64:]


def test_flash_from_the_bootloader_staying_there(start_sim, workdir):
    sim = start_sim(role="bootloader")
    path, image = firmware_file(workdir, 4096)
    with velk.connect(port=sim.link) as dev:
        assert dev.in_bootloader
        result = dev.flash(path, stay_in_bootloader=True)
        assert (result.device, result.stayed_in_bootloader) == (velk.DEVICE_BOOTLOADER, True)
        assert dev.in_bootloader
        # Flashed where it was found: no reset sent to reach the bootloader.
        assert COMMAND_SYSTEM_RESET not in sim.requests()
        dev.go_to_app()
        assert dev.read_flash(0, 64) == image[:64]


# (fault switch, class raised, the device's error number, where the device is after)
FLASH_FAULTS = [
    (("--corrupt-write", "5"), velk.DigestMismatch, None, velk.DEVICE_BOOTLOADER),
    (("--error-reply", "210=7"), velk.DeviceRefused, 7, velk.DEVICE_BOOTLOADER),
    (("--unplug-after-writes", "40"), velk.LinkLost, None, None),
]


@pytest.mark.parametrize("switch, error, code, after", FLASH_FAULTS)
def test_flash_failures(start_sim, workdir, switch, error, code, after):
    sim = start_sim(*switch)
    path, _ = firmware_file(workdir, 8192)
    with velk.connect(port=sim.link, timeout=3) as dev:
        with pytest.raises(error) as raised:
            dev.flash(path)
        assert raised.value.code == code
        if after is None:
            with pytest.raises(velk.NoDevice):
                dev.ping()
        else:
            assert dev.name == after


@pytest.mark.parametrize("content", [b"", b"\x00" * 10, None])
def test_bad_file_is_refused_before_the_device_is_touched(dev, tank, workdir, content):
    path = workdir / "bad.velkf"
    if content is None:
        good, _ = firmware_file(workdir, 64)
        data = bytearray(good.read_bytes())
        data[10] ^= 0xFF  # the header's digest no longer describes the image
        path.write_bytes(bytes(data))
    else:
        path.write_bytes(content)
    sent = tank.requests()
    with pytest.raises(velk.BadFile):
        dev.flash(path)
    assert tank.requests() == sent
    assert dev.name == velk.DEVICE_TANK


def test_progress_callback_raising_stops_the_upload(dev, tank, workdir):
    path, _ = firmware_file(workdir, 32 * 1024)

    class Abort(Exception):
        pass

    def progress(stage, percent):
        if stage == "write":
            raise Abort()

    with pytest.raises(Abort):
        dev.flash(path, progress=progress)
    assert COMMAND_WRITE in tank.requests()
    assert dev.in_bootloader


def test_ctrl_c_stops_the_upload(start_sim, workdir, sigint_raises, caplog):
    # Slow block writes: the upload is well under way, not done, when the
    # signal arrives. No progress callback: the signal must be seen while
    # the main thread waits inside the upload, not in Python code.
    caplog.set_level(logging.DEBUG, logger="velk")
    sim = start_sim("--latency", "211=1")
    path, image = firmware_file(workdir, 64 * 1024)
    with velk.connect(port=sim.link) as dev:
        stop = interrupt_when(lambda: sim.requests().count(COMMAND_WRITE) >= 50)
        try:
            with pytest.raises(KeyboardInterrupt):
                dev.flash(path)
        finally:
            stop()
        # Stopped part-way: kept in its bootloader, the image's end never written.
        writes = sim.requests().count(COMMAND_WRITE)
        assert 50 <= writes < len(image) // 16
        assert dev.in_bootloader
        # A stop the user asked for is no error of the library's.
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
        assert any("stopped" in r.getMessage() for r in caplog.records
                   if r.levelno == logging.INFO)
        # The device is free for the next upload.
        again, _ = firmware_file(workdir, 2048, name="again.velkf", seed=2)
        assert dev.flash(again).outcome == "verified"


@pytest.mark.parametrize("progress", [lambda: None, lambda stage: None, "not callable",
                                      lambda stage, percent, extra: None])
def test_a_wrong_progress_callback_is_refused_before_the_device_is_touched(dev, tank, workdir,
                                                                           progress):
    path, _ = firmware_file(workdir, 512)
    sent = tank.requests()
    with pytest.raises(TypeError, match="progress must"):
        dev.flash(path, progress=progress)
    assert tank.requests() == sent
    assert dev.name == velk.DEVICE_TANK


@pytest.mark.parametrize("window, error", [(0, ValueError), (-1, ValueError), (65, ValueError),
                                           ("eight", TypeError), (2.5, TypeError),
                                           (True, TypeError)])
def test_a_wrong_window_is_refused_before_the_device_is_touched(dev, tank, workdir, window,
                                                                error):
    path, _ = firmware_file(workdir, 512)
    sent = tank.requests()
    with pytest.raises(error, match="window must be"):
        dev.flash(path, window=window)
    assert tank.requests() == sent
    assert dev.name == velk.DEVICE_TANK


def test_an_auto_window_uploads_and_verifies(dev, workdir):
    path, _ = firmware_file(workdir, 2048)
    assert dev.flash(path, window="auto").outcome == "verified"


COMMAND_CALC_MD5 = 212


# (fault switch, whether the device then holds the file's image)
CHECK_CASES = [((), True), (("--corrupt-write", "5"), False)]


@pytest.mark.parametrize("switch, holds", CHECK_CASES)
def test_flash_check_asks_the_device_and_writes_nothing(start_sim, workdir, switch, holds):
    sim = start_sim(*switch, role="bootloader")
    path, _ = firmware_file(workdir, 4096)
    other, _ = firmware_file(workdir, 4096, name="other.velkf", seed=2)
    with velk.connect(port=sim.link) as dev:
        if holds:
            dev.flash(path, stay_in_bootloader=True)
        else:
            # One block stored wrong: written, and its digest differs.
            with pytest.raises(velk.DigestMismatch):
                dev.flash(path, stay_in_bootloader=True)
        sent = len(sim.requests())
        check = dev.flash_check(path)
        assert bool(check) is check.matches is holds
        assert (check.path, check.firmware_size) == (str(path), 4096)
        assert check.md5 == velk.inspect(path).md5
        assert (check.device_md5 == check.md5) is holds
        # Another file of the same size: the device's digest is the same,
        # the file's is not.
        differs = dev.flash_check(other)
        assert not differs and differs.device_md5 == check.device_md5
        assert differs.md5 == velk.inspect(other).md5
        asked = sim.requests()[sent:]
        assert asked.count(COMMAND_CALC_MD5) == 2
        assert COMMAND_ERASE not in asked and COMMAND_WRITE not in asked
        assert dev.in_bootloader


@pytest.mark.parametrize("content", [b"not a firmware file\n", b"\x00" * 19, None])
def test_flash_check_refuses_what_is_no_firmware_file_before_asking(start_sim, workdir,
                                                                    content):
    sim = start_sim(role="bootloader")
    path = workdir / "bad.velkf"
    if content is not None:
        path.write_bytes(content)
    with velk.connect(port=sim.link) as dev:
        sent = sim.requests()
        with pytest.raises(velk.BadFile, match=str(path)):
            dev.flash_check(path)
        assert sim.requests() == sent
        assert dev.in_bootloader


def test_flash_check_needs_the_bootloader(dev, tank, workdir):
    path, _ = firmware_file(workdir, 64)
    sent = len(tank.requests())
    with pytest.raises(velk.WrongDevice, match=r"flash_check\(\) needs the bootloader.*"
                                               r"enter_bootloader\(\)"):
        dev.flash_check(path)
    assert COMMAND_CALC_MD5 not in tank.requests()[sent:]
    assert dev.name == velk.DEVICE_TANK
