#!/usr/bin/python3
"""Reads a module log's named section from another process, with Python's
multiprocessing.shared_memory and struct, and checks it against a ring simulated here: the
5-byte header (wrapped flag, little-endian position), a ring that wraps to offset 0 with no
reserved head, a later user of the name continuing at the stored position, and the format of
a module record stored by mlog_write. Then checks that an existing section too small for the ring is left
untouched and that the fallback is reported as a WARNING."""
import os
import re
import struct
import subprocess
import sys

from log_peer import TIME, attach, check, filled_section, report, running, untouched

tool = sys.argv[1]

RECORD = re.compile(TIME + rb"\tMiravon\t\[([1-9]\d*):([1-9]\d*)\]\tINFO\t<<22 : 7>>\{\{peer\}\}\n")


def simulate(parts, ring, pos, wrapped):
    ring = bytearray(ring)
    capacity = len(ring)
    for part in parts:
        data = bytes(part)
        room = capacity - pos
        if len(data) >= room:
            wrapped = True
            ring[pos:capacity] = data[:room]
            data = data[room:]
            pos = 0
        ring[pos:pos + len(data)] = data
        pos += len(data)
    return bytes(ring), wrapped, pos


def records(count):
    return [b"rec %05d %s\n" % (i, b"x" * (i % 37)) for i in range(count)]


def run_tool(name, length, count):
    proc = subprocess.Popen([tool, name, str(length), str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = proc.stdout.readline().split()
    if len(ready) != 4 or ready[0] != b"ready":
        proc.kill()
        print(f"tool did not start: {ready}")
        sys.exit(1)
    record = bytes.fromhex(ready[2].decode())
    first = b"" if ready[3] == b"-" else bytes.fromhex(ready[3].decode())
    m = RECORD.fullmatch(record)
    check(m is not None, f"module record format: {record!r}")
    if m:
        check(int(m.group(8)) == proc.pid, f"pid {m.group(8)} != {proc.pid}")
    return proc, int(ready[1]), record, first



base = f"miravon-peer-mlog-{os.getpid()}"

# 1. A ring the tool made and wrapped several times.
capacity, count = 4096, 500
proc, shared, record, _ = run_tool(base, capacity, count)
with running(proc):
    shm = attach(base)
    check(shared == 1, "the module log did not take the section")
    wrapped, position = struct.unpack_from("<BI", shm.buf, 0)
    area = bytes(shm.buf[5:5 + capacity])
    ring, want_wrapped, want_position = simulate([record] + records(count), bytes(capacity), 0, False)
    check(want_wrapped, "the check needs a ring that wrapped")
    check((wrapped, position) == (int(want_wrapped), want_position),
          f"header {(wrapped, position)}, expected {(int(want_wrapped), want_position)}")
    check(area == ring, "the ring differs from the simulation")
    shm.close()

# 2. A section that exists already: the tool continues at the position stored there.
capacity = 2048
name = base + "-existing"
with filled_section(name, capacity + 5) as existing:
    before = bytes(existing.buf[5:5 + capacity])
    struct.pack_into("<BI", existing.buf, 0, 0, 1900)
    proc, shared, record, _ = run_tool(name, capacity, 20)
    with running(proc):
        check(shared == 1, "the module log did not use the existing section")
        wrapped, position = struct.unpack_from("<BI", existing.buf, 0)
        area = bytes(existing.buf[5:5 + capacity])
        check(area[1900:1900 + len(record)] == record, "the first record is not at the stored position")
        ring, want_wrapped, want_position = simulate([record] + records(20), before, 1900, False)
        check((wrapped, position) == (int(want_wrapped), want_position),
              f"header {(wrapped, position)}, expected {(int(want_wrapped), want_position)}")
        check(area == ring, "the continued ring differs")

# 3. An existing section smaller than the ring: left untouched, the ring goes to the heap.
name = base + "-small"
with filled_section(name, 64) as small:
    proc, shared, _, first = run_tool(name, 1024, 100)
    with running(proc):
        check(shared == 0, "the module log used a section smaller than its ring")
        check(untouched(small, 64), "the small section was written")
        check(re.fullmatch(
            rb".*\tVEXO\t\[\d+:\d+\]\tWARNING\tmlog_file::open the existing section is smaller than the ring, "
            rb"logging to the heap, name = " + re.escape(name.encode()) + rb", length = 1024\n", first) is not None,
            f"warning line: {first!r}")

report()
