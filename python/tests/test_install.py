"""`cmake --install` puts the module where the interpreter looks for it."""

import os
import pathlib
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("VELK_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def install(stage, prefix):
    env = dict(os.environ, DESTDIR=str(stage))
    run = subprocess.run([CMAKE, "--install", BUILD_DIR, "--component", "python",
                          "--prefix", prefix], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    modules = list(stage.rglob("velk*.so"))
    assert len(modules) == 1, modules
    folder = modules[0].parent
    assert (folder / "velk.pyi").is_file()
    return folder


def import_from(folder):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PYTHONPATH"] = str(folder)
    run = subprocess.run([sys.executable, "-c", "import velk; print(velk.__file__); "
                          "print(velk.__version__)"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_installed_on_the_interpreters_own_path(workdir, prefix):
    if not BUILD_DIR:
        pytest.fail("VELK_BUILD_DIR names no build tree: run the tests through ctest")
    stage = workdir / "stage"
    folder = install(stage, prefix)
    installed = "/" + str(folder.relative_to(stage))
    assert installed.startswith(prefix + "/")
    # Where this interpreter finds modules without PYTHONPATH.
    default_path = subprocess.run([sys.executable, "-S", "-c", "import sys, site; "
                                   "print('\\n'.join(site.getsitepackages()))"],
                                  capture_output=True, text=True, timeout=60).stdout.split()
    assert installed in default_path
    module_file, version = import_from(folder)
    assert pathlib.Path(module_file).parent == folder
    assert version == os.environ["VELK_VERSION"]
