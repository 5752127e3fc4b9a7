"""The RTP and RTCP builders against tshark's dissectors.

The tool writes an RTP packet with one-byte header extensions and an RTCP compound of SR, RR,
SDES, BYE, APP, generic NACK and PLI from fixed inputs; each is wrapped as UDP (to port 5004
and 5005) by text2pcap and dissected by tshark. Every field must equal the builder's input,
which this script holds on its own.
"""
import os
import shutil
import subprocess
import sys
import tempfile

RTP_FIELDS = {
    "rtp.version": "2", "rtp.padding": "0", "rtp.ext": "1", "rtp.cc": "0", "rtp.marker": "1",
    "rtp.p_type": "99", "rtp.seq": "4660", "rtp.timestamp": "90000", "rtp.ssrc": "0x00001234",
    "rtp.ext.profile": "0xbede", "rtp.ext.len": "4",
    "rtp.ext.rfc5285.id": "3,6,7", "rtp.ext.rfc5285.len": "6,4,1",
    # element 3: no FEC bits; start, end, type 1, layer 2; frame 258, reference 257.
    # element 6: 1920 x 1080. element 7: stream 0.
    "rtp.ext.rfc5285.data": "00e201020101,07800438,00",
    "data.data": "6588840021ff",
}

RTCP_FIELDS = {
    "rtcp.pt": "200,201,202,203,204,205,206",
    "rtcp.senderssrc": "0x00001234,0x00009abc,0x0000000a,0x0000000a",
    "rtcp.timestamp.ntp.msw": "3777185127", "rtcp.timestamp.ntp.lsw": "2309737967",
    "rtcp.timestamp.rtp": "90000", "rtcp.sender.packetcount": "100", "rtcp.sender.octetcount": "120000",
    # The report block in the SR and the RR, then the BYE's and the APP's SSRC.
    "rtcp.ssrc.identifier": "0x00005678,0x00005678,0x00001234,0x00001234,0x00001234",
    "rtcp.ssrc.fraction": "5,5", "rtcp.ssrc.cum_nr": "10,10", "rtcp.ssrc.ext_high": "70000,70000",
    "rtcp.ssrc.jitter": "33,33", "rtcp.ssrc.lsr": "286335522,286335522", "rtcp.ssrc.dlsr": "13107,13107",
    "rtcp.sdes.text": "miravon,bye",
    "rtcp.app.subtype": "3", "rtcp.app.name": "mira", "rtcp.app.data": "0102030405060708",
    # tshark lists the NACK's packet id and the ones its bitmask marks lost.
    "rtcp.rtpfb.fmt": "1", "rtcp.rtpfb.nack_pid": "16,17,32", "rtcp.rtpfb.nack_blp": "0x8001",
    "rtcp.psfb.fmt": "1", "rtcp.mediassrc": "0x0000000b,0x0000000b",
}


def dissect(tshark, text2pcap, work, name, data, port, fields):
    dump = os.path.join(work, name + ".txt")
    with open(dump, "w") as f:
        for at in range(0, len(data), 16):
            f.write("%06x %s\n" % (at, " ".join("%02x" % b for b in data[at:at + 16])))
    pcap = os.path.join(work, name + ".pcap")
    subprocess.run([text2pcap, "-q", "-u", "40000,%d" % port, dump, pcap], check=True)
    cmd = [tshark, "-r", pcap, "-d", "udp.port==5004,rtp", "-d", "udp.port==5005,rtcp",
           # Dynamic type 99 is ours; without this tshark guesses RFC 2198 redundancy.
           "-d", "rtp.pt==99,data", "-T", "fields", "-E", "separator=\t"]
    for field in fields:
        cmd += ["-e", field]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.rstrip("\n")
    got = dict(zip(fields, out.split("\t")))
    bad = 0
    for field, want in fields.items():
        if got.get(field) != want:
            print("%s %s: tshark reads %r, the builder was given %r" % (name, field, got.get(field), want))
            bad += 1
    return bad


def main():
    tool = sys.argv[1]
    tshark, text2pcap = shutil.which("tshark"), shutil.which("text2pcap")
    if not tshark or not text2pcap:
        print("peer unavailable: tshark or text2pcap is not installed")
        return 77
    built = dict(line.split() for line in subprocess.run([tool, "build"], check=True, capture_output=True,
                                                         text=True).stdout.splitlines())
    with tempfile.TemporaryDirectory() as work:
        bad = dissect(tshark, text2pcap, work, "rtp", bytes.fromhex(built["rtp"]), 5004, RTP_FIELDS)
        bad += dissect(tshark, text2pcap, work, "rtcp", bytes.fromhex(built["rtcp"]), 5005, RTCP_FIELDS)
    print("%d passed, %d failed" % (len(RTP_FIELDS) + len(RTCP_FIELDS) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
