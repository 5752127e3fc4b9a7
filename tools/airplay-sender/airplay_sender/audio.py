"""Audio over RTP: packets of payload type 96 whose payload is enciphered with AES-128-CBC
(a fresh IV per packet, whole blocks only, the rest in the clear) and time-synchronisation
packets of payload type 84 that tie an RTP timestamp to an NTP time."""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

AUDIO_TYPE = 96
SYNC_TYPE = 84
RTP_VERSION = 0x80
MARKER = 0x80
EXTENSION = 0x10


def encrypt_payload(key, iv, payload):
    whole = len(payload) & ~15
    if whole == 0:
        return bytes(payload)
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return cipher.update(payload[:whole]) + cipher.finalize() + payload[whole:]


def audio_packet(sequence, timestamp, ssrc, payload, first):
    return struct.pack(">BBHII", RTP_VERSION, AUDIO_TYPE | (MARKER if first else 0), sequence & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


def sync_packet(rtp_now, ntp, first, latency=0):
    """Bytes 4-7: the RTP timestamp playing at `ntp` (bytes 8-15); bytes 16-19: the timestamp
    from which this mapping applies."""
    return struct.pack(">BBHIQI", RTP_VERSION | (EXTENSION if first else 0), MARKER | SYNC_TYPE, 7,
                       (rtp_now - latency) & 0xFFFFFFFF, ntp, rtp_now & 0xFFFFFFFF)
