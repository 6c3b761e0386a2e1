"""The module as a whole: version, type stubs, help text, process state."""

import ast
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys

import pytest

import velk

STUBS = pathlib.Path(__file__).resolve().parent.parent / "velk.pyi"
PYBIND_INTERNALS = {"_pybind11_conduit_v1_"}


def test_version_is_the_projects():
    assert velk.__version__ == os.environ["VELK_VERSION"]


def stub_names():
    tree = ast.parse(STUBS.read_text())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {
                item.name if isinstance(item, ast.FunctionDef) else item.target.id
                for item in node.body
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign))}
    return top, members


def runtime_members(cls):
    names = {name for name in vars(cls) if not name.startswith("_")}
    names |= {name for name in ("__enter__", "__exit__", "__bool__") if name in vars(cls)}
    return names - PYBIND_INTERNALS


def test_stubs_describe_the_module():
    top, members = stub_names()
    public = {name for name in dir(velk) if not name.startswith("_")} | {"__version__"}
    assert top == public
    for name, stubbed in members.items():
        cls = getattr(velk, name)
        if issubclass(cls, velk.Error):
            # Exception attributes live on instances; the base declares them.
            assert stubbed <= {"kind", "code", "command", "stage", "address"}
            continue
        assert stubbed == runtime_members(cls), name


def test_every_public_callable_is_documented():
    for name in dir(velk):
        item = getattr(velk, name)
        if name.startswith("_") or not (callable(item) or inspect.isclass(item)):
            continue
        assert (item.__doc__ or "").strip(), name
    for name in runtime_members(velk.Device):
        assert (getattr(velk.Device, name).__doc__ or "").strip(), "Device." + name
    text = pydoc.render_doc(velk, renderer=pydoc.plaintext)
    for expected in ("connect(", "QCoreApplication", "DeviceRefused", "flash("):
        assert expected in text


def test_log_level():
    for level in ("debug", "info", "warning", "off"):
        velk.set_log_level(level)
    velk.set_log_level("warning")
    with pytest.raises(velk.UsageError):
        velk.set_log_level("loud")


def test_opening_a_device_keeps_the_process_locale(tank):
    # Qt's application object would switch every locale category to the
    # environment's; the module puts back what the process had.
    script = (
        "import locale, sys, velk\n"
        "before = locale.setlocale(locale.LC_ALL)\n"
        "with velk.connect(port=sys.argv[1]) as dev:\n"
        "    assert dev.ping()\n"
        "after = locale.setlocale(locale.LC_ALL)\n"
        "assert before == after, (before, after)\n"
        "print(after)\n")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="")
    run = subprocess.run([sys.executable, "-c", script, str(tank.link)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "LC_NUMERIC=C;" in run.stdout
