"""The receiver's control server tool (control_server_tool.cpp) run for a peer script on a
free loopback port, a raw-socket client of it, and the script's checks."""
import os
import queue
import re
import socket
import subprocess
import threading

# What a peer script found to differ, and its report of one check.
failures = []


def check(what, ok, detail=""):
    print(f"{'ok' if ok else 'DIFFER'} {what}" + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The tool on a free port, its events gathered from its output."""

    def __init__(self, tool, home, code=None):
        self.port = free_port()
        args = [tool, str(self.port)] + ([code] if code else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, XDG_CONFIG_HOME=home))
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            raise RuntimeError(f"the server did not start: {line}")
        self.public_key = bytes.fromhex(line[1])
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.events.put(line.strip())

    def event(self):
        """The next event line, or None within the bound."""
        try:
            return self.events.get(timeout=20)
        except queue.Empty:
            return None

    def stop(self):
        """Stops the tool and gathers the rest of its output: False when it had to be killed."""
        self.process.stdin.close()
        stopped = True
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            stopped = False
        self.reader.join(timeout=30)
        return stopped


class Client:
    """One connection: requests out, whole replies (header block and body) in."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.data = b""

    def close(self):
        self.conn.close()

    def reply(self):
        while b"\r\n\r\n" not in self.data:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise EOFError("closed before a whole reply")
            self.data += chunk
        head, _ = self.data.split(b"\r\n\r\n", 1)
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        end = len(head) + 4 + (int(length.group(1)) if length else 0)
        while len(self.data) < end:
            self.data += self.conn.recv(4096)
        whole, self.data = self.data[:end], self.data[end:]
        return whole

    def ask(self, request):
        self.conn.sendall(request)
        return self.reply()
