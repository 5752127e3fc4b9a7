// The 4:2:0 conversion program: I420, NV12, NV21 and YV12 into planar RGB (R at Dst0, G and
// B at their offsets), with an optional rotation by quarter turns. A work-item converts 8
// adjacent pixels on two rows; a work-group is 8 × 8 work-items.
//
// The kernels are declared with their arguments; their per-pixel work is not written yet,
// so launching one leaves every buffer as it was.

#include "rhq_convert_args.h"

__kernel void Kernel_2(RHQ_CONVERT_ARGS) {}  // I420
__kernel void Kernel_3(RHQ_CONVERT_ARGS) {}  // NV12
__kernel void Kernel_4(RHQ_CONVERT_ARGS) {}  // NV21
__kernel void Kernel_5(RHQ_CONVERT_ARGS) {}  // YV12
