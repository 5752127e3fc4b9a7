"""The command line of the test sender."""
import argparse
import os
import re
import sys
import tempfile

from . import errors, intrude
from .codes import CodeSource
from .discover import discover
from .errors import SenderError
from .rtsp import Trace
from .session import Media, Output, Session

DESCRIPTION = """\
A test AirPlay sender for the Miravon receiver: it runs one whole mirroring and audio session
(GET /info; with a pairing code in force /pair-pin-start and the three /pair-setup-pin steps;
/pair-verify; the SETUPs; RECORD; the mirroring stream of an H.264 clip together with ALAC
or L16 audio over RTP; SET_PARAMETER; TEARDOWN) and prints what it sent, one line per item,
on standard output. The session key reaches the receiver in the "test-envelope" form, so the
receiver's settings must select that stream-key module.

The receiver is found by its AirPlay announcement (--discover) or given by address (--host).
Without --video or --sound it makes a test-pattern clip and a two-tone sound with ffmpeg.
L16 audio is sent as 16-bit little-endian samples, the order the receiver plays them in.

Instead of a session it can play hosts that never had the code, from loopback addresses of
their own (--hosts, --from): --occupy holds connections that ask for /info again and again,
--guess makes wrong proofs of the code; each prints one line per connection or proof."""

EPILOG = """\
exit codes:
  0  the session ran to its end (--occupy, --guess: the run did, whatever the receiver answered)
  2  bad arguments
  3  the receiver could not be reached, or it closed a connection
  4  the receiver's answer was missing, late or not what the protocol says
  5  pairing failed (a wrong code, a signature or key that does not hold), or with
     --skip-pairing the receiver refused a request
  6  no pairing code arrived in time, or none was given when the receiver asked for one
  7  the clip or the sound could not be made or read (ffmpeg)"""


def size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m or not (16 <= int(m.group(1)) <= 4096 and 16 <= int(m.group(2)) <= 4096):
        raise argparse.ArgumentTypeError("a size WIDTHxHEIGHT between 16 and 4096, e.g. 320x240")
    return int(m.group(1)), int(m.group(2))


def bounded(kind, low, high):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: '{text}'")
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is not between {low} and {high}")
        return value
    return parse


def parser():
    p = argparse.ArgumentParser(prog="airplay-sender", description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    net = p.add_argument_group("receiver")
    net.add_argument("--host", default="127.0.0.1", help="the receiver's address (default 127.0.0.1)")
    net.add_argument("--port", type=bounded(int, 1, 65535), default=7000, help="control port (default 7000)")
    net.add_argument("--discover", nargs="?", const="", metavar="NAME",
                     help="find the receiver by its AirPlay announcement (mDNS): the one called NAME, "
                          "or the first one seen; replaces --host and --port")
    net.add_argument("--mdns-interface", metavar="ADDRESS",
                     help="browse only on the interface with this IPv4 address (e.g. 127.0.0.1)")
    net.add_argument("--discover-timeout", type=bounded(float, 0.1, 600), default=10.0,
                     help="seconds to wait for the announcement (default 10)")
    net.add_argument("--mirror-path", choices=("stream", "data-port"), default="stream",
                     help="stream (default): POST /stream on the mirroring port, the stream right behind "
                          "it; data-port: the stream alone on the dataPort of the mirroring SETUP")
    net.add_argument("--mirror-port", type=bounded(int, 1, 65535), default=7100,
                     help="mirroring port of the stream path (default 7100)")
    net.add_argument("--timeout", type=bounded(float, 0.1, 600), default=10.0,
                     help="seconds to wait for each answer (default 10)")
    net.add_argument("--from", dest="source", metavar="ADDRESS",
                     help="the address the sender's connections and datagrams come from: another loopback "
                          "address (127.0.0.2 ...) plays another host (default: the system's choice)")
    pin = p.add_argument_group("pairing code")
    pin.add_argument("--pin", choices=("auto", "yes", "no"), default="auto",
                     help="run the code steps: auto = when the receiver challenges OPTIONS (default)")
    pin.add_argument("--skip-pairing", action="store_true",
                     help="act as a sender that never had the code: no code steps, pair-verify with a fresh "
                          "key, and every request and stream sent even when the receiver refuses one; each "
                          "refusal is printed ('refused what=... status=...') and the run ends with exit "
                          "code 5 when there was any")
    pin.add_argument("--code", help="the code the receiver shows (other users can read a command line: "
                                     "prefer --code-from)")
    pin.add_argument("--code-from", metavar="PATH",
                     help="read the code from a file, a named pipe or '-' (standard input): the last line "
                          "'pairing-code NNNN' or 'NNNN' written after /pair-pin-start")
    pin.add_argument("--code-timeout", type=bounded(float, 0.1, 3600), default=30.0,
                     help="seconds to wait for the code (default 30)")
    md = p.add_argument_group("media")
    md.add_argument("--video", metavar="PATH",
                    help="H.264 Annex-B clip to mirror, or 'none' for no mirroring (default: a test pattern)")
    md.add_argument("--size", type=size, default=(320, 240), help="size of the made clip (default 320x240)")
    md.add_argument("--fps", type=bounded(float, 1, 240),
                    help="frame rate (default: the clip's as ffprobe reads it, 30 for the made clip)")
    md.add_argument("--seconds", type=bounded(float, 0.1, 600), default=3.0,
                    help="length of the made clip and sound (default 3)")
    md.add_argument("--audio", choices=("alac", "l16", "none"), default="alac",
                    help="audio codec, or none (default alac: 352-sample frames)")
    md.add_argument("--sound", metavar="PATH", help="sound file to send (any format ffmpeg reads)")
    md.add_argument("--keep-media", metavar="DIR", help="make the clip and sound in DIR and keep them")
    md.add_argument("--speed", type=bounded(float, 0, 100), default=1.0,
                    help="pace: 1 real time (default), 2 twice as fast, 0 as fast as possible")
    ses = p.add_argument_group("session")
    ses.add_argument("--model", default="iPhone10,6", help="the sender model announced in SETUP")
    ses.add_argument("--os-build", default="17A577", help="the sender build announced in SETUP")
    ses.add_argument("--stream-connection-id", type=bounded(int, -(1 << 63), (1 << 63) - 1),
                     default=int.from_bytes(os.urandom(7), "big") + 1,
                     help="streamConnectionID of the mirroring SETUP (default random)")
    ses.add_argument("--spf", type=bounded(int, 1, 1 << 20), default=352,
                     help="the audio SETUP's 'spf' (default 352)")
    ses.add_argument("--volume", type=bounded(float, -144, 0), default=-15.0,
                     help="SET_PARAMETER volume in dB (default -15)")
    ses.add_argument("--title", default="Test Tone", help="now-playing title")
    ses.add_argument("--artist", default="Miravon", help="now-playing artist")
    ses.add_argument("--album", default="", help="now-playing album (default none)")
    ses.add_argument("--hold", type=bounded(float, 0, 3600), default=0.0,
                     help="seconds to keep the session up after streaming, before TEARDOWN")
    ses.add_argument("--older-stream", action="store_true",
                     help="mirror as older senders do: no SETUP of the mirroring stream, and a POST /stream "
                          "that names no streamConnectionID but the session id of the sender's pair-verify "
                          "(X-Apple-Session-ID); with --mirror-path stream")
    bad = p.add_argument_group("hosts without the code (instead of a session)")
    bad.add_argument("--hosts", type=bounded(int, 1, 250), default=1,
                     help="play this many hosts, the loopback addresses from --from on (127.0.0.2 when --from "
                          "is not given), with --occupy or --guess (default 1)")
    bad.add_argument("--occupy", type=bounded(int, 1, 64), metavar="N",
                     help="open N control connections from each host, each asking GET /info every --ask-every "
                          "seconds, for --for seconds; prints 'occupy host=... connection=... status=...' when one "
                          "is first answered and '... closed after=...s' when the receiver closes it")
    bad.add_argument("--ask-every", type=bounded(float, 0.1, 600), default=20.0,
                     help="seconds between the /info requests of --occupy (default 20)")
    bad.add_argument("--for", dest="duration", type=bounded(float, 0.1, 86400), default=60.0,
                     help="seconds --occupy holds its connections (default 60)")
    bad.add_argument("--guess", type=bounded(int, 1, 100000), metavar="N",
                     help="make N proofs of the code (the proof step of /pair-setup-pin), the hosts in turn, "
                          "with the codes from --first-guess on; prints 'guess index=... host=... code=... "
                          "status=... seconds=...' for each, and 'guess found code=...' when one holds (raise "
                          "--timeout: the receiver holds a proof back after wrong ones)")
    bad.add_argument("--first-guess", type=bounded(int, 0, 9999), default=0,
                     help="the first code --guess tries (default 0000)")
    p.add_argument("-v", "--verbose", action="store_true", help="trace every request and answer on standard error")
    return p


def run_session(opts, say):
    codes = CodeSource(opts.code, opts.code_from, opts.code_timeout)
    codes.open()
    announcement = None
    if opts.discover is not None:
        announcement = discover(opts.discover, opts.mdns_interface, opts.discover_timeout)
        opts.host, opts.port = announcement.host, announcement.port
        key = announcement.identity()
        say(f"discovered name={announcement.instance!r} host={opts.host} port={opts.port} "
            f"pin={announcement.txt.get('pin', '0')} pk={key.hex() if key else 'none'}")
    with tempfile.TemporaryDirectory(prefix="airplay-sender-") as scratch:
        if opts.keep_media:
            os.makedirs(opts.keep_media, exist_ok=True)
        media_ = Media(opts, opts.keep_media or scratch, say)
        Session(opts, media_, codes, say, Trace(opts.verbose), announcement).run()


def main(argv=None):
    opts = parser().parse_args(argv)
    if opts.video and opts.video.lower() == "none":
        opts.video = "none"
    if opts.code is not None and not re.fullmatch(r"\d{4,8}", opts.code):
        print("airplay-sender: --code takes 4 to 8 digits", file=sys.stderr)
        return errors.BAD_ARGUMENTS
    if opts.video == "none" and opts.audio == "none":
        print("airplay-sender: nothing to send (--video none and --audio none)", file=sys.stderr)
        return errors.BAD_ARGUMENTS
    if opts.occupy and opts.guess:
        print("airplay-sender: --occupy and --guess are runs of their own: one at a time", file=sys.stderr)
        return errors.BAD_ARGUMENTS
    if opts.hosts > 1 and not (opts.occupy or opts.guess):
        print("airplay-sender: --hosts plays several hosts for --occupy or --guess; a session comes from one",
              file=sys.stderr)
        return errors.BAD_ARGUMENTS
    if opts.older_stream and opts.mirror_path != "stream":
        print("airplay-sender: --older-stream is a road of --mirror-path stream", file=sys.stderr)
        return errors.BAD_ARGUMENTS
    say = Output()
    try:
        if opts.occupy or opts.guess:
            return (intrude.occupy if opts.occupy else intrude.guess)(opts, say, Trace(opts.verbose))
        run_session(opts, say)
    except SenderError as e:
        say(f"failed code={e.code}")
        print(f"airplay-sender: {e}", file=sys.stderr)
        return e.code
    except KeyboardInterrupt:
        print("airplay-sender: interrupted", file=sys.stderr)
        return 130
    return errors.OK
