"""Where the sender gets the receiver's pairing code: given on the command line, or read from
a file, a pipe or standard input, where the meeting client (or a person) writes it as a line
"pairing-code 1234" or just "1234"."""
import os
import re
import select
import stat
import time

from .errors import NO_CODE, SenderError

CODE_LINE = re.compile(r"^\s*(?:pairing-code\s+)?(\d{4,8})\s*$")
LATER_LINES_GRACE = 0.2  # seconds to wait for a newer code right behind the first one
POLL_INTERVAL = 0.05  # a growing regular file has nothing to wait on


def code_in(line):
    m = CODE_LINE.match(line)
    return m.group(1) if m else None


class CodeSource:
    def __init__(self, literal=None, path=None, timeout=30.0):
        self.literal, self.path, self.timeout = literal, path, timeout
        self.fd = None
        self.regular = False
        self.offset = 0
        self.pending = b""

    def available(self):
        return self.literal is not None or self.path is not None

    def open(self):
        """Opens the file or pipe at once, so that nothing written before the request is missed."""
        if self.literal is not None or self.fd is not None or self.path is None:
            return
        if self.path == "-":
            self.fd = 0
        else:
            try:
                self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            except OSError as e:
                raise SenderError(NO_CODE, f"cannot open the code source '{self.path}': {e}")
        self.regular = stat.S_ISREG(os.fstat(self.fd).st_mode)

    def mark(self):
        """From now on: a regular file is read only from its present end."""
        self.open()
        if self.regular:
            self.offset = os.fstat(self.fd).st_size
            self.pending = b""

    def wait(self):
        """The latest code that arrives within the timeout."""
        if self.literal is not None:
            return self.literal
        self.open()
        deadline = time.monotonic() + self.timeout
        code = None
        while code is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SenderError(NO_CODE, f"no pairing code arrived from '{self.path}' within {self.timeout:g} s")
            code = self.read_codes(left) or None
        # The first code read may be an older one still in the pipe: take the last one.
        while True:
            try:
                newer = self.read_codes(LATER_LINES_GRACE)
            except SenderError:
                newer = ""
            if not newer:
                return code
            code = newer

    def read_codes(self, wait):
        """Reads what arrives within `wait` seconds; the last code in it, or ''."""
        data = self.read_some(wait)
        if not data:
            return ""
        text = self.pending + data
        lines = text.split(b"\n")
        self.pending = lines.pop()
        found = ""
        for line in lines:
            found = code_in(line.decode("utf-8", "replace")) or found
        return found

    def read_some(self, wait):
        if self.regular:
            deadline = time.monotonic() + wait
            while True:
                data = os.pread(self.fd, 65536, self.offset)
                if data:
                    self.offset += len(data)
                    return data
                if time.monotonic() >= deadline:
                    return b""
                time.sleep(POLL_INTERVAL)
        ready, _, _ = select.select([self.fd], [], [], wait)
        if not ready:
            return b""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return b""
        if not data:
            if self.path == "-":
                raise SenderError(NO_CODE, "standard input ended without a pairing code")
            # A named pipe reads as ended while it has no writer; one may still come.
            time.sleep(min(wait, POLL_INTERVAL))
        return data
