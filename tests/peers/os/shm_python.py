#!/usr/bin/python3
"""Named mappings shared with Python's multiprocessing.shared_memory, an independent user of
POSIX shared memory.

Python makes a mapping and our side opens it (sum of its bytes, a larger view cut at its end,
create finding it), writes into it and Python reads that back; then our side makes
one, Python finds it with its size and bytes, and the name is gone once our side lets go.

Usage: shm_python.py <vx_os_rpc_peer>. Exit 0 agree, 1 differ, 77 unavailable.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from multiprocessing import resource_tracker, shared_memory
except ImportError as e:
    not_installed(f"python3's multiprocessing.shared_memory ({e})")

failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r:.300}, expected {expected!r:.300}")


def attach(name):
    shm = shared_memory.SharedMemory(name=name)
    # Python would remove a mapping it only attached to when it exits; this one is not its own.
    resource_tracker.unregister(shm._name, "shared_memory")
    return shm


def run(peer, *args):
    return subprocess.run([peer, *args], capture_output=True, text=True, timeout=30, input="").stdout.strip()


def python_makes_ours_reads(peer):
    name = f"miravonaudioshm{os.getpid()}"
    shm = shared_memory.SharedMemory(name=name, create=True, size=262144)
    try:
        for i in range(0, 262144, 4096):
            shm.buf[i] = (i // 4096) & 0xFF
        expected_sum = sum(shm.buf)
        check("open the whole mapping", run(peer, "shm-open", name, "262144"), f"size=262144 sum={expected_sum}")
        # Asked for more than the mapping holds, the view stops at its end.
        check("open a view larger than the mapping", run(peer, "shm-open", name, "67108864"),
              f"size=262144 sum={expected_sum}")
        check("create-or-open finds it", run(peer, "shm-create", name, "67108864", "7"),
              f"created=0 size=262144 sum={expected_sum}")
        check("write into it", run(peer, "shm-write", name, "262140", "deadbeef"), "written")
        check("Python sees the write", bytes(shm.buf[262140:262144]), bytes.fromhex("deadbeef"))
        again = shared_memory.SharedMemory(name=name)  # Python's own mapping: its tracker knows it already
        check("the name outlives an opener that did not create it", again.size, 262144)
        again.close()
    finally:
        shm.close()
        shm.unlink()


def ours_makes_python_reads(peer):
    name = f"miravonasshm{os.getpid()}"
    proc = subprocess.Popen([peer, "shm-create", name, "65536", "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    check("our side created it", proc.stdout.readline().strip(), f"created=1 size=65536 sum={65536 * 60}")
    shm = attach(name)
    check("Python sees its size", shm.size, 65536)
    check("Python sees its bytes", bytes(shm.buf[:16]), bytes([60]) * 16)
    shm.close()
    proc.stdin.close()
    proc.wait(timeout=10)
    try:
        attach(name).close()
        failures.append("the name stayed after its creator let go")
    except FileNotFoundError:
        pass


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    python_makes_ours_reads(sys.argv[1])
    ours_makes_python_reads(sys.argv[1])
    for f in failures:
        print("DIFFERS:", f)
    print("multiprocessing.shared_memory agrees" if not failures else f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
