"""Emulated devices for the module's tests: the real velk_sim on a
pseudo-terminal, one process per device, ended by its PID."""

import os
import pathlib
import signal
import subprocess
import tempfile
import threading

import pytest

import velk
from support import parse_sim_line

SIM = os.environ.get("VELK_SIM", "")
START_LIMIT_S = 10.0


class Sim:
    """A velk_sim process; `link` is the path a Device is opened with. With
    count > 1 it serves that many devices, each with its own UID, on `links`
    (LINK-1 ... LINK-N), and `link` is the first. `lines` are the lines it
    has printed so far, as SimLines."""

    def __init__(self, workdir, name, role, args, count=1):
        base = workdir / name
        self.links = [base] if count == 1 else [
            workdir / ("%s-%d" % (name, i)) for i in range(1, count + 1)]
        self.link = self.links[0]
        self.trace = workdir / (name + ".trace")
        # velk_sim writes each device's frames to a file of its own.
        self.traces = [self.trace] if count == 1 else [
            workdir / ("%s.trace-%d" % (name, i)) for i in range(1, count + 1)]
        self.lines = []
        self._changed = threading.Condition()
        self._ended = False
        self._log_path = workdir / (name + ".log")
        self._log = open(self._log_path, "ab")
        many = [] if count == 1 else ["--count", str(count)]
        self.process = subprocess.Popen(
            [SIM, "--role", role, "--link", str(base), "--trace", str(self.trace),
             "--reenumerate-ms", "200", *many, *args],
            stdout=subprocess.PIPE, stderr=self._log)
        self._reader = threading.Thread(target=self._read_lines)
        self._reader.start()
        if not self._wait_up(START_LIMIT_S):
            self.stop()
            raise RuntimeError("velk_sim did not come up: " + self.output())

    def _read_lines(self):
        for raw in self.process.stdout:
            self._log.write(raw)
            self._log.flush()
            line = parse_sim_line(raw.decode(errors="replace"))
            if line:
                with self._changed:
                    self.lines.append(line)
                    self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _wait_up(self, limit_s):
        """Until velk_sim has said each device is up on its link."""
        wanted = {str(link) for link in self.links}

        def up():
            return wanted <= {line.link for line in self.lines if line.present}

        with self._changed:
            self._changed.wait_for(lambda: up() or self._ended, timeout=limit_s)
            return up()

    def requests(self):
        """The commands the devices have been sent, in order for each one."""
        commands = []
        for trace in self.traces:
            if trace.exists():
                for line in trace.read_text().splitlines():
                    fields = line.split()
                    if len(fields) >= 3 and fields[1] == "req":
                        commands.append(int(fields[2]))
        return commands

    def output(self):
        self._log.flush()
        return self._log_path.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # Its output ends with it.
        self._reader.join()
        self.process.stdout.close()
        self._log.close()


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="velk-python-") as path:
        yield pathlib.Path(path)


@pytest.fixture
def start_sim(workdir):
    """start_sim(*fault_switches, role="tank", name="velk", count=1) -> Sim"""
    if not SIM:
        pytest.fail("VELK_SIM names no emulator: run the tests through ctest")
    sims = []

    def start(*args, role="tank", name="velk", count=1):
        sim = Sim(workdir, name, role, args, count)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in the main thread, whatever ran the tests."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def tank(start_sim):
    return start_sim()


@pytest.fixture
def dev(tank):
    with velk.connect(port=tank.link) as device:
        yield device
