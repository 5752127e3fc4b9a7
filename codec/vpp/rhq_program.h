// The GPU processing layer's programs: the SPIR binaries carried in the library, one set
// per device address width, and the program objects built from them on the platform's
// context for its device.
//
// List 0 holds the background extraction program, list 1 the three conversion programs,
// always in this order; a kernel is looked up by its list and index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/vpp/rhq_cl.h"

namespace ns_rhq {

class rhqContext;
class rhqDevice;

struct rhqBinary {
    const uint8_t* data;
    size_t size;
};

struct rhqProgramSet {
    rhqBinary background;     // "Kernel_1b", "kernel_1m", "kernel_1s", "kernel_1r"
    rhqBinary conversion[3];  // "Kernel_2" to "Kernel_5"; "Kernel_6", "Kernel_7"; "Kernel_8" to "Kernel_11"
};

// The embedded set for 64-bit (spir64) or 32-bit (spir) device addressing.
const rhqProgramSet& rhq_embedded_programs(bool is64);

// Exactly the options every program is built with.
inline constexpr char kRhqBuildOptions[] = "-cl-std=CL1.2 -cl-mad-enable -cl-fast-relaxed-math";

class rhqProgram {
public:
    rhqProgram(rhqContext* context, rhqDevice* device, ns_util::krvCErrHelp* help);
    rhqProgram(const rhqProgram&) = delete;
    rhqProgram& operator=(const rhqProgram&) = delete;

    // Creates and builds the programs of the embedded set that fits the device.
    krv_result Create(const rhqEntryPoints* entryPoints);
    // The same from another set (tests bring programs of their own).
    krv_result CreateFrom(const rhqEntryPoints* entryPoints, const rhqProgramSet& set);
    // Builds every program for the device: 0, or the code of the first that fails, whose
    // build log's text before its first "error" goes into the error line.
    krv_result Build(cl_device_id device);
    // Releases the programs, list 0 first; a failure leaves the rest.
    krv_result Release();

    // The program of list `list` at `index`, or null.
    cl_program Get(int list, int index) const;
    rhqDevice* Device() const { return device_; }

private:
    std::vector<cl_program> programs_[2];
    rhqContext* context_;
    rhqDevice* device_;
    const rhqEntryPoints* entry_points_ = nullptr;
    ns_util::krvCErrHelp* error_helper_;
    std::vector<rhqBinary> binaries_[2];
};

}  // namespace ns_rhq
