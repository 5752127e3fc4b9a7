#!/usr/bin/env python3
"""Detached code signatures: our verifier against `openssl cms -verify`.

Makes a throwaway root, an untrusted root and signers of several kinds with the openssl
command, signs and breaks files in every way the trust checks care about, and asks both
sides for the verdict and the signer's name on every fixture. openssl's side: the CMS
signature must verify against the root (any purpose), the signer's extended key usage, if
restricted, must include code signing, and the signer's name is its common name, else its
organisational unit, else its organisation.

Usage: trust_peer.py <os_probe>          exit 0 agree, 1 differ, 77 openssl missing
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[code]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[both]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,codeSigning
[plain]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
"""


def sh(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check)


def make_root(d, name, cn):
    sh("openssl", "req", "-x509", "-config", f"{d}/kit.cnf", "-extensions", "ca", "-newkey", "ec",
       "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{d}/{name}.key",
       "-out", f"{d}/{name}.pem", "-days", "3", "-subj", f"/CN={cn}")


def make_signer(d, name, subject, issuer, usage, serial):
    sh("openssl", "req", "-new", "-config", f"{d}/kit.cnf", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{d}/{name}.key", "-subj", subject,
       "-out", f"{d}/{name}.csr")
    sh("openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{issuer}.pem", "-CAkey",
       f"{d}/{issuer}.key", "-set_serial", str(serial), "-days", "3", "-extfile", f"{d}/kit.cnf",
       "-extensions", usage, "-out", f"{d}/{name}.pem")


def sign(d, path, signer, *extra):
    sh("openssl", "cms", "-sign", "-binary", "-in", path, "-signer", f"{d}/{signer}.pem", "-inkey",
       f"{d}/{signer}.key", "-outform", "DER", "-out", path + ".p7s", *extra)


def openssl_verdict(d, path):
    signer_pem = f"{d}/signer-out.pem"
    if os.path.exists(signer_pem):
        os.remove(signer_pem)
    if not os.path.isfile(path) or not os.path.isfile(path + ".p7s"):
        return "refused"
    r = sh("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", path + ".p7s", "-content", path,
           "-CAfile", f"{d}/root.pem", "-purpose", "any", "-signer", signer_pem, "-out", "/dev/null",
           check=False)
    if r.returncode != 0:
        return "refused"
    eku = sh("openssl", "x509", "-in", signer_pem, "-noout", "-ext", "extendedKeyUsage").stdout
    if "Extended Key Usage" in eku and "Code Signing" not in eku:
        return "refused"
    subject = sh("openssl", "x509", "-in", signer_pem, "-noout", "-subject", "-nameopt", "multiline").stdout
    for field in ("commonName", "organizationalUnitName", "organizationName"):
        m = re.search(r"^\s*" + field + r"\s*=\s*(.*)$", subject, re.M)
        if m:
            return "trusted\t" + m.group(1).strip()
    return "trusted\t"


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    probe = sys.argv[1]
    if shutil.which("openssl") is None:
        print("openssl command not available")
        return 77
    with tempfile.TemporaryDirectory() as d:
        with open(f"{d}/kit.cnf", "w") as f:
            f.write(CONFIG)
        make_root(d, "root", "Miravon Test Root")
        make_root(d, "other", "Other Root")
        signers = [("publisher", "/CN=Miravon Test Publisher", "root", "code"),
                   ("stranger", "/CN=Miravon Test Publisher", "other", "code"),
                   ("server", "/CN=Server Only", "root", "server"),
                   ("both", "/CN=Server And Code", "root", "both"),
                   ("plain", "/O=Vexo Organisation/OU=Builds", "root", "plain"),
                   ("org", "/O=Vexo Organisation", "root", "plain")]
        for serial, (name, subject, issuer, usage) in enumerate(signers, start=2):
            make_signer(d, name, subject, issuer, usage, serial)

        def fixture(name, content=b"an image\n"):
            path = f"{d}/{name}"
            with open(path, "wb") as f:
                f.write(content)
            return path

        files = []
        for name, *_ in signers:
            p = fixture("signed-by-" + name)
            sign(d, p, name)
            files.append(p)
        files.append(fixture("unsigned"))
        p = fixture("changed")
        sign(d, p, "publisher")
        with open(p, "r+b") as f:
            f.write(b"A")
        files.append(p)
        p = fixture("grown")
        sign(d, p, "publisher")
        with open(p, "ab") as f:
            f.write(b"\0")
        files.append(p)
        p = fixture("empty", b"")
        sign(d, p, "publisher")
        files.append(p)
        p = fixture("attached")
        sign(d, p, "publisher", "-nodetach")
        files.append(p)
        p = fixture("no-signing-time")
        sign(d, p, "publisher", "-noattr")
        files.append(p)
        other = fixture("other-content", b"another image\n")
        sign(d, other, "publisher")
        p = fixture("swapped")
        shutil.copy(other + ".p7s", p + ".p7s")
        files.append(p)
        p = fixture("garbage")
        with open(p + ".p7s", "wb") as f:
            f.write(b"\x30\x82\x01\x00garbage")
        files.append(p)

        differ = 0
        for path in files:
            ours = subprocess.run([probe, "verify", f"{d}/root.pem", path], capture_output=True, text=True,
                                  check=True).stdout.rstrip("\n")
            theirs = openssl_verdict(d, path)
            mark = "ok  " if ours == theirs else "DIFF"
            differ += ours != theirs
            print(f"{mark} {os.path.basename(path):24} ours={ours!r} openssl={theirs!r}")
        return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
