// The RGB conversion program: packed RGB, planar RGB and I420 into one another, three of
// them with a vertical flip. The process carries the program and builds it with the others,
// but never makes a kernel of it.

__kernel void Kernel_8(__global uchar* Src0, int SrcPitch0, __global uchar* Dst0, int nDstOffset1,
                       int nDstOffset2, int DstPitch0, int2 SizeData, int FlipFlag) {}  // packed → planar RGB

__kernel void Kernel_9(__global uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0,
                       __global uchar* Dst0, int DstPitch0, int2 SizeData, int FlipFlag) {}  // planar → packed RGB

__kernel void Kernel_10(__global uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                        __global uchar* Dst0, int DstPitch0, int2 SizeData, int FlipFlag) {}  // I420 → packed RGB

__kernel void Kernel_11(__global uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0,
                        __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                        int2 SizeData) {}  // planar RGB → I420
