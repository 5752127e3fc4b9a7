// The OpenCL device the GPU processing layer runs on, with its capability record, and the
// rules that choose it.
//
// The product takes only a GPU on a platform whose name contains "intel", and of those only
// one fast and new enough for the embedded programs (rhqDevicePolicy::product). The test
// rules take the first device of any type on the first platform, provided it can build
// SPIR programs of OpenCL C 1.2: that lets PoCL's CPU device run the layer for real. Nothing
// but a test chooses them (rhqSetTestRuntime in rhq_platform.h).
#pragma once

#include <cstdint>

#include "codec/vpp/rhq_cl.h"

namespace ns_rhq {

struct rhqDevicePolicy {
    enum class rules : int32_t { product, test };
    rules rule = rules::product;
    // Test rules: the platform kind recorded for the chosen device, 2 (data moves by
    // mapping, as on an Intel GPU) or 3 (by blocking reads and writes).
    int32_t platform_kind = 2;
};

// Bits of the extension flags, one per extension text searched for.
namespace rhq_ext {
inline constexpr uint32_t intel_advanced_motion_estimation = 0x1;
inline constexpr uint32_t khr_spir = 0x8000;
}  // namespace rhq_ext

class rhqDevice {
public:
    rhqDevice(ns_util::krvCErrHelp* help, const rhqDevicePolicy& policy);
    rhqDevice(const rhqDevice&) = delete;
    rhqDevice& operator=(const rhqDevice&) = delete;

    void SetEntryPoints(const rhqEntryPoints* entryPoints) { entry_points = entryPoints; }

    // The first platform the rules take (a name containing "intel" for the product), with
    // the platform kind set; null when none is taken or a query fails.
    cl_platform_id ChoosePlatform();
    // The first device of the rules' type (a GPU for the product) becomes the device; false
    // when there is none or a query fails.
    bool ChooseDevice(cl_platform_id platform);
    // Fills the capability record: 0 or the code of the query that failed.
    krv_result QueryInfo();
    // Whether the record satisfies the rules.
    bool IsSuitable() const;

    // The capability record, in the order the layer keeps it.
    cl_device_id device_id = nullptr;
    char name[256] = {};
    char driver_version[256] = {};  // printed in every error line of the layer
    int32_t c_version_major = 0;
    int32_t c_version_minor = 0;
    uint32_t compute_units = 0;
    uint32_t clock_mhz = 0;
    uint32_t global_memory_mib = 0;
    uint32_t constant_buffer_kib = 0;
    uint32_t local_memory_kib = 0;
    uint32_t largest_allocation_mib = 0;
    uint32_t work_group_size = 0;
    uint32_t work_item_dimensions = 0;
    uint32_t work_item_sizes[3] = {};
    uint32_t native_vector_widths[6] = {};  // char, short, int, long, float, double
    uint32_t cache_line = 0;
    uint32_t cache_size_kib = 0;
    uint32_t extension_flags = 0;
    uint32_t unified_memory = 0;
    int32_t platform_kind = 0;  // 2 a taken platform, 3 platforms listed but none taken
    int32_t is64 = 0;           // 64-bit device addressing
    int32_t c_level = 0;        // 2 for OpenCL C 1.2 up to 2.0, 6 for 2.0 or later
    const rhqEntryPoints* entry_points = nullptr;
    ns_util::krvCErrHelp* error_helper = nullptr;

private:
    bool ProductRulesAccept() const;

    rhqDevicePolicy policy_;
};

// The OpenCL C level of a version text ("OpenCL C 1.2 ..."): 2, 6 or 0, with the numbers.
int32_t rhqParseCLevel(const char* text, int32_t* major, int32_t* minor);

}  // namespace ns_rhq
