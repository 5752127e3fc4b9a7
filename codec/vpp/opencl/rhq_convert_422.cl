// The packed 4:2:2 conversion program: YUYV and UYVY into planar RGB, with an optional
// rotation by quarter turns. A work-group is 8 × 8 work-items over 64 × 8 pixels.
//
// The kernels are declared with their arguments; their per-pixel work is not written yet,
// so launching one leaves every buffer as it was.

#include "rhq_convert_args.h"

__kernel void Kernel_6(RHQ_CONVERT_ARGS) {}  // YUYV
__kernel void Kernel_7(RHQ_CONVERT_ARGS) {}  // UYVY
