/*
 * Turns SPIR binaries into built OpenCL programs for one device and keeps them in two lists until
 * they are released. Create picks the binary set, CreateFrom empties the lists and fills them
 * again in the set's order, and Build then compiles them in that order. The entry-point table
 * stored by CreateFrom serves the later Build and Release calls. The class declares no destructor,
 * so its owner has to call Release while the context and the run time still exist.
 */
#include "codec/vpp/rhq_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/util/krv_memory.h"
#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_rhq {

namespace {

constexpr krv_result kNoTable = 0xff1dffbf;
constexpr krv_result kNoContext = 0xff11ffbf;
constexpr krv_result kNoDevice = 0xff0effd0;
// In each site the line goes into the error report, the exception value is handed to rhqGuard and
// the failure value is returned to the caller.
constexpr rhqSite kCreateProgram{253, 0xff03ffc9, 0xff02ffc9};
constexpr rhqSite kBuildLogSize{322, 0xfec8ffc9, 0xfebdffc9};
constexpr rhqSite kBuildLogText{329, 0xfeb9ffc9, 0xfeb6ffc9};
constexpr int kBuildLogTag = 323;
constexpr int kBuildFailedLine = 341;
constexpr krv_result kBuildFailed = 0xfea7ffc9;
constexpr rhqSite kReleaseProgram{381, 0xfe83ffc9, 0xfe82ffc9};
constexpr size_t kReasonLimit = 31;

// The log's text before its first "error", at most 31 characters; empty when the log has
// no "error" or starts with it.
void ShortReason(const char* log, char (&reason)[kReasonLimit + 1]) {
    reason[0] = '\0';
    const char* error = std::strstr(log, "error");
    if (error == nullptr || error == log) return;
    const size_t length = std::min(static_cast<size_t>(error - log), kReasonLimit);
    std::memcpy(reason, log, length);
    reason[length] = '\0';
}

}  // namespace

rhqProgram::rhqProgram(rhqContext* context, rhqDevice* device, ns_util::krvCErrHelp* help)
    : context_(context), device_(device), error_helper_(help) {}

krv_result rhqProgram::Create(const rhqEntryPoints* entryPoints) {
    // Any is64 value other than 1 selects the 32-bit set.
    return CreateFrom(entryPoints, rhq_embedded_programs(device_->is64 == 1));
}

krv_result rhqProgram::CreateFrom(const rhqEntryPoints* entryPoints, const rhqProgramSet& set) {
    if (entryPoints == nullptr) return kNoTable;
    // Stored before Release, which calls the driver through this member.
    entry_points_ = entryPoints;
    // Without this a second creation would append to the old programs and shift the indexes that
    // Get takes.
    if (const krv_result rc = Release(); ns_util::krv_failed(rc)) return rc;

    // Only pointers and sizes are copied, so the set's bytes must stay in place while the programs
    // are created.
    binaries_[0].assign({set.background});
    binaries_[1].assign(std::begin(set.conversion), std::end(set.conversion));
    // Tested after the release, so a failure here leaves the object without programs.
    if (context_->Handle() == nullptr) return kNoContext;
    if (device_->device_id == nullptr) return kNoDevice;

    cl_device_id device = device_->device_id;
    for (int list = 0; list < 2; ++list) {
        for (const rhqBinary& binary : binaries_[list]) {
            cl_program made = nullptr;
            const cl_int status = rhqGuard(kCreateProgram.exception, [&] {
                cl_int error = CL_SUCCESS;
                size_t size = binary.size;
                const unsigned char* data = binary.data;
                made = entryPoints->clCreateProgramWithBinary(context_->Handle(), 1, &device, &size, &data, nullptr,
                                                              &error);
                return error;
            });
            if (status != CL_SUCCESS) {
                rhqReportStatus(error_helper_, kCreateProgram.line, status, device_->driver_version);
                return kCreateProgram.failure;
            }
            // Appending in binary order keeps the index equal to the binary's place in the set:
            // conversion[2] becomes Get(1, 2). After a later failure the programs made so far stay
            // listed until Release.
            programs_[list].push_back(made);
        }
    }
    return Build(device);
}

krv_result rhqProgram::Build(cl_device_id device) {
    char options[512];
    std::snprintf(options, sizeof(options), "%s", kRhqBuildOptions);
    const rhqEntryPoints* cl = entry_points_;
    for (int list = 0; list < 2; ++list) {
        for (size_t index = 0; index < programs_[list].size(); ++index) {
            cl_program program = programs_[list][index];
            // No callback is passed, so the call returns when the build is finished and its status
            // is final.
            const cl_int built = rhqGuard(kBuildFailed, [&] {
                return cl->clBuildProgram(program, 1, &device, options, nullptr, nullptr);
            });
            if (built == CL_SUCCESS) continue;

            size_t size = 0;
            cl_int status = rhqGuard(kBuildLogSize.exception, [&] {
                return cl->clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
            });
            if (status != CL_SUCCESS) {
                rhqReportStatus(error_helper_, kBuildLogSize.line, status, device_->driver_version);
                return kBuildLogSize.failure;
            }
            // The extra byte holds the terminator written below, whatever the driver counted in
            // the size.
            char* log = static_cast<char*>(ns_util::krv_aligned_malloc(size + 1, 0, kBuildLogTag));
            // A failed allocation skips the driver call and takes the same error path as a failed
            // query.
            status = log == nullptr ? CL_OUT_OF_HOST_MEMORY : rhqGuard(kBuildLogText.exception, [&] {
                return cl->clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log, nullptr);
            });
            if (status != CL_SUCCESS) {
                ns_util::krv_aligned_free(log);
                rhqReportStatus(error_helper_, kBuildLogText.line, status, device_->driver_version);
                return kBuildLogText.failure;
            }
            log[size] = '\0';
            char reason[kReasonLimit + 1];
            ShortReason(log, reason);
            error_helper_->Report(0, "[G];E;%d;%d,%s,%d %d,%s", kBuildFailedLine, built, reason, list,
                                  static_cast<int>(index), device_->driver_version);
            ns_util::krv_aligned_free(log);
            return kBuildFailed;
        }
    }
    return 0;
}

krv_result rhqProgram::Release() {
    for (std::vector<cl_program>& list : programs_) {
        while (!list.empty()) {
            const cl_int status =
                rhqGuard(kReleaseProgram.exception, [&] { return entry_points_->clReleaseProgram(list.front()); });
            // The handle leaves the list only after a successful release, so after a failure it is
            // still at the front and the next Release starts with it.
            if (status != CL_SUCCESS) {
                rhqReportStatus(error_helper_, kReleaseProgram.line, status, device_->driver_version);
                return kReleaseProgram.failure;
            }
            list.erase(list.begin());
        }
    }
    return 0;
}

cl_program rhqProgram::Get(int list, int index) const {
    // The list is tested first because it indexes the array on the same line. Get(0, 1) gives
    // null, since list 0 holds a single program.
    if (list < 0 || list > 1 || index < 0 || static_cast<size_t>(index) >= programs_[list].size()) return nullptr;
    return programs_[list][size_t(index)];
}

}  // namespace ns_rhq
