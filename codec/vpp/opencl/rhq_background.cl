// The background extraction program: two matting kernels (a solid key colour, and a general
// backdrop through the fitted threshold table) that write the alpha matte and the per-block
// background flags, and two compositing kernels that smooth the matte and blend the person
// over a replacement background into I420, the second with colour-spill suppression.
//
// Every kernel takes the same leading arguments, in the order the GPU method sets them:
// the planar RGB source, the I420 output, the planar RGB background, the picture size, the
// method's parameter record (by value), and the alpha matte. A work-item covers a 2 × 2
// pixel block, a work-group 16 × 16 pixels.
//
// The kernels are declared with their arguments; their per-pixel work is not written yet,
// so launching one leaves every buffer as it was.

// The matting parameters: luminance band, chroma bounds, soft zone and key colour, then
// carried values the kernels do not read.
typedef struct {
    float p[11];
    int flags;
} ParamSetRecord;

// The spill-suppression key of the second compositing kernel.
typedef struct {
    int keyHue;
    int hueHalfWidths;
    int spillDirection[2];
    int spillPlanes[2];
    int chromaThreshold;
} ExtraInfoRecord;

__kernel void Kernel_1b(__global uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS,
                        __global uchar* pDstY, int nUOffset, int nVOffset, int iStrideY, int iStrideUV,
                        __global uchar* pBgdR, int iGOffset, int iBOffset, int iStrideB, int2 PicSize,
                        ParamSetRecord ParamSet, __global uchar* pAlphaStride, int iStrideA,
                        __global uchar* pIsBgdBlk) {}

__kernel void kernel_1m(__global uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS,
                        __global uchar* pDstY, int nUOffset, int nVOffset, int iStrideY, int iStrideUV,
                        __global uchar* pBgdR, int iGOffset, int iBOffset, int iStrideB, int2 PicSize,
                        ParamSetRecord ParamSet, __global uchar* pAlphaStride, int iStrideA,
                        __global uchar* pIsBgdBlk, __global int* pFittedFgBgLen) {}

__kernel void kernel_1s(__global uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS,
                        __global uchar* pDstY, int nUOffset, int nVOffset, int iStrideY, int iStrideUV,
                        __global uchar* pBgdR, int iGOffset, int iBOffset, int iStrideB, int2 PicSize,
                        ParamSetRecord Dummy, __global uchar* pAlphaStride, int iStrideA) {}

__kernel void kernel_1r(__global uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS,
                        __global uchar* pDstY, int nUOffset, int nVOffset, int iStrideY, int iStrideUV,
                        __global uchar* pBgdR, int iGOffset, int iBOffset, int iStrideB, int2 PicSize,
                        ExtraInfoRecord extraInfo, __global uchar* pAlphaStride, int iStrideA) {}
