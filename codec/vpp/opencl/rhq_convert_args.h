// The arguments of every conversion kernel into planar RGB, in the order the conversion
// method sets them: the source buffer with the offsets of its planes 1 and 2 and its
// strides, the destination buffer (R at Dst0, G and B at their offsets) with its strides,
// the source width and height, and the rotation in quarter turns clockwise.
#define RHQ_CONVERT_ARGS                                                                      \
    __global uchar *Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,     \
        __global uchar *Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1, \
        int2 SizeData, int RotateFlag
