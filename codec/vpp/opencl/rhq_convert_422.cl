// The packed 4:2:2 conversion program: YUYV and UYVY into planar RGB, with an optional
// rotation by quarter turns. A work-item converts 8 adjacent pixels of one row; a
// work-group is 8 × 8 work-items over 64 × 8 pixels.
//
// Chroma is interpolated horizontally only (3 quarters of the nearest sample and 1 of the
// next towards the pixel, clamped to the row); luma is full range.

#include "rhq_convert_args.h"

// The interpolated chroma at pixel x of a row of packed pairs, the sample `at` bytes into
// each 4-byte group of a row of cw groups.
int rhq_chroma_422(__global const uchar* row, int at, int cw, int x) {
    const int cx = x >> 1;
    const int nx = clamp((x & 1) != 0 ? cx + 1 : cx - 1, 0, cw - 1);
    return (3 * row[cx * 4 + at] + row[nx * 4 + at] + 2) >> 2;
}

void rhq_convert_422(__global uchar* Src0, int SrcPitch0, int y_at, int u_at, int v_at, __global uchar* Dst0,
                            int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1, int2 SizeData,
                            int RotateFlag) {
    const int width = SizeData.x;
    const int cw = (width + 1) >> 1;
    const int x0 = (int)get_global_id(0) * 8;
    const int y = (int)get_global_id(1);
    if (y >= SizeData.y) return;
    __global const uchar* row = Src0 + y * SrcPitch0;
    for (int i = 0; i < 8; ++i) {
        const int x = x0 + i;
        if (x >= width) break;
        const float luma = row[(x >> 1) * 4 + y_at + (x & 1) * 2];
        const float u = (float)(rhq_chroma_422(row, u_at, cw, x) - 128);
        const float v = (float)(rhq_chroma_422(row, v_at, cw, x) - 128);
        const uchar r = rhq_saturate(luma + 1.4f * v);
        const uchar g = rhq_saturate(luma - 0.343f * u - 0.711f * v);
        const uchar b = rhq_saturate(luma + 1.765f * u);
        rhq_store_rotated(Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1, SizeData, RotateFlag, x, y, r, g, b);
    }
}

__kernel void Kernel_6(RHQ_CONVERT_ARGS) {  // YUYV: Y0 U Y1 V
    rhq_convert_422(Src0, SrcPitch0, 0, 1, 3, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1, SizeData,
                    RotateFlag);
}

__kernel void Kernel_7(RHQ_CONVERT_ARGS) {  // UYVY: U Y0 V Y1
    rhq_convert_422(Src0, SrcPitch0, 1, 0, 2, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1, SizeData,
                    RotateFlag);
}
