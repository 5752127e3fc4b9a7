// The pre-processing library as the video framework and the codec see it: the processing
// object (krvIVpp) with its method and parameter ids, the event sink through which the
// library reports errors, the init record it shares with the codec decoder, and the GPU
// processing platform that the framework's GPU wrapper owns.
//
// A processing object runs one algorithm per method id, made on first use. Parameters are
// addressed by a packed id: the method id in the low 24 bits, the parameter id in the top 8,
// so parameter 0 of a method is the method id itself. Every call answers 0 on success and a
// non-zero code otherwise; a method without an algorithm always answers non-zero.
#pragma once

#include <cstdint>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"

class krvIVpp {
public:
    virtual ~krvIVpp() = default;
    virtual ns_util::krv_result Init(const krvDecoderInitParam* param, int mode) = 0;
    // Releases what Init made; called before the object is deleted.
    virtual ns_util::krv_result Uninit() = 0;
    // `value` usually points at a 32-bit value or a record.
    virtual ns_util::krv_result SetParamPacked(uint32_t packedId, const void* value) = 0;
    virtual ns_util::krv_result GetParamPacked(uint32_t packedId, void* value) = 0;
    // `command` is packed as a parameter id is: method | command << 24.
    virtual ns_util::krv_result Control(uint32_t command, void* object, void* argument) = 0;
    virtual ns_util::krv_result Process(int method, ns_util::krvPicture* in, ns_util::krvPicture* out) = 0;
};

// 0 with a new object in *out; anything else is a failure and leaves no object.
int krvCreateVpp(krvIVpp** out);

// The GPU (OpenCL) processing platform; the library's background extraction can run on it.
class rhqPlatform {
public:
    virtual ~rhqPlatform() = default;
};

// 0 with a new platform in *out; any other value when no usable platform exists (*out is
// then not usable). `param` is an init record with only the event callback set.
int rhqCreatePlatform(rhqPlatform** out, const krvDecoderInitParam* param);

namespace ns_vpp {

// Method ids of the processing object.
namespace krv_vpp_method {
inline constexpr int color_convert = 1;  // parameter 0: output range, 0 limited, 1 full
inline constexpr int rotate = 2;         // parameter 0: quarter turns clockwise, 0-3
inline constexpr int bilinear_scale = 3;
inline constexpr int upsample_scale = 5;  // any sizes, odd regions allowed
inline constexpr int blend = 7;           // xYUV in, 24-byte rectangle record as side information
inline constexpr int color_adapt = 13;
inline constexpr int background_extract = 14;
inline constexpr int background_replace = 19;
inline constexpr int face_detect = 23;
}  // namespace krv_vpp_method

constexpr uint32_t krv_vpp_packed_id(uint32_t method, uint32_t parameter) {
    return (method & 0xffffffu) | parameter << 24;
}

namespace krv_vpp_rc {
inline constexpr ns_util::krv_result no_algorithm = 0xfc01ffe1;
inline constexpr ns_util::krv_result bad_argument = 0xfc02ffbf;
inline constexpr ns_util::krv_result odd_region = 0xfd8fffbd;
inline constexpr ns_util::krv_result unsupported_formats = 0xfc61ffff;
inline constexpr ns_util::krv_result bad_size = 0xfc03ffbd;
inline constexpr ns_util::krv_result not_initialised = 0xfc04ffc0;
inline constexpr ns_util::krv_result no_memory = 0xfc05ffef;
inline constexpr ns_util::krv_result no_platform = 0xfc06fff5;
}  // namespace krv_vpp_rc

}  // namespace ns_vpp
