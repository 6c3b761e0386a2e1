"""The table of uploads that every front end must agree on
(tests/support/upload_cases.json), asked through Python's flash(): the same
outcome, failure kind, stage and record line as `velk flash`, `velk flash
--all`, the station and the window, whose tests read the same table."""

import json
import os
import pathlib

import pytest

import velk
from support import assert_matches_schema, firmware_file

TABLE = pathlib.Path(os.environ.get("VELK_SOURCE_DIR", ".")) / "tests" / "support" / "upload_cases.json"
CASES = [case for case in json.loads(TABLE.read_text())["cases"] if "python" in case["fronts"]]


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_flash_tells_what_every_front_end_tells(start_sim, workdir, case):
    sim = start_sim(*case["sim_args"])
    path, _ = firmware_file(workdir, 2048)
    if case.get("bad_file"):
        data = bytearray(path.read_bytes())
        data[4] ^= 0xFF  # the header no longer describes the image
        path.write_bytes(bytes(data))
    skip = case.get("already_current", False)
    # "default": nothing asked, flash()'s own default.
    window = {} if case.get("write_window") == "default" else {"window": case.get("write_window", 1)}
    record = workdir / "record.jsonl"
    stages = []
    with velk.connect(port=sim.link, timeout=5) as dev:
        if skip:
            assert dev.flash(path).outcome == "verified"
        if case["error_kind"]:
            with pytest.raises(velk.Error) as raised:
                dev.flash(path, skip_if_current=skip, record=record, **window)
            error = raised.value
            assert error.kind == case["error_kind"]
            assert error.stage == (case["stage_name"] or None)
            assert (error.address is not None) == case["has_address"]
        else:
            result = dev.flash(path, progress=lambda stage, _: stages.append(stage),
                               skip_if_current=skip, record=record, **window)
            assert (result.outcome, result.already_current) == (case["outcome"], skip)
            if "used_window" in case:
                assert (result.write_window, result.fell_back) == (case["used_window"], case.get("fell_back", False))
            assert stages[-1] == "app"
            assert "erase" not in stages if skip else "write" in stages

    if case.get("bad_file"):
        # Refused before the device or the record was touched.
        assert not record.exists()
        return
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    assert len(lines) == 1, "one record line for the one attempt"
    line = lines[0]
    assert_matches_schema("record", line)
    assert line["outcome"] == case["outcome"]
    assert line.get("error_kind", "") == case["error_kind"]
    assert line.get("stage_name", "") == case["stage_name"]
    assert ("address" in line) == case["has_address"]
    assert line["file"]["path"] == str(path.resolve())
    assert line["tool"].startswith("velk-python ")
    assert line["uid"]
    if case["outcome"] == "mismatch":
        assert len(line["device_md5"]) == 32
    if "used_window" in case:
        assert (line.get("write_window"), line.get("fell_back")) == (case["used_window"], case.get("fell_back", False))


def test_an_unwritable_record_stops_the_upload_before_the_device_is_touched(dev, tank, workdir):
    path, _ = firmware_file(workdir, 512)
    sent = tank.requests()
    with pytest.raises(velk.BadFile):
        dev.flash(path, record=workdir / "no" / "such" / "dir" / "record.jsonl")
    assert tank.requests() == sent
    assert dev.name == velk.DEVICE_TANK
