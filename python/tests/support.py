"""Helpers shared by the module's tests."""

import time

import velk

WAIT_S = 60


def wait_for(condition, limit_s=WAIT_S):
    """Polls `condition` until it holds (True) or `limit_s` has passed (False)."""
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def firmware_file(workdir, size, name="app.velkf", seed=1):
    """A firmware file made of a reproducible image of `size` bytes."""
    image = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))
    path = workdir / name
    path.write_bytes(velk.pack(image))
    return path, image
