"""What the log-section peer checks share: the shared-memory module (a skip without it),
the list of failures, the prefix of a log line, and the tools' life cycle."""
import contextlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from multiprocessing import resource_tracker, shared_memory
except ImportError:
    not_installed("python3's multiprocessing.shared_memory")

failures = []

# month/day/year hour:minute:second:millisecond without leading zeros, then a tab.
TIME = rb"(0|[1-9]\d*)/(0|[1-9]\d*)/([1-9]\d*) (0|[1-9]\d*):(0|[1-9]\d*):(0|[1-9]\d*):(0|[1-9]\d*)"


def check(cond, what):
    if not cond:
        failures.append(what)


def attach(name):
    """Maps a section that the tool made; the tool owns (and removes) the name."""
    shm = shared_memory.SharedMemory(name=name)
    resource_tracker.unregister(shm._name, "shared_memory")
    return shm


def finish(proc):
    proc.stdin.write(b"\n")
    proc.stdin.close()
    proc.wait(timeout=30)


FILL = 0x5A


@contextlib.contextmanager
def filled_section(name, size):
    """A section made here, every byte FILL, removed afterwards."""
    shm = shared_memory.SharedMemory(name=name, create=True, size=size)
    try:
        shm.buf[:size] = bytes([FILL]) * size
        yield shm
    finally:
        shm.close()
        shm.unlink()


def untouched(shm, size):
    return bytes(shm.buf[:size]) == bytes([FILL]) * size


@contextlib.contextmanager
def running(proc):
    """Lets the tool go once the checks are done."""
    try:
        yield proc
    finally:
        finish(proc)


def report():
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)
