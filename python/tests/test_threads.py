"""Threads: the GIL is let go while a device works, devices take calls from
any thread, and Qt's objects stay on the threads that made them."""

import subprocess
import sys
import threading
import time

import velk
from support import firmware_file, wait_for


def test_exchange_releases_the_gil(start_sim):
    slow = start_sim("--latency", "13=400")
    times = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            times.append(time.monotonic())
            time.sleep(0.001)

    with velk.connect(port=slow.link) as dev:
        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            start = time.monotonic()
            dev.get_voltage_battery()
            end = time.monotonic()
        finally:
            stop.set()
            spinner.join()
    assert end - start >= 0.4
    # The other thread ran while the exchange waited for its reply.
    assert sum(start + 0.05 < t < end - 0.05 for t in times) >= 20


def test_device_used_from_another_thread(dev):
    results = []
    worker = threading.Thread(target=lambda: results.append((dev.ping(), dev.uid_hex)))
    worker.start()
    worker.join()
    assert results == [(True, dev.uid_hex)]


def test_another_thread_pings_while_one_flashes(start_sim, workdir):
    flashed = start_sim(name="flashed")
    other = start_sim(role="unit", name="other")
    path, _ = firmware_file(workdir, 64 * 1024)
    pings = []
    failures = []
    stop = threading.Event()

    def pinger():
        try:
            with velk.connect(port=other.link) as dev:
                while not stop.is_set():
                    assert dev.ping() and dev.name == velk.DEVICE_UNIT
                    pings.append(time.monotonic())
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    thread = threading.Thread(target=pinger)
    thread.start()
    try:
        assert wait_for(lambda: pings or failures)
        with velk.connect(port=flashed.link) as dev:
            start = time.monotonic()
            # No progress callback: the other thread can only run if the
            # upload itself lets go of the GIL.
            result = dev.flash(path)
            end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert failures == []
    assert result.outcome == "verified"
    assert sum(start + 0.1 < t < end - 0.1 for t in pings) >= 10


# Opened on one thread, used, uploaded to, closed and dropped on others.
CROSS_THREAD_SCRIPT = """
import gc, sys, threading, velk
flashed = velk.connect(port=sys.argv[1])
other = velk.connect(port=sys.argv[2])
def run(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join()
results = []
run(lambda: results.append(flashed.ping()))
run(lambda: results.append(flashed.flash(sys.argv[3]).outcome == "verified"))
results.append(flashed.name == velk.DEVICE_TANK)
run(lambda: results.append(other.uid == other.uid))
run(other.close)
def drop():
    global flashed
    flashed = None
    gc.collect()
run(drop)
print(results)
"""


def test_qt_objects_stay_on_their_threads(start_sim, workdir):
    flashed = start_sim(name="flashed")
    other = start_sim(name="other")
    path, _ = firmware_file(workdir, 4096)
    run = subprocess.run([sys.executable, "-c", CROSS_THREAD_SCRIPT, str(flashed.link),
                          str(other.link), str(path)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["[True,", "True,", "True,", "True]"]
    # Qt says so when an object is used from a thread it does not belong to.
    assert "another thread" not in run.stderr and "QSocketNotifier" not in run.stderr, run.stderr
