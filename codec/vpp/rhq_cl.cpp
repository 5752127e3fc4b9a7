/*
 * Holds the names of the OpenCL functions the layer resolves and the one routine that formats its
 * failure lines.
 */
#include "codec/vpp/rhq_cl.h"

namespace ns_rhq {

// A name and its pointer are matched by position, so entry i here must be field i of
// rhqEntryPoints; the size check in the header cannot notice two swapped names.
const char* const kRhqEntryPointNames[kRhqEntryPointCount] = {
    "clBuildProgram",          "clCreateBuffer",          "clCreateCommandQueue",     "clCreateContextFromType",
    "clCreateKernel",          "clCreateProgramWithBinary", "clCreateProgramWithSource", "clEnqueueCopyBuffer",
    "clEnqueueMapBuffer",      "clEnqueueNDRangeKernel",  "clEnqueueReadBuffer",      "clEnqueueUnmapMemObject",
    "clEnqueueWriteBuffer",    "clFlush",                 "clGetCommandQueueInfo",    "clGetContextInfo",
    "clGetDeviceIDs",          "clGetDeviceInfo",         "clGetPlatformIDs",         "clGetPlatformInfo",
    "clGetProgramBuildInfo",   "clGetProgramInfo",        "clReleaseCommandQueue",    "clReleaseContext",
    "clReleaseEvent",          "clReleaseKernel",         "clReleaseMemObject",       "clReleaseProgram",
    "clSetKernelArg",          "clWaitForEvents",         "clCreateContext",          "clGetKernelInfo",
    "clGetKernelWorkGroupInfo", "clGetEventProfilingInfo", "clEnqueueFillBuffer",     "clFinish",
    "clCreateKernelsInProgram", "clCompileProgram",       "clLinkProgram",
};

// The status prints as a signed number, so a substitute code such as 0xffffffc9 shows as -55.
void rhqReportStatus(ns_util::krvCErrHelp* help, int line, cl_int status, const char* driver) {
    help->Report(0, "[G];E;%d;%d,%s", line, status, driver);
}

}  // namespace ns_rhq
