"""Runs the pairing driver for the Python peer scripts, the twin of driver.js: a whole list
of command lines at once, or one line at a time while the driver keeps its state."""
import subprocess
import sys


def hx(b):
    """A byte string as the driver reads it: hexadecimal, "-" when empty."""
    return b.hex() if b else "-"


def drive(driver, lines):
    """The driver's answer lines to the command lines; exits the script when it fails."""
    r = subprocess.run([driver], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        print(f"driver failed: {r.returncode} {r.stderr}")
        sys.exit(1)
    return r.stdout.split("\n")


def compare(driver, lines, expected, peer):
    """Runs the lines and exits 0 when every answer is the expected one, 1 otherwise."""
    got = drive(driver, lines)
    differ = [i for i in range(len(lines)) if got[i] != expected[i]]
    for i in differ[:10]:
        print(f"{lines[i]}\n  ours {got[i]}\n  {peer} {expected[i]}")
    print(f"{len(lines) - len(differ)} agree, {len(differ)} differ")
    sys.exit(1 if differ else 0)


class Driver:
    """A running driver (or another line-answering helper) that answers one line at a time."""

    def __init__(self, *command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()
