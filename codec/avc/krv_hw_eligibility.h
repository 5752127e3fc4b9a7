// Whether this machine's graphics chip and processor may decode H.264 on the GPU: a fixed
// list of chips and processors known to be unsuitable, read from the first adapter's
// descriptor string and the processor's brand text.
#pragma once

#include <cstdint>
#include <string>

#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

// What the graphics layer reports of an adapter.
struct krvGpuIdentifier {
    std::string description;
    uint16_t driverVersion[4];  // most significant first
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subSysId;
    uint32_t revision;
};

// "description;a.b.c.d;v-VENDOR;d-DEVICE;s-SUBSYS;r-REV", the last four in hexadecimal
// without leading zeros, lower-cased, at most 255 characters.
std::string krv_gpu_descriptor(const krvGpuIdentifier& adapter);

// The list's verdict on a descriptor and a brand text (any case): 0 allowed, error 1 denied.
// An AMD GX-4xx or GX-2xx processor allows any chip; Intel HD Graphics numbered 1001..3999
// or without a number and GeForce chips numbered below 600 are denied, other Intel and
// NVIDIA chips allowed, any other maker's chip denied.
krv_result krv_gpu_block_list_verdict(const std::string& descriptor, const std::string& cpu_brand);

}  // namespace ns_avc
