"""Signed releases through Python: the table every front end agrees on
(tests/support/release_cases.json) asked through flash(), with releases
made by `velk release create` and signed by the real minisign, and
velk.release.verify()."""

import json
import os
import pathlib
import subprocess

import pytest

import velk
from support import firmware_file

TABLE = pathlib.Path(os.environ.get("VELK_SOURCE_DIR", ".")) / "tests" / "support" / "release_cases.json"
TABLE_DATA = json.loads(TABLE.read_text())
CASES = TABLE_DATA["cases"]
VELK = pathlib.Path(os.environ.get("VELK_BUILD_DIR", ".")) / "cli" / "velk"
ERASE = 210


def run(*args, **kwargs):
    done = subprocess.run([str(arg) for arg in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


@pytest.fixture
def keys(workdir, monkeypatch):
    """A key the tests trust and one they do not, made by minisign; the
    machine's own trusted folders kept out of the cases."""
    assert not os.path.exists("/etc/velk/trusted-keys"), \
        "this machine trusts release keys system-wide; the cases need it not to"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(workdir / "config"))
    made = {}
    for name in ("line-key", "other-key"):
        run("minisign", "-G", "-W", "-p", workdir / (name + ".pub"), "-s", workdir / (name + ".key"))
        made[name] = (workdir / (name + ".pub"), workdir / (name + ".key"))
    return made


def make_release(workdir, path, case, keys):
    manifest = dict(TABLE_DATA["manifest"], **case.get("manifest", {}))
    kind = case["release"]
    if kind == "none":
        return
    args = [VELK, "release", "create", path, "--hardware-product", manifest["hardware_product"],
            "--hardware-min", manifest["hardware_min"], "--hardware-max", manifest["hardware_max"],
            "--min-bootloader", manifest["min_bootloader"], "--version", manifest["version"],
            "--title", manifest["title"]]
    for target in manifest["targets"]:
        args += ["--target", target]
    run(*args)
    release = pathlib.Path(str(path) + ".release")
    if kind == "unsigned":
        return
    comment = run(VELK, "release", "show", path, "--trusted-comment").strip()
    _, secret = keys["other-key" if kind == "other_key" else "line-key"]
    run("minisign", "-S", "-s", secret, "-m", path, "-x", release, "-t", comment)
    if kind == "manifest_changed":
        release.write_text(release.read_text().replace(manifest["title"], manifest["title"] + " (fixed)"))
    elif kind in ("firmware_changed", "firmware_changed_header_stale"):
        data = bytearray(path.read_bytes())
        data[20 + 100] ^= 0x01
        if kind == "firmware_changed":
            data = bytearray(velk.pack(bytes(data[20:])))
        path.write_bytes(bytes(data))


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_flash_gives_the_verdict_every_front_end_gives(start_sim, workdir, keys, case):
    sim = start_sim(*case["sim_args"])
    path, _ = firmware_file(workdir, 2048)
    make_release(workdir, path, case, keys)
    record = workdir / "record.jsonl"
    trusted = [keys["line-key"][0]] if case.get("trust", True) else []
    with velk.connect(port=sim.link, timeout=5) as dev:
        if case["exception"]:
            with pytest.raises(getattr(velk, case["exception"])) as raised:
                dev.flash(path, record=record, trusted=trusted,
                          allow_downgrade=case.get("allow_downgrade", False))
            assert raised.value.kind == case["error_kind"]
            if case.get("refused_check"):
                assert case["refused_check"] + " check" in str(raised.value)
        else:
            result = dev.flash(path, record=record, trusted=trusted,
                               allow_downgrade=case.get("allow_downgrade", False))
            assert result.outcome == case["outcome"]
            assert result.release_state == ("trusted" if trusted else "no_release")
            assert result.signed_by.startswith("Signed by line-key" if trusted else "Unsigned")
        # Whatever the verdict, the unit answers in its application.
        assert dev.name == velk.DEVICE_TANK
    assert sim.requests().count(ERASE) == case["erases"]
    lines = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    assert len(lines) == (1 if case["record"] else 0)
    if lines:
        assert lines[0]["outcome"] == case["outcome"]
        assert lines[0].get("error_kind", "") == case["error_kind"]


def test_verify_names_the_signer_and_refuses_the_rest(workdir, keys):
    path, _ = firmware_file(workdir, 2048)
    good = dict(CASES[0])
    make_release(workdir, path, good, keys)
    info = velk.release.verify(path, trusted=[keys["line-key"][0]])
    assert info["signer_name"] == "line-key"
    assert info["signed_by"].startswith("Signed by line-key (key ")
    assert info["software_version"] == (1, 3, 0)
    assert info["targets"] == ["Velk Tank"]
    with pytest.raises(velk.ReleaseRefused, match="not among the 1 trusted keys"):
        velk.release.verify(path, trusted=[keys["other-key"][0]])
    with pytest.raises(velk.ReleaseRefused, match="no trusted keys"):
        velk.release.verify(path)
    # The user's trusted folder counts as --trust does.
    folder = workdir / "config" / "velk" / "trusted-keys"
    folder.mkdir(parents=True)
    (folder / "line-key.pub").write_bytes(keys["line-key"][0].read_bytes())
    assert velk.release.verify(path)["signer_name"] == "line-key"
    with pytest.raises(velk.BadFile):
        velk.release.verify(workdir / "missing.velkf")
