// The GPU processing layer's view of the OpenCL run time: the 39 entry points it resolves
// by name when it loads the run time, each call made through that table only, and the
// guard every call runs under.
//
// The run time is foreign code. A call that raises instead of returning (a driver fault;
// the test run time raises on purpose) counts as having answered the call site's substitute
// code, which then takes the site's ordinary failure path: reported with the site's line
// number and mapped to the site's result. No exception leaves the layer.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_result.h"

namespace ns_rhq {

using ns_util::krv_result;

// The entry points in table order; every one is required when the run time loads.
struct rhqEntryPoints {
    decltype(&::clBuildProgram) clBuildProgram;
    decltype(&::clCreateBuffer) clCreateBuffer;
    decltype(&::clCreateCommandQueue) clCreateCommandQueue;
    decltype(&::clCreateContextFromType) clCreateContextFromType;
    decltype(&::clCreateKernel) clCreateKernel;
    decltype(&::clCreateProgramWithBinary) clCreateProgramWithBinary;
    decltype(&::clCreateProgramWithSource) clCreateProgramWithSource;
    decltype(&::clEnqueueCopyBuffer) clEnqueueCopyBuffer;
    decltype(&::clEnqueueMapBuffer) clEnqueueMapBuffer;
    decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
    decltype(&::clEnqueueReadBuffer) clEnqueueReadBuffer;
    decltype(&::clEnqueueUnmapMemObject) clEnqueueUnmapMemObject;
    decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer;
    decltype(&::clFlush) clFlush;
    decltype(&::clGetCommandQueueInfo) clGetCommandQueueInfo;
    decltype(&::clGetContextInfo) clGetContextInfo;
    decltype(&::clGetDeviceIDs) clGetDeviceIDs;
    decltype(&::clGetDeviceInfo) clGetDeviceInfo;
    decltype(&::clGetPlatformIDs) clGetPlatformIDs;
    decltype(&::clGetPlatformInfo) clGetPlatformInfo;
    decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo;
    decltype(&::clGetProgramInfo) clGetProgramInfo;
    decltype(&::clReleaseCommandQueue) clReleaseCommandQueue;
    decltype(&::clReleaseContext) clReleaseContext;
    decltype(&::clReleaseEvent) clReleaseEvent;
    decltype(&::clReleaseKernel) clReleaseKernel;
    decltype(&::clReleaseMemObject) clReleaseMemObject;
    decltype(&::clReleaseProgram) clReleaseProgram;
    decltype(&::clSetKernelArg) clSetKernelArg;
    decltype(&::clWaitForEvents) clWaitForEvents;
    decltype(&::clCreateContext) clCreateContext;
    decltype(&::clGetKernelInfo) clGetKernelInfo;
    decltype(&::clGetKernelWorkGroupInfo) clGetKernelWorkGroupInfo;
    decltype(&::clGetEventProfilingInfo) clGetEventProfilingInfo;
    decltype(&::clEnqueueFillBuffer) clEnqueueFillBuffer;
    decltype(&::clFinish) clFinish;
    decltype(&::clCreateKernelsInProgram) clCreateKernelsInProgram;
    decltype(&::clCompileProgram) clCompileProgram;
    decltype(&::clLinkProgram) clLinkProgram;
};

inline constexpr int kRhqEntryPointCount = 39;
static_assert(sizeof(rhqEntryPoints) == kRhqEntryPointCount * sizeof(void*));

// The exported names, in table order.
extern const char* const kRhqEntryPointNames[kRhqEntryPointCount];

// One call site into the run time: the line number its error report carries, the status a
// raising call counts as, and the site's result when the call fails.
struct rhqSite {
    int line;
    krv_result exception;
    krv_result failure;
};

// Runs `call` (returning a cl_int status); a raise inside it gives `substitute` instead.
template <class Call>
cl_int rhqGuard(krv_result substitute, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return static_cast<cl_int>(substitute);
    }
}

// "[G];E;<line>;<status>,<driver>": the layer's error line.
void rhqReportStatus(ns_util::krvCErrHelp* help, int line, cl_int status, const char* driver);

}  // namespace ns_rhq
