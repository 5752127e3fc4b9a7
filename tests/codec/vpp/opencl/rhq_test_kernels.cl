// A test program for the GPU layer: "Kernel_2" with the conversion kernels' arguments, so
// that the layer's kernel table finds it, adding RotateFlag to every byte of a single-plane
// picture (SizeData: width, height). One work-item per byte.
__kernel void Kernel_2(__global uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= SizeData.x || y >= SizeData.y) return;
    Dst0[y * DstPitch0 + x] = (uchar)(Src0[y * SrcPitch0 + x] + RotateFlag);
}
