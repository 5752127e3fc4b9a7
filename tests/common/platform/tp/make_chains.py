#!/usr/bin/env python3
"""Writes certificate chains for the verifier tests into a folder, made with python3-cryptography
(independently of the OpenSSL code under test; the SHA-1 leaf by the openssl tool where
python3-cryptography no longer signs with SHA-1).

Every <name>.pem holds a leaf and its intermediate (leaf first); <name>.key the leaf's key.
root.pem is the trusted root, crl.pem the CRLs of every issuer (the intermediate's revoking
revoked.pem's leaf), root_crl.pem the root's alone. Leaves are issued for a.b.c unless their name says otherwise.
"""
import datetime
import ipaddress
import subprocess
import sys
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def name(cn, bmp=False):
    attribute = (x509.NameAttribute(NameOID.COMMON_NAME, cn, _type=x509.name._ASN1Type.BMPString)
                 if bmp else x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name([attribute, x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Miravon Test")])


def ca(cn, issuer=None, issuer_key=None, serial=1, constraints=None):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (x509.CertificateBuilder().subject_name(name(cn))
               .issuer_name(issuer.subject if issuer else name(cn))
               .public_key(key.public_key()).serial_number(serial)
               .not_valid_before(NOW - DAY).not_valid_after(NOW + 3650 * DAY)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                              critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    if constraints:
        builder = builder.add_extension(constraints, critical=True)
    cert = builder.sign(issuer_key or key, hashes.SHA256())
    return cert, key


def leaf(issuer, issuer_key, serial, cn="a.b.c", san=("DNS:a.b.c", "DNS:www.a.b.c"), key=None,
         eku=ExtendedKeyUsageOID.SERVER_AUTH, digest=None, not_before=None, not_after=None, bmp=False):
    key = key or ec.generate_private_key(ec.SECP256R1())
    builder = (x509.CertificateBuilder().subject_name(name(cn, bmp)).issuer_name(issuer.subject)
               .public_key(key.public_key()).serial_number(serial)
               .not_valid_before(not_before or NOW - DAY).not_valid_after(not_after or NOW + 365 * DAY)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([eku]), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False))
    names = []
    for entry in san:
        kind, value = entry.split(":", 1)
        if kind == "DNS":
            names.append(x509.DNSName(value))
        else:
            names.append(x509.IPAddress(ipaddress.ip_address(value)))
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(issuer_key, digest or hashes.SHA256()), key


def sha1_leaf(issuer, issuer_key, serial):
    """A good leaf, but signed with SHA-1 by the openssl tool: newer python3-cryptography
    releases refuse to sign with SHA-1."""
    key = ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder().subject_name(name("a.b.c"))
           .sign(key, hashes.SHA256()))
    with tempfile.TemporaryDirectory() as work:
        folder = Path(work)
        (folder / "ca.pem").write_bytes(pem(issuer))
        (folder / "ca.key").write_bytes(key_pem(issuer_key))
        (folder / "leaf.csr").write_bytes(csr.public_bytes(serialization.Encoding.PEM))
        (folder / "ext").write_text("basicConstraints=critical,CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n"
                                    "authorityKeyIdentifier=keyid\n"
                                    "subjectAltName=DNS:a.b.c,DNS:www.a.b.c\n")
        subprocess.run(["openssl", "x509", "-req", "-sha1", "-in", str(folder / "leaf.csr"),
                        "-CA", str(folder / "ca.pem"), "-CAkey", str(folder / "ca.key"),
                        "-set_serial", str(serial), "-days", "30", "-extfile", str(folder / "ext"),
                        "-out", str(folder / "leaf.pem")], check=True, capture_output=True)
        return x509.load_pem_x509_certificate((folder / "leaf.pem").read_bytes()), key


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def crl(issuer, issuer_key, revoked_serials):
    builder = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)
               .last_update(NOW - DAY).next_update(NOW + 30 * DAY))
    for serial in revoked_serials:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(NOW - DAY).build())
    return builder.sign(issuer_key, hashes.SHA256())


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    root, root_key = ca("Miravon Test Root")
    inter, inter_key = ca("Miravon Test Intermediate", root, root_key, serial=2)
    other_root, other_key = ca("Unknown Root")
    other_inter, other_inter_key = ca("Unknown Intermediate", other_root, other_key, serial=2)
    nc_inter, nc_key = ca("Constrained Intermediate", root, root_key, serial=3,
                          constraints=x509.NameConstraints(permitted_subtrees=[x509.DNSName("allowed.test")],
                                                           excluded_subtrees=None))
    (out / "root.pem").write_bytes(pem(root))
    (out / "crl.pem").write_bytes(pem(crl(inter, inter_key, [105])) + pem(crl(root, root_key, [])) +
                                  pem(crl(nc_inter, nc_key, [])))
    (out / "root_crl.pem").write_bytes(pem(crl(root, root_key, [])))  # none for the intermediates

    def chain(file, cert_key, under=(inter,)):
        cert, key = cert_key
        (out / (file + ".pem")).write_bytes(pem(cert) + b"".join(pem(c) for c in under))
        (out / (file + ".key")).write_bytes(key_pem(key))

    chain("good", leaf(inter, inter_key, 100))
    chain("expired", leaf(inter, inter_key, 101, not_before=NOW - 30 * DAY, not_after=NOW - 3 * DAY))
    chain("unknown", leaf(other_inter, other_inter_key, 102), (other_inter,))
    chain("revoked", leaf(inter, inter_key, 105))
    chain("eku", leaf(inter, inter_key, 106, eku=ExtendedKeyUsageOID.CLIENT_AUTH))
    chain("nulcn", leaf(inter, inter_key, 107, cn="a.b.c\0.evil", san=(), bmp=True))
    chain("nc", leaf(nc_inter, nc_key, 108), (nc_inter,))
    chain("rsa1024", leaf(inter, inter_key, 109, key=rsa.generate_private_key(65537, 1024)))
    try:
        chain("sha1", leaf(inter, inter_key, 110, digest=hashes.SHA1()))
    except UnsupportedAlgorithm:
        chain("sha1", sha1_leaf(inter, inter_key, 110))
    chain("nosan", leaf(inter, inter_key, 111, cn="cn.only.test", san=()))
    chain("iponly", leaf(inter, inter_key, 112, san=("IP:127.0.0.1",)))
    chain("selfsigned_root", (root, root_key), ())


if __name__ == "__main__":
    main(sys.argv[1])
