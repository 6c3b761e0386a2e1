"""The Python examples of the guides run as printed against the emulated
device: the Python guide's end-of-line test, and the README's first steps."""

import os
import pathlib
import re
import subprocess
import sys

from support import firmware_file

SOURCE_DIR = pathlib.Path(os.environ.get("VELK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
# The link the README's first steps start velk_sim on.
README_LINK = "/tmp/velk"


def marked_example(guide, marker):
    text = (SOURCE_DIR / guide).read_text()
    found = re.search(rf"<!-- {marker}:begin -->\n```python\n(.*?)```\n<!-- {marker}:end -->",
                      text, re.S)
    assert found, f"{guide} lacks the marked Python example {marker}"
    return found.group(1)


def run_python(args, workdir, env=None):
    return subprocess.run([sys.executable, *args], cwd=workdir, env=env, capture_output=True,
                          text=True, timeout=240)


def test_guide_example(start_sim, workdir):
    sim = start_sim()
    script = workdir / "test_eol.py"
    script.write_text(marked_example("docs/user-guide/python.md", "python-example"))
    firmware, _ = firmware_file(workdir, 64 * 1024)
    # The environment the guide's shell lines give it.
    env = dict(os.environ, VELK_PORT=str(sim.link), VELK_FIRMWARE=str(firmware))
    run = run_python(["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_eol.py"], workdir, env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"\b5 passed\b", run.stdout), run.stdout


def test_readme_first_steps(start_sim, workdir):
    example = marked_example("README.md", "python-first-steps")
    assert README_LINK in example, "the README's example no longer opens velk_sim's link"
    sim = start_sim()
    # The example's own link, moved into the test's folder; its app.velkf
    # beside it, where the script runs.
    script = workdir / "first_steps.py"
    script.write_text(example.replace(README_LINK, str(sim.link)))
    firmware_file(workdir, 16 * 1024)
    run = run_python([str(script)], workdir)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("Velk Tank "), run.stdout
    assert lines[-1] == "verified", run.stdout
