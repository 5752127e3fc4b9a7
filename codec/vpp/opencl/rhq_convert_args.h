// What every conversion kernel into planar RGB shares: its arguments, in the order the
// conversion method sets them (the source buffer with the offsets of its planes 1 and 2 and
// its strides, the destination buffer, R at Dst0 and G and B at their offsets, with its
// strides, the source width and height, and the rotation in quarter turns clockwise), and
// the placement of one converted pixel by that rotation.
#define RHQ_CONVERT_ARGS                                                                      \
    __global uchar *Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,     \
        __global uchar *Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1, \
        int2 SizeData, int RotateFlag

// A converted value: + 0.5, truncated, saturated.
uchar rhq_saturate(float value) {
    return convert_uchar_sat((int)(value + 0.5f));
}

// Writes the pixel of source position (x, y) of a W × H source where the rotation puts it:
// 0 in place, 1 a quarter turn clockwise, 2 a half turn, 3 a quarter turn counter-clockwise.
void rhq_store_rotated(__global uchar* dst0, int offset1, int offset2, int pitch0, int pitch1, int2 size,
                              int rotation, int x, int y, uchar r, uchar g, uchar b) {
    int dx = x;
    int dy = y;
    if (rotation == 1) {
        dx = size.y - 1 - y;
        dy = x;
    } else if (rotation == 2) {
        dx = size.x - 1 - x;
        dy = size.y - 1 - y;
    } else if (rotation == 3) {
        dx = y;
        dy = size.x - 1 - x;
    }
    dst0[dy * pitch0 + dx] = r;
    dst0[offset1 + dy * pitch1 + dx] = g;
    dst0[offset2 + dy * pitch1 + dx] = b;
}
