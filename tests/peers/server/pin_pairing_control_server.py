"""Pairing with the on-screen code through the receiver's control server, by a sender that
reads the code where the application shows it: "/pair-pin-start" raises event 118 with the
code, and the three "/pair-setup-pin" steps with that code succeed (SRP-6a in Python integers
with hashlib, property lists by plistlib); the step-3 key opens with python3-cryptography's
AESGCM (2 added to the IV's last byte) to the identity key the server announces. A wrong
code is answered 470, and a retry with the right code against the same step-1 values is
accepted. Run again with npm's fast-srp-hap as the sender's SRP side when given
"--fast-srp-hap RUN_NODE HELPER"."""
import plistlib
import sys
import tempfile

from control_server_client import Client, Server, check, failures
from pair_setup_sender import USER, FastSrpSender, Sender, open_epk, secret

TOOL = sys.argv[1]
CODE = "2716"


def step(client, cseq, body):
    """One "/pair-setup-pin" request: (status line, property list or None)."""
    payload = plistlib.dumps(body, fmt=plistlib.FMT_BINARY)
    reply = client.ask(f"POST /pair-setup-pin RTSP/1.0\r\nCSeq: {cseq}\r\nContent-Type: "
                       f"application/x-apple-binary-plist\r\nContent-Length: {len(payload)}\r\n\r\n".encode() +
                       payload)
    head, _, rest = reply.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0]
    if status != b"RTSP/1.0 200 OK" or b"\r\nContent-Type: application/x-apple-binary-plist\r\n" not in head:
        return status, None
    return status, plistlib.loads(rest)


def main():
    sender_class, padded = Sender, False
    if len(sys.argv) == 5 and sys.argv[2] == "--fast-srp-hap":
        FastSrpSender.start(sys.argv[3], sys.argv[4])
        sender_class, padded = FastSrpSender, True
    with tempfile.TemporaryDirectory() as home:
        server = Server(TOOL, home, CODE)
        try:
            c = Client(server.port)
            reply = c.ask(b"POST /pair-pin-start RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            check("/pair-pin-start is answered", reply.startswith(b"RTSP/1.0 200 OK\r\n"), repr(reply))
            event = server.event() or ""
            words = event.split()
            check("the application is asked to show the code in force",
                  words == ["event", "118", "0", CODE], event)
            code = (words[3] if len(words) == 4 else "").encode()

            for run in range(3):
                sender = sender_class(secret(256), code, padded)
                _, r1 = step(c, 2, {"user": USER.decode()})
                if r1 is None or set(r1) != {"pk", "salt"}:
                    check(f"run {run}: step 1", False, repr(r1))
                    continue
                A, M1 = sender.answer(r1["salt"], r1["pk"])
                _, r2 = step(c, 3, {"pk": A, "proof": M1})
                check(f"run {run}: the receiver's proof is accepted by the sender",
                      r2 is not None and sender.check(r2.get("proof", b"")), repr(r2))
                _, r3 = step(c, 4, {"authTag": bytes(16), "epk": bytes(32)})
                check(f"run {run}: step 3 opens to the announced identity key",
                      r3 is not None and open_epk(sender.K, r3["epk"], r3["authTag"], 2) == server.public_key,
                      repr(r3))

            # A wrong code: 470; the right code against the same step-1 values: accepted.
            _, r1 = step(c, 5, {"user": USER.decode()})
            a = secret(256)
            wrong = str((int(code or b"0") + 1) % 10000).zfill(4).encode()
            A, M1 = sender_class(a, wrong, padded).answer(r1["salt"], r1["pk"])
            status, r2 = step(c, 6, {"pk": A, "proof": M1})
            check("a wrong code is answered 470", status == b"RTSP/1.0 470 Connection Authorization Required" and
                  r2 is None, repr(status))
            right = sender_class(a, code, padded)
            A, M1 = right.answer(r1["salt"], r1["pk"])
            _, r2 = step(c, 7, {"pk": A, "proof": M1})
            check("the retry with the right code is accepted", r2 is not None and right.check(r2["proof"]), repr(r2))
            c.close()
        finally:
            check("the server stops", server.stop())
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
