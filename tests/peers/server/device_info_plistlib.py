"""Device information replies read by plistlib: the "/info" binary list with every TXT key
present and with none, its "pk" (the base64 text of the identity key that
python3-cryptography derives from the seed, the key the TXT "pk" names in hexadecimal), its
display record for a phone and for another sender, and the "/server-info" and "/stream.xml"
XML lists."""
import base64
import os
import plistlib
import sys

from pairing_driver import drive, hx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

EDID = bytes.fromhex(
    "20 ff ff ff ff ff ff 20 04 72 ff 03 20 20 20 20"
    "0b 19 01 03 80 3e 22 78 2e 08 a5 a2 57 4f a2 28"
    "0f 50 54 bf ef 80 81 c0 81 20 81 80 95 20 b3 20"
    "81 40 d1 c0 71 4f 04 74 20 30 f2 70 5a 80 b0 58"
    "8a 20 6d 55 21 20 20 1a 20 20 20 ff 20 20 20 20"
    "20 20 20 20 20 20 20 20 20 20 20 20 20 fd 20 17"
    "50 1e 63 1e 20 0a 20 20 20 20 20 20 20 20 20 fc"
    "20 41 63 65 72 20 42 32 38 36 48 4b 0a 20 01 e7"
    "02 03 29 f1 4f 90 01 02 03 04 05 11 12 13 1f 14"
    "06 07 20 22 23 09 07 07 83 01 20 20 6c 03 0c 20"
    "10 20 20 3c 20 20 40 01 03 0e 1f 20 80 51 20 1e"
    "30 40 80 37 20 6d 55 21 20 20 1c 02 3a 80 18 71"
    "38 2d 40 58 2c 45 20 6d 55 21 20 20 1e 20 20 20"
    "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"
    "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"
    "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 5c")
AUDIO_FORMATS = [{"audioInputFormats": 67108860, "audioOutputFormats": 67108860, "type": t} for t in (100, 101)]
AUDIO_LATENCIES = [{"audioType": "default", "inputLatencyMicros": 0, "outputLatencyMicros": 0, "type": t}
                   for t in (100, 101)]
ALWAYS = {"audioFormats", "audioLatencies", "displays", "keepAliveLowPower", "keepAliveSendStatsAsBody", "pk"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


seed = os.urandom(32)
identity = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
txt = {"deviceid": "0A:1B:2C:3D:4E:5F", "features": "0x5A7FFFF7,0x1E", "flags": "0x4c", "model": "AppleTV3,2",
       "pi": "2e388006-13ba-4041-9a67-25dd4a43d536", "srcvers": "220.68", "srvname": "Meeting Room", "vv": "2",
       "pk": identity.hex()}
airplay_txt, raop_txt = b"\x05vv=2\x0cfeatures=0x7", b"\x06cn=0,1"

full = [f"identity {seed.hex()}"] + [f"txt {hx(k.encode())} {hx(v.encode())}" for k, v in txt.items()]
full += [f"txt-raw {hx(airplay_txt)} {hx(raop_txt)}", f"info {hx(b'iPhone12,1')} 1170 2532 1920 1080",
         f"info {hx(b'MacBookPro16,1')} 1170 2532 1920 1080", f"server-info {hx(b'0A:1B:2C:3D:4E:5F:00:00')}",
         "stream-xml 2560 1440"]
got = drive(sys.argv[1], full)
phone, other = (plistlib.loads(bytes.fromhex(got[i])) for i in (len(txt) + 2, len(txt) + 3))

check(set(phone) == ALWAYS | {"txtAirPlay", "txtRAOP", "deviceID", "macAddress", "features", "model", "name", "pi",
                              "sourceVersion", "statusFlags", "vv"}, f"keys {sorted(phone)}")
check(phone["txtAirPlay"] == airplay_txt and phone["txtRAOP"] == raop_txt, "raw TXT records")
check(phone["audioFormats"] == AUDIO_FORMATS and phone["audioLatencies"] == AUDIO_LATENCIES, "audio")
check(phone["keepAliveLowPower"] is True and phone["keepAliveSendStatsAsBody"] is True, "keep-alive flags")
check(phone["deviceID"] == phone["macAddress"] == txt["deviceid"], "device id")
check(phone["features"] == 53057945591, f"features {phone['features']}")
check(phone["statusFlags"] == 0x4c, f"statusFlags {phone['statusFlags']}")
check((phone["model"], phone["name"], phone["pi"], phone["sourceVersion"], phone["vv"]) ==
      (txt["model"], txt["srvname"], txt["pi"], txt["srcvers"], txt["vv"]), "TXT strings")
pk = phone["pk"]
check(len(pk) == 44 and base64.b64decode(pk) == identity == bytes.fromhex(txt["pk"]), f"pk {pk!r}")

for reply, (w, h) in ((phone, (1170, 2532)), (other, (1920, 1080))):
    check(len(reply["displays"]) == 1, "one display")
    d = reply["displays"][0]
    edid = d.pop("edid")
    check(len(edid) == 352 and all(edid[i:i + 2] == b"\r\n" for i in (72, 146, 220, 294)) and
          base64.b64decode(edid) == EDID, f"edid {edid!r}")
    check(d == {"features": 14, "height": h, "heightPixels": h, "heightPhysical": 0, "widthPhysical": 0,
                "overscanned": True, "refreshRate": 1 / 30, "rotation": False,
                "uuid": "e5f7a68d-7b0f-4305-984b-974f677a150b", "width": w, "widthPixels": w}, f"display {d}")

server_info = plistlib.loads(bytes.fromhex(got[len(txt) + 4]))
check(list(server_info.items()) == [
    ("deviceid", "0A:1B:2C:3D:4E:5F:00:00"), ("features", 10743), ("macAddress", "0A:1B:2C:3D:4E:5F:00:00"),
    ("model", "AppleTV3,2"), ("osBuildVersion", "12H523"), ("protovers", "1.0"), ("srcvers", "220.68"),
    ("vv", 2)], f"server-info {server_info}")
stream = plistlib.loads(bytes.fromhex(got[len(txt) + 5]))
check(list(stream.items()) == [("width", 2560), ("height", 1440), ("overscanned", False),
                               ("refreshRate", 59.999999), ("version", "220.68")], f"stream.xml {stream}")

# No TXT at all; flags in hexadecimal as a signed 32-bit number, 0 without a leading digit.
bare = plistlib.loads(bytes.fromhex(drive(sys.argv[1], [f"identity {seed.hex()}", f"info {hx(b'iPad8,1')} 1 2 3 4"])[1]))
check(set(bare) == ALWAYS, f"keys without TXT {sorted(bare)}")
check(bare["displays"][0]["width"] == 1 and bare["displays"][0]["height"] == 2, "tablet display size")
for text, value in ((b"0xFFFFFFFC", -4), (b"4c", 0x4c), (b"0X1f", 0x1f), (b"-4", 0), (b" 4", 0), (b"zz", 0)):
    flags = drive(sys.argv[1], [f"txt {hx(b'flags')} {hx(text)}", "info - 1 2 3 4"])[1]
    got_flags = plistlib.loads(bytes.fromhex(flags))["statusFlags"]
    check(got_flags == value, f"flags {text!r} read as {got_flags}, not {value}")

for f in failures:
    print(f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
