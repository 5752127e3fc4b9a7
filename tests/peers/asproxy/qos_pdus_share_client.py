"""The QoS pdus against the test share client's codec (tools/share-client/share_client/qos.py),
which was written apart from the receiver's. The pdus below are described again here, from
the same values the tool uses: the client's bytes must equal ours, the client must read ours
back into the same description, and our decoder must take the client's bytes and give them
back unchanged. Then the limits: what the client refuses, our decoder refuses with the same
code.
"""
import subprocess
import sys

TOOL, CLIENT = sys.argv[1], sys.argv[2]
sys.path.insert(0, CLIENT)
from share_client import qos  # noqa: E402

RECORD = dict(kind=0, duration=300, bit_rate=1234567, expected=100, lost=3, delay_trend=12, jitter=4,
              last_timestamp=0xdeadbeef, since_last=7, rr=90, rl=2, lr=2, ll=1, map_bits=12, map=b"\x48\x10")
E0 = dict(RECORD, **{"class": 2, "stream": 2})
E1 = dict(RECORD, **{"class": 3, "stream": 3, "kind": 1, "expected": 101})

PDUS = {
    "report_many": {"type": 0, "entries": [E0, E1]},
    "report_one": {"type": 1, "entries": [E1]},
    "nack": {"type": 2, "stream": 2, "items": [1, 2, 65535], "table": {"peer_qos_fec_gr": (1, 1)}},
    "nack_600": {"type": 2, "stream": 1, "items": [9] * 600},
    "group_ack": {"type": 3, "stream": 3, "items": [(100, 0x1234), (108, 0x1234)]},
    "probe_end": {"type": 50, "class": 4, "value1": 10, "value2": 20},
    "probe_dummy": {"type": 51, "header": (0x48, 1, 77, 123456, 2), "filler": 20},
    "monitor": {"type": 52, "kind": 20, "text": "0,CRLPS,1,2"},
    "network_info": {"type": 53, "entries": [(1, 64000, 5, 3), (2, 2000000, 6, 4)],
                     "table": {"bw_level_audio": (1, 3), "bw_level_ds": (1, 4), "list": (2, [1, 2, 3]),
                               "big": (4, 0x0102030405060708), "word": (3, 70000)}},
    "set_remote_bw": {"type": 54, "stream": 2, "value": 512000},
    "retrans_info": {"type": 55, "stream": 2, "value": 3, "table": {"qos_mx_ack_num": (1, 2)}},
    "capability": {"type": 56, "stream": 1, "value": 1},
    "confirm_request": {"type": 57, "stream": 3, "value": 99},
    "confirm_notification": {"type": 58, "stream": 2, "value": 0},
}
# A nack under type 300: the two-byte type form of the header.
TYPE_300 = {"type": 2, "stream": 1, "items": [5]}

# Refused by both: (name, hex, code).
REFUSED = [
    ("report of 7 entries", "0001" "07aa", -1),
    ("report entry of class 7", "0001" "01aa0702", -1),
    ("nack of stream 7", "0201" "070000", -1),
    ("filler of 1601", "3301" "000000000000000000" "00000641" "00000000", -1),
    ("network info of 7 entries", "3501" "07", -1),
    ("network entry of stream 7", "3501" "01" "07", -1),
    ("capability of stream 7", "3801" "0701", -1),
    ("short", "3601" "02", 11),
]


def comparable(pdu):
    """A decoded pdu in the terms of the descriptions above."""
    out = {k: v for k, v in pdu.items() if k not in ("flags",)}
    if not out.get("table"):
        out.pop("table", None)
    for e in out.get("entries", []):
        if isinstance(e, dict):
            e.pop("map_bytes", None)
    return out


def main():
    built = dict(line.split() for line in subprocess.run([TOOL, "build"], check=True, capture_output=True,
                                                         text=True).stdout.splitlines())
    failures, passed = [], 0
    for name, pdu in PDUS.items():
        ours = built[name]
        theirs = qos.encode(pdu).hex()
        if ours != theirs:
            failures.append("%s: ours %s, the client's %s" % (name, ours, theirs))
            continue
        decoded, used = qos.decode(bytes.fromhex(ours))
        want = dict(pdu)
        if name == "nack_600":
            want["items"] = want["items"][:512]
        if name == "probe_dummy":
            used += decoded["filler"]
        if comparable(decoded) != comparable(want) or used != len(ours) // 2:
            failures.append("%s: the client reads %r" % (name, decoded))
            continue
        back = subprocess.run([TOOL, "reencode", theirs], check=True, capture_output=True, text=True).stdout.strip()
        if back != theirs:
            failures.append("%s: our decoder gives back %s" % (name, back))
            continue
        passed += 1
    theirs = (qos.encode_header(300, 1) + qos.encode(TYPE_300)[2:]).hex()
    if built["type_300"] != theirs:
        failures.append("type 300: ours %s, the client's %s" % (built["type_300"], theirs))
    else:
        passed += 1
    for name, raw, code in REFUSED:
        try:
            qos.decode(bytes.fromhex(raw))
            failures.append("%s: the client takes it" % name)
            continue
        except qos.QosError as e:
            if e.code != code:
                failures.append("%s: the client says %d" % (name, e.code))
                continue
        ours = subprocess.run([TOOL, "reencode", raw], check=True, capture_output=True, text=True).stdout.strip()
        if ours != "error %d" % code:
            failures.append("%s: our decoder says %s" % (name, ours))
            continue
        passed += 1
    # Everything the receiver sends over a lossy run, read by the client: each pdu whole.
    sent = subprocess.run([TOOL, "receiver-pdus"], check=True, capture_output=True, text=True).stdout.split()
    kinds = set()
    for raw in sent:
        try:
            pdu, used = qos.decode(bytes.fromhex(raw))
        except qos.QosError as e:
            failures.append("the client cannot read a receiver pdu %s: %s" % (raw[:40], e))
            continue
        if used != len(raw) // 2:
            failures.append("the client leaves bytes of a receiver pdu %s" % raw[:40])
            continue
        kinds.add(pdu["type"])
    if not {0, 2, 56}.issubset(kinds):
        failures.append("the receiver sent only pdu types %r" % sorted(kinds))
    else:
        passed += 1
    for f in failures:
        print(f)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
