"""The test sender's pairing and key code against independent values and implementations:
its SRP-6a arithmetic against the values printed in RFC 5054 appendix B; its SRP user role,
proofs, session key and pair-setup cipher against the receiver's SRP server (run through the
pairing driver, C++ over OpenSSL); its pair-verify messages against a receiver side made of
the driver's X25519 and Ed25519 and of hashlib; the test envelope against
python3-cryptography's key unwrap; the stream keys against the derivation written out here
with hashlib.

Usage: pairing_peers.py PAIRING_DRIVER"""
import hashlib
import os
import subprocess
import sys
import unittest

import support  # noqa: F401  (puts the sender's package on the path)
from airplay_sender import keys
from airplay_sender.errors import PAIRING, SenderError
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap

DRIVER = None


def hx(b):
    return b.hex() if b else "-"


def drive(*lines):
    """The driver's answer to each line."""
    done = subprocess.run([DRIVER], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"pairing driver failed ({done.returncode}): {done.stderr}")
    return done.stdout.split("\n")[:len(lines)]


def sha512(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


class SrpArithmetic(unittest.TestCase):
    """RFC 5054 appendix B: the 1024-bit group, SHA-1, user "alice", password "password123"."""

    N = ("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E2"
         "50B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726C"
         "C02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3")
    SALT = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
    a = int("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393", 16)
    b = int("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20", 16)

    def test_reproduces_the_appendix_b_values(self):
        group = keys.SrpGroup(self.N, 2)
        k = keys.srp_k(group)
        x = keys.srp_x(self.SALT, b"alice", b"password123")
        v = pow(2, x, group.N)
        A = pow(2, self.a, group.N)
        B = (k * v + pow(2, self.b, group.N)) % group.N
        u = keys.srp_u(group, A, B)
        self.assertEqual(f"{k:x}", "7556aa045aef2cdd07abaf0f665c3e818913186f")
        self.assertEqual(f"{x:x}", "94b7555aabe9127cc58ccf4993db6cf84d16c124")
        self.assertEqual(f"{v:x}", "7e273de8696ffc4f4e337d05b4b375beb0dde1569e8fa00a9886d8129bada1f1822223ca1a605b53"
                                   "0e379ba4729fdc59f105b4787e5186f5c671085a1447b52a48cf1970b4fb6f8400bbf4cebfbb1681"
                                   "52e08ab5ea53d15c1aff87b2b9da6e04e058ad51cc72bfc9033b564e26480d78e955a5e29e7ab245"
                                   "db2be315e2099afb")
        self.assertEqual(f"{A:x}", "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e8903211c04692272d8b"
                                   "2d1a5358a2cf1b6e0bfcf99f921530ec8e39356179eae45e42ba92aeaced825171e1e8b9af6d9c03"
                                   "e1327f44be087ef06530e69f66615261eef54073ca11cf5858f0edfdfe15efeab349ef5d76988a36"
                                   "72fac47b0769447b")
        self.assertEqual(f"{B:x}", "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b9"
                                   "5a981652236f99d9b681cbf87837ec996c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce"
                                   "7bd4fbaa37089e6f9c6059f388838e7a00030b331eb76840910440b1b27aaeaeeb4012b7d7665238"
                                   "a8e3fb004b117b58")
        self.assertEqual(f"{u:x}", "ce38b9593487da98554ed47d70a7ae5f462ef019")
        self.assertEqual(f"{keys.srp_premaster(group, self.a, B, x, u):x}",
                         "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e359b48220f7c4693c9ae12b0a"
                         "6f67809f0876e2d013800d6c41bb59b6d5979b5c00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499b200"
                         "210dcc1f10eb33943cd67fc88a2f39a4be5bec4ec0a3212dc346d7e474b29ede8a469ffeca686e5a")


class SrpAgainstTheReceiver(unittest.TestCase):
    """The sender's user role against the receiver's SRP server, with the receiver's 2048-bit
    group. The code "3035" with the user "Pair-Setup" gives an inner digest H(I:P) that starts
    with a zero byte, which both sides must hash whole."""

    def exchange(self, user, code, typed):
        salt = bytes([0x80 | os.urandom(1)[0]]) + os.urandom(15)
        # The receiver's SRP server refuses a private value whose B is shorter than 256 bytes
        # (about one in 172) and its pair-setup draws again: so does this exchange.
        for _ in range(20):
            b = bytes([0x80 | os.urandom(1)[0]]) + os.urandom(31)
            started = drive(f"srp-start {hx(user)} {hx(code)} {hx(salt)} {hx(b)}")[0].split()
            if started != ["fail"]:
                break
        self.assertEqual(len(started), 2, started)
        salt_out, B = bytes.fromhex(started[0]), bytes.fromhex(started[1])
        client = keys.SrpClient(user, typed)
        A, M1 = client.answer(salt_out, B)
        identity = os.urandom(32)
        # The server state lives in one driver run: start again with the same random values.
        lines = drive(f"srp-start {hx(user)} {hx(code)} {hx(salt)} {hx(b)}", f"srp-verify {hx(A)} {hx(M1)}",
                      f"srp-encrypt {hx(identity)}")
        return client, lines[1], lines[2], identity

    def test_proofs_session_key_and_the_sealed_identity_agree(self):
        for code in (b"3035", b"0000", b"1234", b"%04d" % (os.urandom(2)[0] * 39 % 10000)):
            with self.subTest(code=code):
                client, verified, sealed, identity = self.exchange(b"Pair-Setup", code, code)
                self.assertNotEqual(verified, "fail", "the receiver refused the sender's proof")
                M2, K = (bytes.fromhex(v) for v in verified.split())
                self.assertEqual(client.K, K, "the same 40-byte session key")
                self.assertTrue(client.server_proof_holds(M2))
                self.assertFalse(client.server_proof_holds(bytes(20)))
                ciphertext, tag = (bytes.fromhex(v) for v in sealed.split())
                self.assertEqual(keys.pair_setup_open(K, ciphertext, tag), identity)
                with self.assertRaises(SenderError) as raised:
                    keys.pair_setup_open(K, ciphertext, bytes([tag[0] ^ 1]) + tag[1:])
                self.assertEqual(raised.exception.code, PAIRING)

    def test_a_wrong_code_fails_the_proof(self):
        _, verified, _, _ = self.exchange(b"3D5A9F0E11C2B7A4", b"4711", b"4712")
        self.assertEqual(verified, "fail")

    def test_the_sealed_key_to_the_receiver_opens_with_the_receiver_direction(self):
        K = os.urandom(40)
        plain = os.urandom(32)
        ciphertext, tag = keys.pair_setup_seal(K, plain)
        key = sha512(b"Pair-Setup-AES-Key", K)[:16]
        iv = bytearray(sha512(b"Pair-Setup-AES-IV", K)[:16])
        iv[-1] = (iv[-1] + 1) & 0xFF  # sender to receiver
        self.assertEqual(drive(f"gcm-decrypt {hx(key)} {hx(iv)} - {hx(ciphertext)} {hx(tag)}")[0], plain.hex())


class PairVerifyAgainstTheReceiverSide(unittest.TestCase):
    """A receiver side made of the driver's X25519 and Ed25519 and of hashlib's SHA-512, with
    the counter-mode stream of python3-cryptography."""

    def setUp(self):
        self.seed, self.scalar = os.urandom(32), os.urandom(32)
        public, own = drive(f"ed25519-public {hx(self.seed)}", f"x25519-base {hx(self.scalar)}")
        self.identity, self.own = bytes.fromhex(public), bytes.fromhex(own)
        self.sender_identity = ed25519.Ed25519PrivateKey.generate()
        self.verify = keys.PairVerify(self.sender_identity)

    def receiver_answer(self, step1):
        peer = step1[4:36]
        shared, signature = drive(f"x25519 {hx(self.scalar)} {hx(peer)}",
                                  f"ed25519-sign {hx(self.seed)} {hx(self.identity)} {hx(self.own + peer)}")
        shared = bytes.fromhex(shared)
        key, iv = sha512(b"Pair-Verify-AES-Key", shared)[:16], sha512(b"Pair-Verify-AES-IV", shared)[:16]
        stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        return shared, stream, self.own + stream.update(bytes.fromhex(signature))

    def test_the_receiver_checks_the_senders_signature_under_its_identity(self):
        step1 = self.verify.step1_body()
        self.assertEqual(len(step1), 68)
        self.assertEqual(step1[36:], keys.public_bytes(self.sender_identity))
        shared, stream, reply = self.receiver_answer(step1)
        step2 = self.verify.step2_body(reply, self.identity)
        self.assertEqual(self.verify.shared_secret, shared)
        self.assertEqual(len(step2), 68)
        # The sender's 64 bytes run on in the key stream behind the receiver's.
        signature = stream.update(step2[4:])
        message = step1[4:36] + self.own
        self.assertEqual(drive(f"ed25519-check {hx(step1[36:])} {hx(message)} {hx(signature)}")[0], "0")

    def test_a_signature_that_does_not_hold_ends_pairing(self):
        cases = {
            "a changed signature byte": lambda reply, identity: (reply[:40] + bytes([reply[40] ^ 1]) + reply[41:],
                                                                 identity),
            "another identity": lambda reply, identity: (reply, keys.public_bytes(
                ed25519.Ed25519PrivateKey.generate())),
            "a short answer": lambda reply, identity: (reply[:95], identity),
        }
        for name, bend in cases.items():
            with self.subTest(name):
                verify = keys.PairVerify(self.sender_identity)
                _, _, reply = self.receiver_answer(verify.step1_body())
                with self.assertRaises(SenderError) as raised:
                    verify.step2_body(*bend(reply, self.identity))
                self.assertEqual(raised.exception.code, PAIRING)


class KeyMaterial(unittest.TestCase):
    def test_the_envelope_carries_the_session_key_under_the_pair_verify_key(self):
        session_key, shared = os.urandom(16), os.urandom(32)
        material = keys.tkw1_material(session_key, shared)
        self.assertEqual(len(material), 72)
        self.assertEqual(material[:4], b"TKW1")
        self.assertEqual(material[28:], bytes(44))
        self.assertEqual(aes_key_unwrap(sha512(b"TKW1-KEK", shared)[:16], material[4:28]), session_key)

    def test_stream_keys_follow_the_sender_model_and_build(self):
        session_key, shared, iv = os.urandom(16), os.urandom(32), os.urandom(16)
        mixed = sha512(session_key, shared)[:16]

        def bound(base, digits):
            return sha512(b"AirPlayStreamKey" + digits, base)[:16], sha512(b"AirPlayStreamIV" + digits, base)[:16]

        cases = [
            # model, build, connection id, audio key, (mirroring key, IV)
            ("iPhone10,6", "17A577", 1234, mixed, bound(mixed, b"1234")),
            ("iPad8,1", "13A344", 1, mixed, bound(mixed, b"1")),
            ("iPhone9,1", "12H321", 1, session_key, bound(session_key, b"1")),
            ("iPod7,1", "11D257", 2**64 - 1, session_key, bound(session_key, b"18446744073709551615")),
            ("iPhone7,2", "10B350", 99, session_key, (session_key, iv)),
            ("MacBookPro15,1", "15G31", 7, mixed, bound(mixed, b"7")),
            ("Macmini8,1", "14F27", 7, session_key, bound(session_key, b"7")),
            ("AppleTV5,3", "17K82", 7, session_key, bound(session_key, b"7")),
            ("iPhone10,6", "17A577", 0, mixed, (session_key, iv)),
            ("iPhone10,6", "17A577", -1, mixed, bound(mixed, b"18446744073709551615")),
            ("iPhone10,6", "A17", 5, session_key, (session_key, iv)),
        ]
        for model, build, connection_id, audio_key, mirroring in cases:
            with self.subTest(model=model, build=build, connection_id=connection_id):
                streams = keys.StreamKeys(session_key, shared, model, build)
                self.assertEqual(streams.audio_key(), audio_key)
                self.assertEqual(streams.mirror_key_iv(iv, connection_id), mirroring)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: pairing_peers.py PAIRING_DRIVER")
        sys.exit(2)
    DRIVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
