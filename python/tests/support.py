"""Helpers shared by the module's tests."""

import json
import os
import pathlib
import signal
import threading
import time
import typing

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


def interrupt_when(condition):
    """A started thread that sends SIGINT to the main thread once `condition`
    holds; stop() ends it (without a signal if it has not fired yet)."""
    done = threading.Event()

    def run():
        if wait_for(lambda: done.is_set() or condition()) and not done.is_set():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    thread = threading.Thread(target=run)
    thread.start()

    def stop():
        done.set()
        thread.join()

    return stop


def firmware_file(workdir, size, name="app.velkf", seed=1):
    """A firmware file made of a reproducible image of `size` bytes."""
    image = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))
    path = workdir / name
    path.write_bytes(velk.pack(image))
    return path, image


def assert_matches_schema(name, document):
    """Holds `document` to docs/schemas/NAME.schema.json, the schema the guides
    publish: a key renamed in the code and not there fails here."""
    import jsonschema

    folder = pathlib.Path(os.environ.get("VELK_SOURCE_DIR", ".")) / "docs" / "schemas"
    schema = json.loads((folder / (name + ".schema.json")).read_text())
    jsonschema.Draft202012Validator(schema).validate(document)


class SimLine(typing.NamedTuple):
    """One of velk_sim's lines on standard output: "port PATH link LINK" when a
    device comes, "gone PATH link LINK" when it leaves, with "udc UDC" in
    place of the link for a USB gadget's device."""
    present: bool
    port: str  # the device side's node
    link: str  # "" for a gadget's device
    udc: str   # "" for a pseudo-terminal's


def parse_sim_line(text):
    """The SimLine `text` is, or None for a line of any other form."""
    event, _, rest = text.rstrip("\n").partition(" ")
    port, _, rest = rest.partition(" ")
    # The name is the rest of the line, spaces and all.
    key, _, name = rest.partition(" ")
    if event not in ("port", "gone") or not port or key not in ("link", "udc") or not name:
        return None
    return SimLine(event == "port", port, name if key == "link" else "",
                   name if key == "udc" else "")
