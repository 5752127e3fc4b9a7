// The 4:2:0 conversion program: I420, NV12, NV21 and YV12 into planar RGB (R at Dst0, G and
// B at their offsets), with an optional rotation by quarter turns. A work-item converts 8
// adjacent pixels on two rows; a work-group is 8 × 8 work-items over 64 × 16 pixels.
//
// Chroma is brought to full resolution by the 2× bilinear interpolation of centred samples
// (9, 3, 3, 1 sixteenths of the nearest sample, its horizontal and vertical neighbours
// towards the pixel and the diagonal one), with sample coordinates clamped to the plane;
// luma is full range.

#include "rhq_convert_args.h"

// Where the chroma samples of a layout lie: U and V planes with their own stride (step 1),
// or one interleaved plane (step 2) with U and V `u` and `v` bytes into each pair.
typedef struct {
    int u_offset;
    int v_offset;
    int step;
} chroma_layout;

// The interpolated chroma value at luma position (x, y) of a plane of cw × ch samples.
int rhq_chroma_420(__global const uchar* plane, int pitch, int step, int cw, int ch, int x, int y) {
    const int cx = x >> 1;
    const int cy = y >> 1;
    const int nx = clamp((x & 1) != 0 ? cx + 1 : cx - 1, 0, cw - 1);
    const int ny = clamp((y & 1) != 0 ? cy + 1 : cy - 1, 0, ch - 1);
    const int near = plane[cy * pitch + cx * step];
    const int side = plane[cy * pitch + nx * step];
    const int vertical = plane[ny * pitch + cx * step];
    const int diagonal = plane[ny * pitch + nx * step];
    return (9 * near + 3 * side + 3 * vertical + diagonal + 8) >> 4;
}

void rhq_convert_420(__global uchar* Src0, int SrcPitch0, int SrcPitch1, chroma_layout layout,
                            __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                            int2 SizeData, int RotateFlag) {
    const int width = SizeData.x;
    const int height = SizeData.y;
    const int cw = (width + 1) >> 1;
    const int ch = (height + 1) >> 1;
    const int x0 = (int)get_global_id(0) * 8;
    const int y0 = (int)get_global_id(1) * 2;
    __global const uchar* u_plane = Src0 + layout.u_offset;
    __global const uchar* v_plane = Src0 + layout.v_offset;
    for (int row = 0; row < 2; ++row) {
        const int y = y0 + row;
        if (y >= height) return;
        for (int i = 0; i < 8; ++i) {
            const int x = x0 + i;
            if (x >= width) break;
            const float luma = Src0[y * SrcPitch0 + x];
            const float u = (float)(rhq_chroma_420(u_plane, SrcPitch1, layout.step, cw, ch, x, y) - 128);
            const float v = (float)(rhq_chroma_420(v_plane, SrcPitch1, layout.step, cw, ch, x, y) - 128);
            const uchar r = rhq_saturate(luma + 1.3984375f * v);
            const uchar g = rhq_saturate(luma - 0.34375f * u - 0.7109375f * v);
            const uchar b = rhq_saturate(luma + 1.7734375f * u);
            rhq_store_rotated(Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1, SizeData, RotateFlag, x, y, r, g,
                              b);
        }
    }
}

__kernel void Kernel_2(RHQ_CONVERT_ARGS) {  // I420
    const chroma_layout layout = {nSrcOffset1, nSrcOffset2, 1};
    rhq_convert_420(Src0, SrcPitch0, SrcPitch1, layout, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1,
                    SizeData, RotateFlag);
}

__kernel void Kernel_3(RHQ_CONVERT_ARGS) {  // NV12
    const chroma_layout layout = {nSrcOffset1, nSrcOffset1 + 1, 2};
    rhq_convert_420(Src0, SrcPitch0, SrcPitch1, layout, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1,
                    SizeData, RotateFlag);
}

__kernel void Kernel_4(RHQ_CONVERT_ARGS) {  // NV21
    const chroma_layout layout = {nSrcOffset1 + 1, nSrcOffset1, 2};
    rhq_convert_420(Src0, SrcPitch0, SrcPitch1, layout, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1,
                    SizeData, RotateFlag);
}

__kernel void Kernel_5(RHQ_CONVERT_ARGS) {  // YV12
    const chroma_layout layout = {nSrcOffset2, nSrcOffset1, 1};
    rhq_convert_420(Src0, SrcPitch0, SrcPitch1, layout, Dst0, nDstOffset1, nDstOffset2, DstPitch0, DstPitch1,
                    SizeData, RotateFlag);
}
