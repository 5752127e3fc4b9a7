"""What the package peer scripts share: a tally of checks, and the server side's sockets."""
import socket


class Tally:
    def __init__(self):
        self.passed, self.failures = 0, []

    def check(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failures.append(what)
            print("FAILED:", what)

    def finish(self):
        """Prints the counts; the exit status."""
        print(f"{self.passed} passed, {len(self.failures)} failed")
        return 1 if self.failures else 0


def listening(stream):
    """A socket on a free loopback port, listening when it is a stream."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
    lsock.bind(("127.0.0.1", 0))
    if stream:
        lsock.listen(1)
    return lsock


def accept_one(lsock, stream):
    """The first client's connection: accepted from a stream listener; over UDP the socket
    itself, connected to the first sender."""
    if stream:
        conn, _ = lsock.accept()
        return conn
    _, addr = lsock.recvfrom(65536, socket.MSG_PEEK)
    lsock.connect(addr)
    return lsock
