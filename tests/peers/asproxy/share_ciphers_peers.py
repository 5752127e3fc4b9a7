"""The share connection ciphers, base64, UTF-8 conversion and CPU-load monitor against
independent implementations: python3-cryptography's AES-GCM and PKCS#7 unpadder, the openssl
command's AES-CTR and AES-ECB, coreutils' base64, Python's UTF-8 decoder and psutil.
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import time

TOOL = sys.argv[1]
failures = []
passed = 0


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout.split()


def check(name, got, want):
    global passed
    if got == want:
        passed += 1
    else:
        failures.append("%s: got %r, want %r" % (name, got, want))


def next_iv(iv):
    # Three little-endian words; the last counts up, carrying into the one before.
    words = [int.from_bytes(iv[i:i + 4], "little") for i in (0, 4, 8)]
    for w in (2, 1, 0):
        words[w] = (words[w] + 1) & 0xffffffff
        if words[w]:
            break
    return b"".join(x.to_bytes(4, "little") for x in words)


def aead():
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    for kind, rounds in (("command", 1), ("data", 2)):
        for k_len in (5, 32, 48):
            k = os.urandom(k_len)
            key = k
            for _ in range(rounds):
                key = hashlib.sha256(key).digest()
            seed = bytes.fromhex("00000000" "00000000" "ffffffff") if k_len == 5 else os.urandom(12)
            plains = [b"<asp/>", os.urandom(1), os.urandom(1200)]
            messages = [bytes.fromhex(m) for m in tool("aead-encrypt", kind, k.hex(), seed.hex(),
                                                       *[p.hex() for p in plains])]
            iv = seed
            for plain, message in zip(plains, messages):
                iv = next_iv(iv)
                sealed = AESGCM(key).encrypt(iv, plain, None)  # ciphertext | tag
                check("%s K%d encrypt" % (kind, k_len), message.hex(), (iv + sealed[-16:] + sealed[:-16]).hex())
                # And back: cryptography seals, we open.
                other_iv = os.urandom(12)
                sealed = AESGCM(key).encrypt(other_iv, plain, None)
                opened = tool("aead-decrypt", kind, k.hex(), (other_iv + sealed[-16:] + sealed[:-16]).hex())
                check("%s K%d decrypt" % (kind, k_len), opened, [plain.hex()])
            tampered = bytearray(messages[-1])
            tampered[40] ^= 1
            check("%s tampered" % kind, tool("aead-decrypt", kind, k.hex(), tampered.hex()), ["FAIL"])


def openssl_enc(args, data):
    return subprocess.run(["openssl", "enc", *args], input=data, check=True, capture_output=True).stdout


def legacy():
    for k_len, v_len in ((32, 12), (20, 8), (40, 16), (32, 0)):
        k, v = os.urandom(k_len), os.urandom(v_len)
        key = (k + bytes(32))[:32]
        iv = (v + bytes(12))[:12]
        messages = [os.urandom(n) for n in (1, 15, 16, 17, 100, 1300)]
        ours = b"".join(bytes.fromhex(c) for c in tool("stream-encrypt", k.hex(), v.hex(),
                                                       *[m.hex() for m in messages]))
        # GCM's key stream is AES-CTR from IV | 00000002.
        theirs = openssl_enc(["-aes-256-ctr", "-K", key.hex(), "-iv", (iv + b"\0\0\0\2").hex(), "-nopad"],
                             b"".join(messages))
        check("stream K%d V%d" % (k_len, v_len), ours.hex(), theirs.hex())
        for n in (0, 1, 15, 16, 31, 1200):
            plain = os.urandom(n)
            theirs = openssl_enc(["-aes-256-ecb", "-K", key.hex()], plain)  # PKCS#7 padding
            check("block %d encrypt" % n, tool("block-encrypt", k.hex(), plain.hex()), [theirs.hex()])
            if n:
                check("block %d decrypt" % n, tool("block-decrypt", k.hex(), theirs.hex()), [plain.hex()])


def block_padding():
    """Decrypted padding judged by python3-cryptography's PKCS#7 unpadder: what it refuses, and a
    message that is nothing but padding, we refuse; what it takes we take alike."""
    import random
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    rng = random.Random(7)
    k = os.urandom(32)
    tails = []
    for p in range(1, 17):
        tails.append(bytes([p]) * p)                      # good padding
        if p > 1:
            for at in (0, p - 2):                         # one byte of it off
                bad = bytearray([p]) * p
                bad[at] ^= 1 << rng.randrange(8)
                tails.append(bytes(bad))
    tails += [b"\0", bytes([17]), bytes([0x80]), bytes([0xff])]
    for blocks in (1, 2):
        for tail in tails:
            head = os.urandom(16 * blocks - len(tail))
            plain = head + tail
            sealed = Cipher(algorithms.AES(k), modes.ECB()).encryptor().update(plain)
            unpadder = padding.PKCS7(128).unpadder()
            try:
                kept = unpadder.update(plain) + unpadder.finalize()
                want = [kept.hex()] if kept else ["FAIL"]
            except ValueError:
                want = ["FAIL"]
            check("block padding %s in %d blocks" % (tail.hex(), blocks), tool("block-decrypt", k.hex(), sealed.hex()),
                  want)


def base64_check():
    for n in (1, 2, 3, 4, 57, 58, 100, 1000):
        data = os.urandom(n)
        theirs = subprocess.run(["base64", "-w0"], input=data, check=True, capture_output=True).stdout.decode()
        check("base64 %d" % n, tool("base64", data.hex()), [theirs])
        check("base64 %d python" % n, theirs, base64.b64encode(data).decode())


UTF8_TABLE = [
    b"abc", "é€😀".encode(), b"\xc3", b"a\xe2\x82b", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xe0\x80\xaf",
    b"\xf8\x88\x80\x80\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf\xed\xa0\x80x", b"\xff\xfe", b"\x80\x80abc",
    b"\xf4\x90\x80\x80", b"\xef\xbb\xbfbom", b"\xe2\x82\xac\xe2\x82",
]


def utf8():
    for raw in UTF8_TABLE:
        want = raw.decode("utf-8", "replace").encode("utf-16-le").hex()
        check("utf8 %s" % raw.hex(), tool("utf8-to-utf16", raw.hex()), [want])


def cpu_load():
    global passed
    try:
        import psutil
    except ImportError:
        print("psutil unavailable: the CPU-load check is skipped")
        return
    if (os.cpu_count() or 1) < 2:
        print("one processor: the CPU-load check is skipped")
        return
    busy = subprocess.Popen([sys.executable, "-c",
                             "import os,time\nos.sched_setaffinity(0,{0})\nend=time.time()+30\n"
                             "while time.time()<end: pass"])
    try:
        time.sleep(0.3)
        results = []
        # The machine may be shared: a few tries over the same interval for both.
        for _ in range(3):
            psutil.cpu_percent(None)
            ours = int(tool("cpu-load", "1000")[0])
            theirs = psutil.cpu_percent(None)
            results.append((ours, theirs))
            if abs(ours - theirs) <= 10:
                passed += 1
                return
        failures.append("cpu load: ours and psutil's differ by more than 10 points: %r" % results)
    finally:
        busy.kill()
        busy.wait()


def main():
    if not shutil.which("openssl") or not shutil.which("base64"):
        print("peer unavailable: the openssl or base64 command is missing")
        return 77
    try:
        import cryptography  # noqa: F401
    except ImportError:
        print("peer unavailable: python3-cryptography is not installed")
        return 77
    aead()
    legacy()
    block_padding()
    base64_check()
    utf8()
    cpu_load()
    for f in failures:
        print(f)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
