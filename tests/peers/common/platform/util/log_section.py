#!/usr/bin/python3
"""Reads the process log sink's named section from another process, with Python's
multiprocessing.shared_memory and struct, and checks it against a ring simulated here: the
5-byte header (wrapped flag, little-endian position), the reserved head that survives the
wrap, the newest bytes after it, and the format of a log line. Then checks that an existing
section too small for the ring is left untouched."""
import datetime
import re
import struct
import subprocess
import sys

from log_peer import TIME, attach, check, filled_section, report, running, untouched

tool = sys.argv[1]

LINE = re.compile(TIME + rb"\tVEXO\t\[([1-9]\d*):([1-9]\d*)\]\t(FATAL|ERROR|WARNING|INFO)\t(.*)\n")


def check_line(line, pid, level, text_pattern, started, ended):
    m = LINE.fullmatch(line)
    check(m is not None, f"log line format: {line!r}")
    if not m:
        return
    mo, d, y, h, mi, s, ms = (int(g) for g in m.groups()[:7])
    stamp = datetime.datetime(y, mo, d, h, mi, s, ms * 1000)
    check(started - datetime.timedelta(milliseconds=1) <= stamp <= ended, f"local time {stamp} not in [{started}, {ended}]")
    check(int(m.group(8)) == pid, f"pid {m.group(8)} != {pid}")
    check(m.group(10) == level, f"level {m.group(10)}")
    check(re.fullmatch(text_pattern, m.group(11)) is not None, f"text {m.group(11)!r}")


def simulate(stream_parts, capacity, reserved):
    ring = bytearray(capacity)
    pos, wrapped = 0, False
    for part in stream_parts:
        data = memoryview(part)
        while True:
            room = capacity - pos
            if len(data) < room:
                ring[pos:pos + len(data)] = data
                pos += len(data)
                break
            wrapped = True
            ring[pos:capacity] = data[:room]
            data = data[room:]
            pos = reserved
    return bytes(ring), wrapped, pos


def run_tool(name, length, count):
    started = datetime.datetime.now()
    proc = subprocess.Popen([tool, name, str(length), str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = proc.stdout.readline().split()
    ended = datetime.datetime.now()
    if len(ready) != 3 or ready[0] != b"ready":
        proc.kill()
        print(f"tool did not start: {ready}")
        sys.exit(1)
    return proc, int(ready[1]), bytes.fromhex(ready[2].decode()), started, ended



# 1. A named sink that wrapped twice, read from here.
length, count = 1000, 60000
capacity = min(max(length, 1 << 20), 100 << 20)
reserved = capacity // 4 if capacity <= 2 << 20 else 2 << 20
name = f"miravon-peer-log-{subprocess.os.getpid()}"
proc, shared, first, started, ended = run_tool(name, length, count)
with running(proc):
    shm = attach(name)
    check(shared == 1, "the sink did not take the section")
    check(shm.size >= capacity + 5, f"section size {shm.size}")
    wrapped, position = struct.unpack_from("<BI", shm.buf, 0)
    area = bytes(shm.buf[5:5 + capacity])
    statement = area[:area.index(b"\n") + 1]
    check_line(statement, proc.pid, b"INFO", rb"peer_check::run , count = 60000, this = 0x[0-9a-f]{16}", started, ended)
    lines = [b"line %06d %s\n" % (i, b"x" * (i % 50)) for i in range(count)]
    ring, want_wrapped, want_position = simulate([statement] + lines, capacity, reserved)
    check(wrapped == int(want_wrapped), f"wrapped {wrapped}, expected {int(want_wrapped)}")
    check(position == want_position, f"position {position}, expected {want_position}")
    check(area[:reserved] == ring[:reserved], "the reserved head differs")
    check(area == ring, "the ring differs")
    shm.close()

# 2. An existing section smaller than the ring: the sink falls back to the heap, says so in
# its first line, and never writes into the section.
small_name = name + "-small"
with filled_section(small_name, 4096) as small:
    proc, shared, first, started, ended = run_tool(small_name, 1000, 40000)
    with running(proc):
        check(shared == 0, "the sink used a section smaller than its ring")
        check(untouched(small, 4096), "the small section was written")
        check_line(first, proc.pid, b"WARNING",
                   rb"mem_log_file::instance the existing section is smaller than the ring, logging to the heap"
                   rb", name = " + re.escape(small_name.encode()) + rb", length = 1048576", started, ended)

report()
