"""The Python guide's example runs as printed against the emulated device."""

import os
import pathlib
import re
import subprocess
import sys

from support import firmware_file

SOURCE_DIR = pathlib.Path(os.environ.get("VELK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
GUIDE = "docs/user-guide/python.md"


def guide_example():
    text = (SOURCE_DIR / GUIDE).read_text()
    found = re.search(r"<!-- python-example:begin -->\n```python\n(.*?)```\n"
                      r"<!-- python-example:end -->", text, re.S)
    assert found, f"{GUIDE} lacks the marked Python example"
    return found.group(1)


def test_guide_example(start_sim, workdir):
    sim = start_sim()
    script = workdir / "test_eol.py"
    script.write_text(guide_example())
    firmware, _ = firmware_file(workdir, 64 * 1024)
    # The environment the guide's shell lines give it.
    env = dict(os.environ, VELK_PORT=str(sim.link), VELK_FIRMWARE=str(firmware))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "test_eol.py"], cwd=workdir, env=env, capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"\b5 passed\b", run.stdout), run.stdout
