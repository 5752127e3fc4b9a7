"""Slice headers the libx264 corpus does not carry, written bit by bit with python3-bitstring:
reference list modification of every kind (idc 0, 1 and 2), reference marking commands 1 to
6, long-term marking of an IDR picture, pic_order_cnt_type 1, and long ue values
(first_mb_in_slice, idr_pic_id). Each unit gets a little slice data after its header."""
import bitstring


def ue(v):
    return bitstring.Bits(ue=v)


def se(v):
    return bitstring.Bits(se=v)


def u(n, v):
    return bitstring.Bits(uint=v, length=n)


def nal(ref_idc, unit_type, bits, slice_data=False):
    rbsp = bitstring.BitArray(bits)
    if slice_data:
        rbsp.append(u(24, 0x5A5A5A))  # stands in for macroblock data
    rbsp.append("0b1")
    while len(rbsp) % 8:
        rbsp.append("0b0")
    payload = bytearray()
    zeros = 0
    for byte in rbsp.bytes:
        if zeros >= 2 and byte <= 3:
            payload.append(3)
            zeros = 0
        payload.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return b"\x00\x00\x00\x01" + bytes([ref_idc << 5 | unit_type]) + bytes(payload)


def sps(poc_type):
    b = bitstring.BitArray()
    b += u(8, 77) + u(8, 0) + u(8, 40) + ue(0)
    b += ue(4)  # log2_max_frame_num_minus4: 8 bits
    b += ue(poc_type)
    if poc_type == 0:
        b += ue(4)
    else:
        b += u(1, 0) + se(-2) + se(1) + ue(2) + se(2) + se(-3)
    b += ue(4) + u(1, 0) + ue(1023) + ue(79)  # 4 references, 16384 x 1280: first_mb_in_slice above 65535
    b += u(1, 1) + u(1, 1) + u(1, 0) + u(1, 0)
    return nal(3, 7, b)


def pps():
    b = bitstring.BitArray()
    b += ue(0) + ue(0) + u(1, 0) + u(1, 1) + ue(0) + ue(3) + ue(0) + u(1, 0) + u(2, 0)
    b += se(0) + se(0) + se(0) + u(1, 1) + u(1, 0) + u(1, 0)
    return nal(3, 8, b)


def slice_header(idr, ref_idc, first_mb, frame_num, poc_type, idr_id=0, refs=None, modification=(),
                 long_term=0, mmco=()):
    b = bitstring.BitArray()
    b += ue(first_mb) + ue(7 if idr else 5) + ue(0) + u(8, frame_num)
    if idr:
        b += ue(idr_id)
    if poc_type == 0:
        b += u(8, (2 * frame_num) % 256) + se(-1)  # the PPS sends delta_pic_order_cnt_bottom
    else:
        b += se(5) + se(-4)
    if not idr:
        b += u(1, refs is not None)
        if refs is not None:
            b += ue(refs)
        b += u(1, 1 if modification else 0)
        for idc, value in modification:
            b += ue(idc)
            if idc != 3:
                b += ue(value)
    if ref_idc:
        if idr:
            b += u(1, 0) + u(1, long_term)
        else:
            b += u(1, 1 if mmco else 0)
            for command in mmco:
                for value in command:
                    b += ue(value)
    b += se(-3) + ue(0) + se(2) + se(-2)
    return nal(ref_idc, 5 if idr else 1, b, slice_data=True)


def stream():
    out = bytearray()
    for poc_type in (0, 1):
        out += b"\x00\x00\x00\x01\x09\xf0"  # access unit delimiter
        out += sps(poc_type) + pps()
        out += slice_header(True, 3, 0, 0, poc_type, idr_id=65535, long_term=1)
        out += slice_header(True, 3, 70000, 0, poc_type, idr_id=65535, long_term=1)
        out += b"\x00\x00\x00\x01\x09\xf0"
        out += slice_header(False, 2, 0, 1, poc_type, refs=3,
                            modification=[(0, 0), (1, 255), (2, 7), (0, 3), (3, 0)],
                            mmco=[(1, 4), (2, 9), (3, 1, 2), (6, 3), (4, 4), (0,)])
        out += b"\x00\x00\x00\x01\x09\xf0"
        out += slice_header(False, 2, 0, 2, poc_type, modification=[(2, 0), (3, 0)], mmco=[(5,), (0,)])
        out += b"\x00\x00\x00\x01\x09\xf0"
        out += slice_header(False, 0, 0, 3, poc_type, refs=0)
    return bytes(out)
