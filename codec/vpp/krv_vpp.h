// The pre-processing library as the video framework and the codec see it: the processing
// object (krvIVpp) with its method and parameter ids, its entries, and the GPU processing
// platform that the framework's GPU wrapper owns. The event sink, the error-report record
// and the init record are the codec's (codec/util/krv_err_help.h).
//
// A processing object runs one algorithm per method id, made on first use and kept until
// Uninit. Success is any code whose low 16 bits are 0; the operations pass their
// algorithm's codes on unchanged (krv_vpp_result.h), only krvCreateVpp maps its own.
#pragma once

#include <cstdint>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_trace.h"

class krvIVpp {
public:
    virtual ~krvIVpp() = default;
    // Drops every algorithm, then reports failed pictures to the record's event callback
    // from now on. `reserved` is ignored.
    virtual ns_util::krv_result Init(const krvDecoderInitParam* param, int32_t reserved) = 0;
    // Releases the pool, the algorithms and the reporter; the shared word keeps its value.
    virtual ns_util::krv_result Uninit() = 0;
    // The method id's low 24 bits name the algorithm. Region words must be even, except for
    // method 5. The records are copied: the algorithm writes only into their planes.
    virtual ns_util::krv_result Process(uint32_t method, ns_util::krvPicture* in,
                                        ns_util::krvPicture* out) = 0;
    // `value` usually points at a 32-bit value or a record.
    virtual ns_util::krv_result SetParam(int32_t method, int32_t id, void* value) = 0;
    // Packed: the method id in the low 24 bits, the parameter id (0-255) in the top 8.
    virtual ns_util::krv_result SetParamPacked(uint32_t packed, void* value) = 0;
    virtual ns_util::krv_result GetParam(int32_t method, int32_t id, void* value) = 0;
    virtual ns_util::krv_result GetParamPacked(uint32_t packed, void* value) = 0;
    // 0x70000001: run the algorithms on the caller's pool (a krvCThreadMgrWrapper*);
    // 0x70000004: set the shared word (an int32_t*); otherwise operation << 24 | method,
    // handed to the algorithm with the object and argument unchanged.
    virtual ns_util::krv_result Control(uint32_t command, void* object, void* argument) = 0;
};

// 0 with a new object in *out; 0xffbdffbf (unmapped) for a null out, -16 when the object
// cannot be made.
int krvCreateVpp(krvIVpp** out);
// A non-null sink becomes the codec's trace sink with the mask; then a new object, or null.
krvIVpp* krvCreateVppEx(int32_t mask, krvITraceCallBack* sink);
// Process-wide options, always 0: type 1 the trace sink (value, every level); type 2 the
// address of a byte that is 1 on a CPU with SSE4.2 or AVX2 (into *out, when out is not null);
// type 4 a per-method flag (value points to a krvVppMethodFlag). Other types do nothing.
int krvVppSetOption(int32_t type, void* value, void** out);

// The process-wide GPU (OpenCL) processing platform; the library's background extraction
// can run on it. Its set-up runs on a thread of its own after creation; the destructor waits
// for it.
class rhqPlatform {
public:
    virtual ~rhqPlatform() = default;
    // Non-zero once the set-up has finished successfully: only then may a GPU wrapper be made
    // on the platform. Safe to call from any thread.
    virtual int IsReady() = 0;
};

// 0 with a new platform in *out once its set-up has started (its failures show only as a
// platform that never becomes ready); otherwise a null *out and 0xffdfffbf for a null out, or
// 0xff96ffff when the user has switched GPU processing off ("RhqEnable"). The platform's
// error reports go to `param`'s event callback (a null record: nowhere).
int rhqCreatePlatform(rhqPlatform** out, const krvDecoderInitParam* param);

namespace ns_vpp {

// Method ids of the processing object.
namespace krv_vpp_method {
inline constexpr int color_convert = 1;  // parameter 0: output range, 0 limited, 1 full
inline constexpr int rotate = 2;         // parameter 0: quarter turns clockwise, 0-3
inline constexpr int bilinear_scale = 3;
inline constexpr int upsample_scale = 5;  // any sizes, odd regions allowed
inline constexpr int blend = 7;           // xYUV in, a krvPlacement as side information
inline constexpr int chroma_upsample = 12;  // I420 in, I444 out
inline constexpr int color_adapt = 13;
inline constexpr int background_extract = 14;
inline constexpr int face_beautify = 15;
inline constexpr int directional_cubic = 16;
inline constexpr int background_replace = 19;
inline constexpr int temporal_denoise = 20;
inline constexpr int face_detect = 23;
inline constexpr int matting = 24;  // xYUV in, a krvPlacement as side information; I420 or NV21 out
inline constexpr int special = 26;  // the screen-share background commands
inline constexpr int light_adapt = 28;
inline constexpr int filter = 29;
}  // namespace krv_vpp_method

constexpr uint32_t krv_vpp_packed_id(uint32_t method, uint32_t parameter) {
    return (method & 0xffffffu) | parameter << 24;
}

// The value of krvVppSetOption type 4.
struct krvVppMethodFlag {
    int32_t method;
    uint8_t flag;
};

}  // namespace ns_vpp
